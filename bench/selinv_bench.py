"""The log-determinant's gradient against the factorization it rests on.

For each matrix, in one process, with new values on every timed call (so every
call factorizes) unless said otherwise:

  factor+logdet   jax.jit(cholesky.logdet)
  grad(logdet)    jax.jit(jax.grad(cholesky.logdet)): the factorization, the
                  log-determinant and the selected inversion at A's entries
  selinv          the selected inversion alone on a factor already cached
                  (made by an untimed logdet of the same values): the
                  supernodal block recurrence (selinv_blocked_f64, what
                  cholesky.selinv and the gradient use) and the scalar
                  recurrence over a simplicial copy (selinv_f64)
  dense           jax.jit(jax.grad(jnp.linalg.slogdet)) where the dense
                  matrix fits (n <= 4096)

The operations take turns, one sample each per round, so that the machine's
drift falls on all of them alike; the report gives each one's fastest sample
(and the median). Ratios are to factor+logdet.

With --memory it also runs each matrix in fresh processes to find the peak
resident memory (ru_maxrss) of the factorization alone and of the
factorization followed by each selected inversion.

    .venv/bin/python bench/selinv_bench.py [--rounds R] [--memory] [--out FILE]
"""

from __future__ import annotations

import argparse
import os
import resource
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import suite_matrices  # noqa: E402

import jax  # noqa: E402

jax.config.update("jax_enable_x64", True)
import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402

import corvane  # noqa: E402
from corvane._ffi import call, f64  # noqa: E402

MATRICES = [("lap2d", 100), ("lap2d", 316), ("lap2d", 500), ("lap3d", 30), ("lap3d", 40),
            ("lap2d", 60), ("lap3d", 15)]
DENSE_MAX_N = 4096
MAKERS = {"lap2d": suite_matrices.laplacian_2d, "lap3d": suite_matrices.laplacian_3d}


def block(x):
    return jax.block_until_ready(x)


def upper(a):
    u = sp.triu(sp.csc_matrix(a)).tocoo()
    return (jnp.asarray(u.row, jnp.int32), jnp.asarray(u.col, jnp.int32),
            jnp.asarray(u.data), a.shape[0], a)


def ops_for(rows, cols, values0, n, a):
    # A new value set per call: a scale of A keeps it positive definite.
    def fresh(i):
        return values0 * (1.0 + 1e-6 * (i + 1))

    logdet = jax.jit(lambda v: corvane.cholesky.logdet((rows, cols, v, n)))
    grad = jax.jit(jax.grad(lambda v: corvane.cholesky.logdet((rows, cols, v, n))))
    blocked = jax.jit(lambda v: call("selinv_blocked_f64", f64(v.shape), rows, cols, v, n=n))
    scalar = jax.jit(lambda v: call("selinv_f64", f64(v.shape), rows, cols, v, n=n))
    ops = {
        "factor+logdet": (fresh, logdet),
        "grad(logdet)": (fresh, grad),
        "selinv (blocked)": (lambda i: block(logdet(fresh(i))) and fresh(i), blocked),
        "selinv (scalar)": (lambda i: block(logdet(fresh(i))) and fresh(i), scalar),
    }
    if n <= DENSE_MAX_N:
        dense0 = jnp.asarray(a.toarray())
        dense = jax.jit(jax.grad(lambda m: jnp.linalg.slogdet(m)[1]))
        ops["dense grad(slogdet)"] = (lambda i: dense0 * (1.0 + 1e-6 * (i + 1)), dense)
    return ops


def run(rounds: int):
    rows_out = []
    counter = 0
    for family, k in MATRICES:
        rows, cols, values0, n, a = upper(MAKERS[family](k))
        ops = ops_for(rows, cols, values0, n, a)
        for prepare, fn in ops.values():  # compile, and warm the pattern cache
            block(fn(prepare(counter)))
            counter += 1
        samples = {name: [] for name in ops}
        for _ in range(rounds):
            for name, (prepare, fn) in ops.items():
                arg = prepare(counter)
                counter += 1
                start = time.perf_counter()
                block(fn(arg))
                samples[name].append((time.perf_counter() - start) * 1e3)
        before = corvane.factorization_count()
        grad_fn = ops["grad(logdet)"][1]
        block(grad_fn(values0 * 0.5))
        per_grad = corvane.factorization_count() - before
        best = {name: min(s) for name, s in samples.items()}
        median = {name: statistics.median(s) for name, s in samples.items()}
        rows_out.append((family, n, best, median, per_grad))
        print(family, n, {k: round(v, 2) for k, v in best.items()}, "factorizations per grad:",
              per_grad, flush=True)
    return rows_out


