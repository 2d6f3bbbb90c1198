"""Resident memory of corvane under two long streams of calls through jax.jit:

1. values: distinct value sets on one pattern per back end (log-determinants,
   solves, factor tokens, now and then a wide solve that runs panel threads).
   The numeric caches and token stores are bounded, so after a warm-up the
   resident set must stay flat.
2. patterns: distinct patterns of one size, each analysed and factorized by
   all three back ends, then clear_cache; twice. Pattern caches only empty on
   clear_cache, so memory grows during a pass; after clear_cache (and
   malloc_trim, so that RSS drops to what is in use) the second pass must
   use no more than the first.

Prints the samples (calls, RSS MiB) and exits non-zero when a stream's
memory grows past the bound after its warm-up.

    .venv/bin/python scripts/resources.py [--values 100000] [--patterns 10000]
"""

from __future__ import annotations

import argparse
import ctypes
import functools
import sys
import time

import jax

jax.config.update("jax_enable_x64", True)
import numpy as np
import scipy.sparse as sp

import corvane_cpp
from corvane import cholesky, lu


def rss_mib() -> float:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    raise RuntimeError("no VmRSS in /proc/self/status")


def malloc_trim() -> bool:
    """Hands glibc's free memory back to the system, so that RSS shows what is
    still in use rather than what malloc keeps for reuse."""
    try:
        return bool(ctypes.CDLL("libc.so.6").malloc_trim(0) or True)
    except (OSError, AttributeError):
        return False


def trimmed_rss_mib() -> float:
    """RSS after malloc_trim: the memory in use (or plain RSS without glibc)."""
    malloc_trim()
    return rss_mib()


def triplets(matrix):
    m = sp.coo_matrix(matrix)
    return m.row.astype(np.int32), m.col.astype(np.int32), m.data.astype(np.float64)


# --- jitted calls: indices and values are arguments, so neither new values nor
# new patterns of the same size recompile -------------------------------------------

@functools.partial(jax.jit, static_argnames="n")
def chol_logdet(r, c, v, n):
    return cholesky.logdet((r, c, v, n))


@functools.partial(jax.jit, static_argnames="n")
def chol_solve(r, c, v, b, n):
    return cholesky.solve((r, c, v, n), b)


@functools.partial(jax.jit, static_argnames=("n", "method"))
def lu_solve(r, c, v, b, n, method):
    return lu.solve((r, c, v, n), b, method=method)


@functools.partial(jax.jit, static_argnames=("n", "method"))
def lu_logabsdet(r, c, v, n, method):
    return lu.logabsdet((r, c, v, n), method=method)


@functools.partial(jax.jit, static_argnames="n")
def chol_factor_use(r, c, v, b, n):
    f = cholesky.factor((r, c, v, n))
    return f.logdet(), f.solve(b)


@functools.partial(jax.jit, static_argnames=("n", "method"))
def lu_factor_use(r, c, v, b, n, method):
    f = lu.factor((r, c, v, n), method=method)
    return f.logabsdet(), f.solve(b, trans=True)


