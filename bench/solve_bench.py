"""CHOLMOD solve through jax.jit against CHOLMOD called directly.

Times `solve_f64` on the 2D Laplacian (k x k grid) for 1, 64 and 256
right-hand sides, warm (cached factor) and cold (new values, so a
refactorization), next to bench/chol_direct_bench (the floor). Each
configuration of thread settings runs in its own process.

    .venv/bin/python bench/solve_bench.py [--k 300] [--repeats 7]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "bench"

JAX_RUN = textwrap.dedent("""
    import json, statistics, sys, time
    import jax
    jax.config.update("jax_enable_x64", True)
    import numpy as np
    import scipy.sparse as sp
    import corvane
    k, repeats = {k}, {repeats}
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    a = sp.coo_matrix(sp.triu(sp.kron(sp.identity(k), t) + sp.kron(t, sp.identity(k))))
    rows, cols = jax.device_put(a.row.astype(np.int32)), jax.device_put(a.col.astype(np.int32))
    n = k * k
    rng = np.random.default_rng(1)
    for nrhs in (1, 64, 256):
        b = rng.standard_normal((n, nrhs))
        call = jax.ffi.ffi_call(corvane.target_name("solve_f64"), jax.ShapeDtypeStruct(b.shape, np.float64))
        g = jax.jit(lambda r, c, v, b: call(r, c, v, b, mode=np.int64(0)))
        f = lambda v, b: g(rows, cols, v, b)  # noqa: E731
        values = a.data.copy()
        b = jax.device_put(b)  # inputs already in JAX, as inside a jitted program
        jax.block_until_ready(f(jax.device_put(values), b))  # compile and factor
        # cold: values never seen before, so every call refactorizes
        for label, scale in (("warm", lambda i: 1.0), ("cold", lambda i: 1.0 + 1e-3 * (i + 1) + 1e-6 * nrhs)):
            times = []
            for i in range(repeats):
                v = jax.block_until_ready(jax.device_put(values * scale(i)))
                start = time.perf_counter()
                jax.block_until_ready(f(v, b))
                times.append((time.perf_counter() - start) * 1e3)
            print(json.dumps({{"op": "jax_" + label, "nrhs": nrhs, "ms": statistics.median(times)}}))
""")


def run(cmd, env):
    out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout
    return [json.loads(line) for line in out.splitlines() if line.startswith("{")]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--k", type=int, default=300)
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()

    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(BUILD), "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release", "-DCORVANE_BUILD_BENCH=ON",
                    f"-DPython_EXECUTABLE={sys.executable}"], check=True, capture_output=True)
    subprocess.run(["cmake", "--build", str(BUILD), "--target", "chol_direct_bench"], check=True,
                   capture_output=True)

    configs = {
        "default": {},
        "CORVANE_NUM_THREADS=1": {"CORVANE_NUM_THREADS": "1"},
        "OPENBLAS_NUM_THREADS=1": {"OPENBLAS_NUM_THREADS": "1"},
    }
    script = JAX_RUN.format(k=args.k, repeats=args.repeats)
    print(f"2D Laplacian k = {args.k} (n = {args.k ** 2}), median of {args.repeats} runs, ms\n")
    print("| setting | op | nrhs | direct CHOLMOD | corvane jax warm | ratio | corvane jax cold |")
    print("|---|---|---|---|---|---|---|")
    for name, extra in configs.items():
        env = dict(os.environ, **extra)
        direct = {r["nrhs"]: r["ms"] for r in run([str(BUILD / "bench" / "chol_direct_bench"),
                                                   str(args.k), str(args.repeats)], env)
                  if r["op"] == "solve"}
        jax_rows = run([sys.executable, "-c", script], env)
        warm = {r["nrhs"]: r["ms"] for r in jax_rows if r["op"] == "jax_warm"}
        cold = {r["nrhs"]: r["ms"] for r in jax_rows if r["op"] == "jax_cold"}
        for nrhs in (1, 64, 256):
            print(f"| {name} | solve | {nrhs} | {direct[nrhs]:.1f} | {warm[nrhs]:.1f} | "
                  f"{warm[nrhs] / direct[nrhs]:.2f} | {cold[nrhs]:.1f} |")


if __name__ == "__main__":
    main()
