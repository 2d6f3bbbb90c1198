"""A timed soak through JAX: Python threads run jax.jit-ed calls of the corvane
API (every handler, the batched ones through vmap) on a few shared matrices
while another thread clears the caches and changes every capacity and the
token bound. Each answer is checked against NumPy, and the only failure a
call may give is a stale token.

pytest runs a short soak; ``python tests/test_soak.py --seconds 60`` (what
scripts/soak.sh runs) a long one.
"""

from __future__ import annotations

import argparse
import functools
import random
import sys
import threading
import time
from collections import defaultdict
from dataclasses import dataclass, field

import jax

jax.config.update("jax_enable_x64", True)
import jax.numpy as jnp
import numpy as np

import corvane
import corvane_cpp
from corvane import cholesky, lu

STALE = ("stale factor token -- more than set_token_cache_size() newer tokens were created "
         "since this one (or clear_cache ran); refactor, or raise the token cache size")
STALE_TEXTS = {f"INVALID_ARGUMENT: {prefix}: {STALE}"
               for prefix in ("corvane", "corvane(klu)", "corvane(umfpack)")}

METHODS = ("klu", "umfpack")


# --- matrices -----------------------------------------------------------------

@dataclass
class Matrix:
    rows: np.ndarray
    cols: np.ndarray
    values: np.ndarray
    n: int
    dense: np.ndarray  # what the back end reads: CHOLMOD only the upper triangle

    @property
    def triplets(self):
        return (self.rows, self.cols, self.values, self.n)


def spd_matrix(n: int, extra: int, rng: np.random.Generator) -> Matrix:
    """Diagonal, superdiagonal and `extra` more upper entries, plus a lower
    mirror of some of them (ignored by CHOLMOD); diagonally dominant."""
    upper = {(i, i + 1) for i in range(n - 1)}
    while len(upper) < n - 1 + extra:
        i, j = sorted(rng.choice(n, 2, replace=False))
        upper.add((int(i), int(j)))
    upper = sorted(upper)
    off = rng.uniform(-1, 1, len(upper))
    diag = np.ones(n) + rng.uniform(0, 1, n)
    for (i, j), v in zip(upper, off):
        diag[i] += abs(v)
        diag[j] += abs(v)
    rows = [i for i in range(n)] + [i for i, _ in upper] + [j for i, j in upper[::3]]
    cols = [i for i in range(n)] + [j for _, j in upper] + [i for i, j in upper[::3]]
    values = np.concatenate([diag, off, 50.0 + off[::3]])
    dense = np.zeros((n, n))
    dense[np.arange(n), np.arange(n)] = diag
    for (i, j), v in zip(upper, off):
        dense[i, j] = dense[j, i] = v
    return Matrix(np.asarray(rows, np.int32), np.asarray(cols, np.int32), values, n, dense)


def general_matrix(n: int, extra: int, rng: np.random.Generator) -> Matrix:
    """Diagonal, superdiagonal and `extra` more entries anywhere, shuffled;
    a dominant diagonal keeps it well conditioned."""
    entries = {(i, i) for i in range(n)} | {(i, i + 1) for i in range(n - 1)}
    while len(entries) < 2 * n - 1 + extra:
        i, j = rng.choice(n, 2, replace=False)
        entries.add((int(i), int(j)))
    entries = list(entries)
    rng.shuffle(entries)
    rows = np.array([i for i, _ in entries], np.int32)
    cols = np.array([j for _, j in entries], np.int32)
    values = rng.uniform(-1, 1, len(entries))
    dense = np.zeros((n, n))
    np.add.at(dense, (rows, cols), values)
    scale = np.abs(dense).sum(axis=1) + 1.5
    on_diag = rows == cols
    values[on_diag] = np.sign(values[on_diag] + 1e-3) * scale[rows[on_diag]]
    dense = np.zeros((n, n))
    np.add.at(dense, (rows, cols), values)
    return Matrix(rows, cols, values, n, dense)


def with_values(m: Matrix, values: np.ndarray, spd: bool) -> Matrix:
    dense = np.zeros((m.n, m.n))
    if spd:
        keep = m.rows <= m.cols
        np.add.at(dense, (m.rows[keep], m.cols[keep]), values[keep])
        dense = dense + np.triu(dense, 1).T
    else:
        np.add.at(dense, (m.rows, m.cols), values)
    return Matrix(m.rows, m.cols, values, m.n, dense)