def value_stream(calls: int, samples: int, warmup_fraction: float):
    """One SPD pattern (CHOLMOD) and one general pattern (KLU, UMFPACK), a
    new value set on every call."""
    k = 20
    t = sp.diags([-1.0, 2.05, -1.0], [-1, 0, 1], shape=(k, k))
    spd = sp.kron(sp.identity(k), t) + sp.kron(t, sp.identity(k))
    general = spd + sp.diags([0.3], [1], shape=spd.shape)
    n = spd.shape[0]
    sr, sc, sv = triplets(spd)
    gr, gc, gv = triplets(general)
    s_diag = np.flatnonzero(sr == sc)
    g_diag = np.flatnonzero(gr == gc)
    b = np.linspace(-1.0, 1.0, n)
    wide = np.cos(np.arange(n * 130)).reshape(n, 130)
    dense_spd, dense_general = spd.toarray(), general.toarray()

    def values(base, diag, i):
        v = base.copy()
        v[diag] += 1e-9 * (i + 1)  # distinct and still well conditioned
        return v

    ops = [
        lambda i: chol_logdet(sr, sc, values(sv, s_diag, i), n=n),
        lambda i: chol_solve(sr, sc, values(sv, s_diag, i), b, n=n),
        lambda i: lu_solve(gr, gc, values(gv, g_diag, i), b, n=n, method="klu"),
        lambda i: lu_solve(gr, gc, values(gv, g_diag, i), b, n=n, method="umfpack"),
        lambda i: chol_factor_use(sr, sc, values(sv, s_diag, i), b, n=n),
        lambda i: lu_factor_use(gr, gc, values(gv, g_diag, i), b, n=n, method="klu"),
        lambda i: lu_factor_use(gr, gc, values(gv, g_diag, i), b, n=n, method="umfpack"),
        lambda i: lu_logabsdet(gr, gc, values(gv, g_diag, i), n=n, method="umfpack"),
    ]
    every = max(1, calls // samples)
    table = [(0, rss_mib(), trimmed_rss_mib())]
    for i in range(calls):
        if i % 997 == 0:
            # A block wide enough to be solved in panels on threads of their own.
            shift = 1e-9 * (i + 1) * np.eye(n)
            x = chol_solve(sr, sc, values(sv, s_diag, i), wide, n=n)
            assert np.abs((dense_spd + shift) @ np.asarray(x) - wide).max() < 1e-12
            x = lu_solve(gr, gc, values(gv, g_diag, i), wide, n=n, method="klu")
            assert np.abs((dense_general + shift) @ np.asarray(x) - wide).max() < 1e-12
        out = ops[i % len(ops)](i)
        jax.block_until_ready(out)
        if (i + 1) % every == 0:
            table.append((i + 1, rss_mib(), trimmed_rss_mib()))
    # The answers are still right at the end.
    x = np.asarray(chol_solve(sr, sc, sv, b, n=n))
    assert np.allclose(dense_spd @ x, b, atol=1e-10)
    return table, int(calls * warmup_fraction)


def random_pattern(n: int, extra: int, rng: np.random.Generator):
    """Diagonal, superdiagonal and `extra` random upper entries (a fixed
    count, so every pattern has the same shapes); SPD values."""
    upper = rng.choice(n * n, size=4 * extra, replace=False)
    i, j = np.divmod(upper, n)
    keep = i < j - 1
    i, j = i[keep][:extra], j[keep][:extra]
    assert len(i) == extra
    rows = np.concatenate([np.arange(n), np.arange(n - 1), i]).astype(np.int32)
    cols = np.concatenate([np.arange(n), np.arange(1, n), j]).astype(np.int32)
    off = -rng.uniform(0.1, 1.0, len(rows) - n)
    values = np.concatenate([np.full(n, 2.0 * (extra + n) / n + 2.0), off])
    return rows, cols, values


def pattern_stream(patterns: int, passes: int, samples: int):
    n, extra = 30, 40
    rng = np.random.default_rng(3)
    b = np.ones(n)
    every = max(1, patterns // samples)
    table = []
    for p in range(passes):
        for k in range(patterns):
            r, c, v = random_pattern(n, extra, rng)
            out = (chol_logdet(r, c, v, n=n),
                   lu_logabsdet(r, c, v, n=n, method="klu"),
                   lu_solve(r, c, v, b, n=n, method="umfpack"))
            jax.block_until_ready(out)
            if (k + 1) % every == 0:
                table.append((f"pass {p + 1}", k + 1, corvane_cpp.cache_size(), rss_mib()))
        corvane_cpp.clear_cache()
        table.append((f"pass {p + 1}", "clear_cache", corvane_cpp.cache_size(), rss_mib()))
        table.append((f"pass {p + 1}", "malloc_trim", corvane_cpp.cache_size(), trimmed_rss_mib()))
    return table


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--values", type=int, default=100_000, help="calls in the value stream")
    parser.add_argument("--patterns", type=int, default=10_000, help="patterns per pass")
    parser.add_argument("--passes", type=int, default=2, help="passes of the pattern stream")
    parser.add_argument("--bound-mib", type=float, default=32.0,
                        help="growth allowed after the warm-up")
    args = parser.parse_args(argv)

    corvane_cpp.clear_cache()
    failed = False
    start = time.monotonic()
    table, warm = value_stream(args.values, samples=20, warmup_fraction=0.1)
    seconds = time.monotonic() - start
    print(f"value stream: {args.values} calls ({args.values / seconds:.0f}/s, {seconds:.0f} s), "
          f"one new value set per call")
    print(f"  {'calls':>8} {'RSS MiB':>9} {'trimmed':>9}")
    for calls, rss, trimmed in table:
        print(f"  {calls:>8} {rss:9.1f} {trimmed:9.1f}")
    for column, label in ((1, "RSS"), (2, "trimmed RSS")):
        after = [row[column] for row in table if row[0] >= warm]
        growth = max(after) - after[0]
        print(f"  plateau ({label}): {after[0]:.1f} MiB after {warm} calls, at most "
              f"{max(after):.1f} MiB later (growth {growth:.1f} MiB, bound {args.bound_mib:.0f})")
        if growth > args.bound_mib:
            print(f"  FAIL: {label} keeps growing with distinct value sets")
            failed = True

    start = time.monotonic()
    table = pattern_stream(args.patterns, args.passes, samples=10)
    seconds = time.monotonic() - start
    print(f"pattern stream: {args.passes} x {args.patterns} distinct patterns (n 30), each through "
          f"CHOLMOD, KLU and UMFPACK, then clear_cache ({seconds:.0f} s)")
    print(f"  {'pass':6} {'patterns':>11} {'cached':>7} {'RSS MiB':>9}")
    for name, k, cached, rss in table:
        print(f"  {name:6} {k!s:>11} {cached:7} {rss:9.1f}")
    # The first pass is the warm-up; later passes must fit in what it used
    # (the malloc_trim rows included: what clear_cache freed stays freed).
    first = [rss for name, _, _, rss in table if name == "pass 1"]
    later = [rss for name, _, _, rss in table if name != "pass 1"]
    if later:
        growth = max(later) - max(first)
        print(f"  peak: pass 1 {max(first):.1f} MiB, later passes {max(later):.1f} MiB "
              f"(growth {growth:.1f} MiB, bound {args.bound_mib:.0f})")
        if growth > args.bound_mib:
            print("  FAIL: memory keeps growing across clear_cache")
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
