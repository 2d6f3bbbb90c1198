"""KLU and UMFPACK through jax.jit against each library called directly and SciPy's splu.

On an upwinded 2D convection-diffusion matrix (k x k grid), next to the
library called directly from C++ (bench/klu_direct_bench, bench/umf_direct_bench:
the floor) and scipy.sparse.linalg.splu:

  klu      factor (new values, room in the cache), refactor (cache full, new
           values: KLU refactorizes into the evicted factor), warm solves with
           1 and 64 right-hand sides;
  umfpack  factor (new values; UMFPACK has no refactorization, so every miss is
           a fresh umfpack_di_numeric), warm solves with 1 and 64 right-hand
           sides (64 single-column solves, as corvane makes them).

    .venv/bin/python bench/lu_bench.py [--k 100 300] [--repeats 7]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
from pathlib import Path

import jax

jax.config.update("jax_enable_x64", True)

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402
import scipy.sparse.linalg as spla  # noqa: E402

import corvane  # noqa: E402
from timing import median_ms  # noqa: E402
import corvane_cpp  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "bench"
DIRECT = {"klu": "klu_direct_bench", "umfpack": "umf_direct_bench"}
OPS = {"klu": ("factor", "refactor", "solve1", "solve64"),
       "umfpack": ("factor", "solve1", "solve64")}


def convection_diffusion(k):
    """The same stencil as klu_direct_bench.cc and umf_direct_bench.cc."""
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


def logdet_fn(target, rows, cols, n):
    call = jax.jit(lambda r, c, v: jax.ffi.ffi_call(
        corvane.target_name(target), jax.ShapeDtypeStruct((), np.float64))(
        r, c, v, n=np.int64(n)))
    return lambda v: call(rows, cols, v)


def solve_figures(target, a, rows, cols, values, repeats, out):
    """Warm solves (pattern and factor cached) with 1 and 64 right-hand sides."""
    n = a.shape[0]
    rng = np.random.default_rng(1)
    for nrhs in (1, 64):
        b_np = rng.standard_normal((n, nrhs))
        b = jax.device_put(b_np)
        call = jax.ffi.ffi_call(corvane.target_name(target),
                                jax.ShapeDtypeStruct((n, nrhs), np.float64))
        solve = jax.jit(lambda r, c, v, b: call(r, c, v, b, trans=np.int64(0)))
        x = jax.block_until_ready(solve(rows, cols, values, b))
        # A wrong answer would make the timing meaningless.
        assert np.allclose(a @ np.asarray(x), b_np, atol=1e-8), target
        out[f"solve{nrhs}"] = median_ms(
            lambda i: jax.block_until_ready(solve(rows, cols, values, b)), repeats)


def device_inputs(a, repeats):
    # Indices live on the device as a program's own arrays would.
    rows, cols = jax.device_put(a.row.astype(np.int32)), jax.device_put(a.col.astype(np.int32))
    scaled = [jax.device_put(a.data * (1 + 1e-3 * (i + 1))) for i in range(2 * repeats + 2)]
    return rows, cols, jax.device_put(a.data), scaled


def klu_jax_figures(k, repeats):
    a = convection_diffusion(k)
    rows, cols, values, scaled = device_inputs(a, repeats)
    logdet = logdet_fn("lu_logdet_f64", rows, cols, k * k)
    jax.block_until_ready(logdet(values))
    out = {}
    corvane_cpp.set_lu_cache_size(10_000)
    out["factor"] = median_ms(lambda i: jax.block_until_ready(logdet(scaled[i])), repeats)
    corvane_cpp.set_lu_cache_size(1)
    jax.block_until_ready(logdet(values))
    out["refactor"] = median_ms(lambda i: jax.block_until_ready(logdet(scaled[repeats + i])), repeats)
    corvane_cpp.set_lu_cache_size(32)
    solve_figures("lu_solve_f64", a, rows, cols, values, repeats, out)
    return out


def umf_jax_figures(k, repeats):
    a = convection_diffusion(k)
    rows, cols, values, scaled = device_inputs(a, repeats)
    logdet = logdet_fn("umf_logdet_f64", rows, cols, k * k)
    out = {}
    # One slot: each new factor frees the last inside the call, as the direct
    # program frees its previous factor inside its timing.
    corvane_cpp.set_umf_cache_size(1)
    jax.block_until_ready(logdet(values))  # compile and analyse
    out["factor"] = median_ms(lambda i: jax.block_until_ready(logdet(scaled[i])), repeats)
    corvane_cpp.set_umf_cache_size(32)
    solve_figures("umf_solve_f64", a, rows, cols, values, repeats, out)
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


def direct_figures(program, k, repeats):
    out = subprocess.run([str(BUILD / "bench" / program), str(k), str(repeats)],
                         check=True, capture_output=True, text=True).stdout
    direct = {}
    for line in out.splitlines():
        r = json.loads(line)
        direct[r["op"] + (str(r["nrhs"]) if "nrhs" in r else "")] = r["ms"]
    return direct


def cell(figures, op):
    return f"{figures[op]:.2f}" if op in figures else "–"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--k", type=int, nargs="+", default=[100, 300])
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(BUILD), "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release", "-DCORVANE_BUILD_BENCH=ON",
                    f"-DPython_EXECUTABLE={sys.executable}"], check=True, capture_output=True)
    subprocess.run(["cmake", "--build", str(BUILD), "--target", *DIRECT.values()], check=True,
                   capture_output=True)
    jax_figures = {"klu": klu_jax_figures, "umfpack": umf_jax_figures}
    load = os.getloadavg()[0]
    print(f"median of {args.repeats} runs, ms; ratio = corvane jax / direct\n")
    print("| n | method | op | direct | corvane jax | ratio | scipy splu |")
    print("|---|---|---|---|---|---|---|")
    for k in args.k:
        theirs = scipy_figures(k, args.repeats)
        for method, program in DIRECT.items():
            direct = direct_figures(program, k, args.repeats)
            ours = jax_figures[method](k, args.repeats)
            for op in OPS[method]:
                ratio = ours[op] / direct[op]
                print(f"| {k * k} | {method} | {op} | {direct[op]:.2f} | {ours[op]:.2f} | "
                      f"{ratio:.2f} | {cell(theirs, op)} |")
    print(f"\n1-minute load average: {load:.2f} at the start, {os.getloadavg()[0]:.2f} at the end "
          f"({os.cpu_count()} cores)")


if __name__ == "__main__":
    main()