def value_sets(m: Matrix, count: int, spd: bool, rng: np.random.Generator) -> list[Matrix]:
    """`count` matrices on m's pattern: m's values scaled entry by entry."""
    out = [m]
    for _ in range(count - 1):
        out.append(with_values(m, m.values * rng.uniform(0.8, 1.2, m.values.shape), spd))
    return out


# --- the jitted calls (n static; one compilation per shape) ------------------------

@functools.partial(jax.jit, static_argnames="n")
def chol_solve(rows, cols, values, b, n):
    return cholesky.solve((rows, cols, values, n), b)


@functools.partial(jax.jit, static_argnames="n")
def chol_solve_batched(rows, cols, values, b, n):
    return jax.vmap(lambda v, rhs: cholesky.solve((rows, cols, v, n), rhs))(values, b)


@functools.partial(jax.jit, static_argnames="n")
def chol_logdet(rows, cols, values, n):
    return cholesky.logdet((rows, cols, values, n))


@functools.partial(jax.jit, static_argnames="n")
def chol_logdet_batched(rows, cols, values, n):
    return jax.vmap(lambda v: cholesky.logdet((rows, cols, v, n)))(values)


@functools.partial(jax.jit, static_argnames="n")
def chol_selinv(rows, cols, values, n):
    return cholesky.selinv((rows, cols, values, n))


@functools.partial(jax.jit, static_argnames=("n", "downdate"))
def chol_updown(rows, cols, values, c, b, n, downdate):
    return cholesky.updown_solve((rows, cols, values, n), c, b, downdate=downdate)


@functools.partial(jax.jit, static_argnames="n")
def chol_chains(rows, cols, values, b, b2, n):
    # P' (LDL')^-1 P is A^-1; P then P' gives the input back.
    return cholesky.solve_chains((rows, cols, values, n), [b, b2],
                                 [("P", "LDLt", "Pt"), ("P", "Pt")], with_logdet=True)


@functools.partial(jax.jit, static_argnames=("n", "method"))
def factor(rows, cols, values, n, method):
    a = (rows, cols, values, n)
    f = cholesky.factor(a) if method == "cholmod" else lu.factor(a, method=method)
    return f.token


@functools.partial(jax.jit, static_argnames=("n", "method"))
def factor_batched(rows, cols, values, n, method):
    return jax.vmap(lambda v: factor(rows, cols, v, n, method))(values)


def _kept(token, n, method):
    return (cholesky.CholeskyFactor(token, n) if method == "cholmod"
            else lu.LUFactor(token, n, method))


@functools.partial(jax.jit, static_argnames=("method", "trans"))
def solve_factor(token, b, method, trans):
    f = _kept(token, b.shape[0], method)
    return f.solve(b) if method == "cholmod" else f.solve(b, trans=trans)


@functools.partial(jax.jit, static_argnames=("method", "trans"))
def solve_factor_batched(tokens, b, method, trans):
    return jax.vmap(lambda t, rhs: solve_factor(t, rhs, method, trans))(tokens, b)


_SOLVE_FACTOR_BATCHED = {"cholmod": ("solve_factor_batched_f64", "mode"),
                         "klu": ("lu_solve_factor_batched_f64", "trans"),
                         "umfpack": ("umf_solve_factor_batched_f64", "trans")}


@functools.partial(jax.jit, static_argnames=("method", "trans"))
def solve_shared_token(token, b, method, trans):
    """A batch of right-hand sides with one token of shape (2,): the API never
    makes this call, so it goes through jax.ffi.ffi_call directly."""
    name, attr = _SOLVE_FACTOR_BATCHED[method]
    call = jax.ffi.ffi_call(corvane.target_name(name), jax.ShapeDtypeStruct(b.shape, jnp.float64))
    return call(token, b, **{attr: np.int64(bool(trans))})


@functools.partial(jax.jit, static_argnames=("n", "method"))
def logdet_factor(token, n, method):
    f = _kept(token, n, method)
    return f.logdet() if method == "cholmod" else f.logabsdet()


@functools.partial(jax.jit, static_argnames=("n", "method"))
def logdet_factor_batched(tokens, n, method):
    return jax.vmap(lambda t: logdet_factor(t, n, method))(tokens)


@functools.partial(jax.jit, static_argnames=("n", "method", "trans"))
def lu_solve(rows, cols, values, b, n, method, trans):
    return lu.solve((rows, cols, values, n), b, trans=trans, method=method)