def peak_mb(family: str, k: int, steps: str) -> float:
    """Peak resident MB of a fresh process that makes the matrix and runs
    `steps`: "" (nothing), "f" (a factorization), "fb"/"fs" (then the block or
    the scalar selected inversion)."""
    out = subprocess.run([sys.executable, __file__, "--peak", family, str(k), steps],
                         capture_output=True, text=True, check=True, timeout=1200)
    return float(out.stdout.split()[-1])


def peak_child(family: str, k: int, steps: str):
    rows, cols, values, n, _ = upper(MAKERS[family](k))
    if "f" in steps:
        block(corvane.cholesky.logdet((rows, cols, values, n)))
    for step, name in (("b", "selinv_blocked_f64"), ("s", "selinv_f64")):
        if step in steps:
            block(call(name, f64(values.shape), rows, cols, values, n=n))
    print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024)


def memory_report() -> str:
    lines = ["", "Peak resident memory (MB, `ru_maxrss`, fresh processes): above a process that "
             "only makes the matrix, the factorization alone, and the factorization followed "
             "by each selected inversion.", "",
             "| matrix | n | factorization | + block selinv | + scalar selinv |", "|---|---|---|---|---|"]
    for family, k in MATRICES:
        base = peak_mb(family, k, "")
        fact, blocked, scalar = (peak_mb(family, k, s) - base for s in ("f", "fb", "fs"))
        n = k ** (2 if family == "lap2d" else 3)
        lines.append(f"| {family} | {n:,} | {fact:.0f} | {blocked:.0f} | {scalar:.0f} |")
        print(lines[-1], flush=True)
    return "\n".join(lines) + "\n"


def report(results, rounds: int, threads: str, load: str = "") -> str:
    names = ["factor+logdet", "grad(logdet)", "selinv (blocked)", "selinv (scalar)",
             "dense grad(slogdet)"]
    lines = [
        "# The log-determinant's gradient and the selected inversion",
        "",
        f"`bench/selinv_bench.py --rounds {rounds}` ({threads}); fastest of {rounds} "
        "alternated samples in ms, median in brackets; ratios to factor+logdet. New values "
        "on every call; selinv is timed on a factor cached by an untimed logdet of the "
        "same values. `grad/fact` is the issue's target (≤ 2.5×), `selinv/fact` likewise "
        "(≤ 1.5×)." + load,
        "",
        "| matrix | n | " + " | ".join(names) + " | grad/fact | blocked/fact | scalar/fact "
        "| factorizations per grad |",
        "|---|---|" + "---|" * (len(names) + 4),
    ]
    for family, n, best, median, per_grad in results:
        cells = [f"{best[m]:.1f} ({median[m]:.1f})" if m in best else "—" for m in names]
        fact = best["factor+logdet"]
        lines.append(f"| {family} | {n:,} | " + " | ".join(cells) +
                     f" | {best['grad(logdet)'] / fact:.2f}× | "
                     f"{best['selinv (blocked)'] / fact:.2f}× | "
                     f"{best['selinv (scalar)'] / fact:.2f}× | {per_grad} |")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--out", type=Path)
    parser.add_argument("--memory", action="store_true")
    parser.add_argument("--peak", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.peak:
        peak_child(args.peak[0], int(args.peak[1]), args.peak[2])
        return
    threads = "OPENBLAS_NUM_THREADS=" + os.environ.get("OPENBLAS_NUM_THREADS", "default")
    # A child's peak starts from its parent's: measured while this process is small.
    memory = memory_report() if args.memory else ""
    before = os.getloadavg()[0]
    results = run(args.rounds)
    load = (f" 1-minute load average {before:.1f} before and {os.getloadavg()[0]:.1f} after "
            f"the timings, on {os.cpu_count()} cores.")
    text = report(results, args.rounds, threads, load) + memory
    print(text)
    if args.out:
        args.out.write_text(text)


if __name__ == "__main__":
    main()
