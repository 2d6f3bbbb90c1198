"""KLU through jax.jit against KLU called directly and SciPy's splu.

On an upwinded 2D convection-diffusion matrix (k x k grid): factor (new values,
room in the cache), refactor (cache full, new values: KLU refactorizes into
the evicted factor), and warm solves with 1 and 64 right-hand sides, next to
bench/klu_direct_bench (the floor) and scipy.sparse.linalg.splu.

    .venv/bin/python bench/lu_bench.py [--k 100 300] [--repeats 7]
"""

from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys
import time
from pathlib import Path

import jax

jax.config.update("jax_enable_x64", True)

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402
import scipy.sparse.linalg as spla  # noqa: E402

import corvane  # noqa: E402
import corvane_cpp  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "bench"


def convection_diffusion(k):
    """The same stencil as klu_direct_bench.cc."""
    n = k * k
    main = np.full(n, 4.0)
    east = np.full(n - 1, -1.5)   # (i, i + 1)
    west = np.full(n - 1, -0.5)   # (i + 1, i)
    east[np.arange(1, n) % k == 0] = 0.0
    west[np.arange(1, n) % k == 0] = 0.0
    a = sp.diags([main, east, west, np.full(n - k, -1.2), np.full(n - k, -0.8)],
                 [0, 1, -1, k, -k], format="coo")
    a.eliminate_zeros()
    return a


def median_ms(fn, repeats):
    times = []
    for i in range(repeats):
        start = time.perf_counter()
        fn(i)
        times.append((time.perf_counter() - start) * 1e3)
    return statistics.median(times)


def jax_figures(k, repeats):
    a = convection_diffusion(k)
    n = k * k
    # Indices live on the device as a program's own arrays would.
    rows, cols = jax.device_put(a.row.astype(np.int32)), jax.device_put(a.col.astype(np.int32))
    values = jax.device_put(a.data)
    logdet_call = jax.jit(lambda r, c, v: jax.ffi.ffi_call(
        corvane.target_name("lu_logdet_f64"), jax.ShapeDtypeStruct((), np.float64))(
        r, c, v, n=np.int64(n)))
    logdet = lambda v: logdet_call(rows, cols, v)  # noqa: E731
    scaled = [jax.device_put(a.data * (1 + 1e-3 * (i + 1))) for i in range(2 * repeats + 2)]
    jax.block_until_ready(logdet(values))
    out = {}
    corvane_cpp.set_lu_cache_size(10_000)
    out["factor"] = median_ms(lambda i: jax.block_until_ready(logdet(scaled[i])), repeats)
    corvane_cpp.set_lu_cache_size(1)
    jax.block_until_ready(logdet(values))
    out["refactor"] = median_ms(lambda i: jax.block_until_ready(logdet(scaled[repeats + i])), repeats)
    corvane_cpp.set_lu_cache_size(32)
    rng = np.random.default_rng(1)
    for nrhs in (1, 64):
        b = jax.device_put(rng.standard_normal((n, nrhs)))
        call = jax.ffi.ffi_call(corvane.target_name("lu_solve_f64"),
                                jax.ShapeDtypeStruct((n, nrhs), np.float64))
        solve = jax.jit(lambda r, c, v, b: call(r, c, v, b, trans=np.int64(0)))
        jax.block_until_ready(solve(rows, cols, values, b))
        out[f"solve{nrhs}"] = median_ms(
            lambda i: jax.block_until_ready(solve(rows, cols, values, b)), repeats)
    return out


def scipy_figures(k, repeats):
    a = convection_diffusion(k).tocsc()
    n = k * k
    out = {"factor": median_ms(lambda i: spla.splu(a), repeats)}
    lu = spla.splu(a)
    rng = np.random.default_rng(1)
    for nrhs in (1, 64):
        b = rng.standard_normal((n, nrhs))
        out[f"solve{nrhs}"] = median_ms(lambda i: lu.solve(b), repeats)
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--k", type=int, nargs="+", default=[100, 300])
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(BUILD), "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release", "-DCORVANE_BUILD_BENCH=ON",
                    f"-DPython_EXECUTABLE={sys.executable}"], check=True, capture_output=True)
    subprocess.run(["cmake", "--build", str(BUILD), "--target", "klu_direct_bench"], check=True,
                   capture_output=True)
    print(f"median of {args.repeats} runs, ms\n")
    print("| n | op | direct KLU | corvane jax | ratio | scipy splu |")
    print("|---|---|---|---|---|---|")
    for k in args.k:
        out = subprocess.run([str(BUILD / "bench" / "klu_direct_bench"), str(k), str(args.repeats)],
                             check=True, capture_output=True, text=True).stdout
        direct = {}
        for line in out.splitlines():
            r = json.loads(line)
            direct[r["op"] + (str(r["nrhs"]) if "nrhs" in r else "")] = r["ms"]
        ours = jax_figures(k, args.repeats)
        theirs = scipy_figures(k, args.repeats)
        for op in ("factor", "refactor", "solve1", "solve64"):
            ratio = ours[op] / direct[op]
            print(f"| {k * k} | {op} | {direct[op]:.2f} | {ours[op]:.2f} | {ratio:.2f} | "
                  f"{theirs.get(op, float('nan')):.2f} |")


if __name__ == "__main__":
    main()