@functools.partial(jax.jit, static_argnames=("n", "method", "trans"))
def lu_solve_batched(rows, cols, values, b, n, method, trans):
    return jax.vmap(lambda v, rhs: lu.solve((rows, cols, v, n), rhs, trans=trans,
                                            method=method))(values, b)


@functools.partial(jax.jit, static_argnames=("n", "method"))
def lu_logabsdet(rows, cols, values, n, method):
    return lu.logabsdet((rows, cols, values, n), method=method)


@functools.partial(jax.jit, static_argnames=("n", "method"))
def lu_logabsdet_batched(rows, cols, values, n, method):
    return jax.vmap(lambda v: lu.logabsdet((rows, cols, v, n), method=method))(values)


# --- the soak -------------------------------------------------------------------

@dataclass
class Tally:
    calls: int = 0
    ok: int = 0
    stale: int = 0
    wrong: int = 0
    first_wrong: str = ""


@dataclass
class Family:
    """Value sets of one pattern, for one back end."""
    method: str  # "cholmod", "klu" or "umfpack"
    sets: list[Matrix]
    fresh: object  # fresh(seed): a new matrix of the same shape on another pattern


@dataclass
class Soak:
    families: list[Family]
    tallies: dict = field(default_factory=lambda: defaultdict(Tally))
    lock: threading.Lock = field(default_factory=threading.Lock)

    def record(self, name, outcome):
        with self.lock:
            t = self.tallies[name]
            t.calls += 1
            if outcome is None:
                t.ok += 1
            elif outcome == "stale":
                t.stale += 1
            else:
                t.wrong += 1
                t.first_wrong = t.first_wrong or f"{name}: {outcome}"


def check(got, want, rtol=1e-8):
    got, want = np.asarray(got), np.asarray(want)
    scale = max(1.0, float(np.abs(want).max(initial=0.0)))
    if got.shape != want.shape:
        return f"shape {got.shape} instead of {want.shape}"
    err = float(np.abs(got - want).max(initial=0.0))
    return None if err <= rtol * scale else f"off by {err:.3g}"


def run_op(soak: Soak, name: str, fn, token_call: bool):
    """Runs fn() (which returns None or a mismatch text) and files the outcome."""
    try:
        outcome = fn()
    except (jax.errors.JaxRuntimeError, ValueError) as error:
        # JAX raises a handler's INVALID_ARGUMENT as JaxRuntimeError from a
        # call that compiles and as ValueError from its cached fast path.
        text = str(error)
        outcome = "stale" if token_call and text in STALE_TEXTS else f"raised {text}"
    except Exception as error:  # anything else is a fault of its own
        outcome = f"raised {type(error).__name__}: {error}"
    soak.record(name, outcome)


def chol_ops(f: Family, rng: random.Random):
    """(name, fn, token_call) for one random CHOLMOD operation on family f."""
    m = rng.choice(f.sets)
    n, r, c = m.n, m.rows, m.cols
    b = np.linspace(-1.0, 1.0, n) + rng.random()
    batch = rng.sample(f.sets, 3)
    vs = np.stack([x.values for x in batch])
    bs = np.stack([np.roll(b, k) for k in range(3)])
    kind = rng.randrange(11)
    if kind == 0:
        return "solve", lambda: check(chol_solve(r, c, m.values, b, n=n), np.linalg.solve(m.dense, b)), False
    if kind == 1:
        want = np.stack([np.linalg.solve(x.dense, y) for x, y in zip(batch, bs)])
        return "solve_batched", lambda: check(chol_solve_batched(r, c, vs, bs, n=n), want), False
    if kind == 2:
        return "logdet", lambda: check(chol_logdet(r, c, m.values, n=n), np.linalg.slogdet(m.dense)[1]), False
    if kind == 3:
        want = [np.linalg.slogdet(x.dense)[1] for x in batch]
        return "logdet_batched", lambda: check(chol_logdet_batched(r, c, vs, n=n), want), False
    if kind == 4:
        inv = np.linalg.inv(m.dense)
        return "selinv", lambda: check(chol_selinv(r, c, m.values, n=n), inv[r, c]), False
    if kind == 5:
        downdate = rng.random() < 0.5
        cc = np.outer(np.cos(np.arange(n)), [0.3, -0.2]) * (0.3 if downdate else 1.0)
        a2 = m.dense + (-1 if downdate else 1) * cc @ cc.T

        def updown():
            x, ld = chol_updown(r, c, m.values, cc, b, n=n, downdate=downdate)
            return check(x, np.linalg.solve(a2, b)) or check(ld, np.linalg.slogdet(a2)[1])
        return "updown_solve", updown, False
    if kind == 6:
        b2 = bs.T.copy()

        def chains():
            x, same, ld = chol_chains(r, c, m.values, b, b2, n=n)
            return (check(x, np.linalg.solve(m.dense, b)) or check(same, b2)
                    or check(ld, np.linalg.slogdet(m.dense)[1]))
        return "factor_solve", chains, False
    if kind == 7:
        fresh = f.fresh(rng.randrange(2**32))
        return "fresh_pattern", lambda: check(
            chol_solve(fresh.rows, fresh.cols, fresh.values, b, n=n),
            np.linalg.solve(fresh.dense, b)), False
    return token_ops(f, rng, m, b, batch, vs, bs, kind - 8)


def lu_ops(f: Family, rng: random.Random):
    m = rng.choice(f.sets)
    n, r, c, method = m.n, m.rows, m.cols, f.method
    b = np.linspace(-1.0, 1.0, n) + rng.random()
    trans = rng.random() < 0.5
    dense = m.dense.T if trans else m.dense
    batch = rng.sample(f.sets, 3)
    vs = np.stack([x.values for x in batch])
    bs = np.stack([np.roll(b, k) for k in range(3)])
    kind = rng.randrange(8)
    if kind == 0:
        return "solve", lambda: check(lu_solve(r, c, m.values, b, n=n, method=method, trans=trans),
                                      np.linalg.solve(dense, b)), False
    if kind == 1:
        want = np.stack([np.linalg.solve(x.dense.T if trans else x.dense, y) for x, y in zip(batch, bs)])
        return "solve_batched", lambda: check(
            lu_solve_batched(r, c, vs, bs, n=n, method=method, trans=trans), want), False
    if kind == 2:
        return "logdet", lambda: check(lu_logabsdet(r, c, m.values, n=n, method=method),
                                       np.linalg.slogdet(m.dense)[1]), False
    if kind == 3:
        want = [np.linalg.slogdet(x.dense)[1] for x in batch]
        return "logdet_batched", lambda: check(
            lu_logabsdet_batched(r, c, vs, n=n, method=method), want), False
    if kind == 4:
        fresh = f.fresh(rng.randrange(2**32))
        return "fresh_pattern", lambda: check(
            lu_solve(fresh.rows, fresh.cols, fresh.values, b, n=n, method=method, trans=False),
            np.linalg.solve(fresh.dense, b)), False
    return token_ops(f, rng, m, b, batch, vs, bs, kind - 5, trans)


def token_ops(f: Family, rng, m: Matrix, b, batch, vs, bs, kind: int, trans=False):
    """Factor, then use the token(s) in a later call, which a clear_cache or
    a small token bound in between makes stale."""
    method, n, r, c = f.method, m.n, m.rows, m.cols
    t = None if method == "cholmod" else trans
    solve_ref = (lambda x, y: np.linalg.solve(x.dense.T if trans else x.dense, y))
    if kind == 0:
        def single():
            token = factor(r, c, m.values, n=n, method=method)
            if int(token[0]) <= 0:
                return f"token {token}"
            return (check(solve_factor(token, b, method=method, trans=t), solve_ref(m, b))
                    or check(logdet_factor(token, n=n, method=method), np.linalg.slogdet(m.dense)[1]))
        return "factor", single, True
    if kind == 1:
        def batched():
            tokens = factor_batched(r, c, vs, n=n, method=method)
            want = np.stack([solve_ref(x, y) for x, y in zip(batch, bs)])
            return (check(solve_factor_batched(tokens, bs, method=method, trans=t), want)
                    or check(logdet_factor_batched(tokens, n=n, method=method),
                             [np.linalg.slogdet(x.dense)[1] for x in batch]))
        return "factor_batched", batched, True

    def shared():
        token = factor(r, c, m.values, n=n, method=method)
        want = np.stack([solve_ref(m, y) for y in bs])
        # One token for every item of a batch of right-hand sides.
        return check(solve_shared_token(token, bs, method=method, trans=bool(trans)), want)
    return "factor_shared", shared, True


def control(stop: threading.Event, counts: dict, seed: int):
    rng = random.Random(seed)
    while not stop.is_set():
        k = rng.randrange(8)
        if k == 0:
            corvane_cpp.clear_cache()
            counts["clear_cache"] += 1
        elif k == 1:
            corvane_cpp.set_num_cache_size(rng.randrange(11))
        elif k == 2:
            corvane_cpp.set_lu_cache_size(rng.randrange(11))
        elif k == 3:
            corvane_cpp.set_umf_cache_size(rng.randrange(11))
        elif k == 4:
            corvane_cpp.set_token_cache_size(rng.randrange(9) if rng.random() < 0.5 else 64)
        elif k == 5:
            corvane_cpp.cache_size()
        elif k == 6:
            corvane_cpp.factorization_count()
        counts["control"] += 1
        time.sleep(rng.random() * 0.004)


def restore_defaults():
    corvane_cpp.set_num_cache_size(8)
    corvane_cpp.set_lu_cache_size(32)
    corvane_cpp.set_umf_cache_size(32)
    corvane_cpp.set_token_cache_size(64)
    corvane_cpp.clear_cache()


def make_families(sizes=(12, 40)) -> list[Family]:
    rng = np.random.default_rng(5)
    families = []
    for n in sizes:
        extra = 2 * n
        base = spd_matrix(n, extra, rng)
        families.append(Family("cholmod", value_sets(base, 4, True, rng),
                               lambda seed, n=n, extra=extra:
                               spd_matrix(n, extra, np.random.default_rng(seed))))
        base = general_matrix(n, extra, rng)
        for method in METHODS:
            families.append(Family(method, value_sets(base, 4, False, rng),
                                   lambda seed, n=n, extra=extra:
                                   general_matrix(n, extra, np.random.default_rng(seed))))
    return families


def warm_up(soak: Soak, seed: int = 0):
    """Compiles every operation on one thread first, so that the soak
    exercises the handlers rather than the compiler."""
    rng = random.Random(seed)
    for f in soak.families:
        for _ in range(60):
            name, fn, token_call = (chol_ops if f.method == "cholmod" else lu_ops)(f, rng)
            run_op(soak, f"{f.method}:{name}", fn, token_call)


def run(seconds: float, threads: int = 8, families=None, report=print) -> Soak:
    soak = Soak(families or make_families())
    restore_defaults()
    warm_up(soak)
    assert not any(t.wrong for t in soak.tallies.values()), [
        t.first_wrong for t in soak.tallies.values() if t.wrong]
    soak.tallies.clear()

    stop = threading.Event()
    counts = defaultdict(int)
    deadline = time.monotonic() + seconds

    def worker(seed):
        rng = random.Random(seed)
        while time.monotonic() < deadline:
            f = rng.choice(soak.families)
            name, fn, token_call = (chol_ops if f.method == "cholmod" else lu_ops)(f, rng)
            run_op(soak, f"{f.method}:{name}", fn, token_call)

    controller = threading.Thread(target=control, args=(stop, counts, 1))
    workers = [threading.Thread(target=worker, args=(100 + k,)) for k in range(threads)]
    start = time.monotonic()
    controller.start()
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    stop.set()
    controller.join()
    elapsed = time.monotonic() - start
    restore_defaults()

    total = Tally()
    report(f"jax soak: {threads} threads, {elapsed:.1f} s, {counts['clear_cache']} clear_cache, "
           f"{counts['control']} control calls")
    report(f"  {'operation':28} {'calls':>8} {'ok':>8} {'stale':>8} {'wrong':>6}")
    for name in sorted(soak.tallies):
        t = soak.tallies[name]
        report(f"  {name:28} {t.calls:8} {t.ok:8} {t.stale:8} {t.wrong:6}")
        total.calls += t.calls
        total.ok += t.ok
        total.stale += t.stale
        total.wrong += t.wrong
    report(f"  {'all':28} {total.calls:8} {total.ok:8} {total.stale:8} {total.wrong:6}")
    return soak


def test_jax_soak_under_cache_control():
    # One pattern size keeps the compilations short; fresh patterns of that
    # size still reach every pattern cache.
    soak = run(seconds=12, threads=8, families=make_families(sizes=(16,)))
    wrong = [t.first_wrong for t in soak.tallies.values() if t.wrong]
    assert not wrong, wrong
    # Every operation ran and came back right at least once.
    for name, t in soak.tallies.items():
        assert t.ok > 0, name


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--threads", type=int, default=8)
    args = parser.parse_args(argv)
    soak = run(args.seconds, args.threads)
    wrong = [t.first_wrong for t in soak.tallies.values() if t.wrong]
    for text in wrong:
        print("WRONG", text)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
