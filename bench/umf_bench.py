"""UMFPACK solve through jax.jit against SciPy's SuperLU solve.

Times `umf_solve_f64` warm (pattern and factor cached, so each call is the
cache lookups plus the solves) for 1 and 64 right-hand sides on a 2D
convection-diffusion matrix (k x k grid, nonsymmetric), next to
`scipy.sparse.linalg.splu(A).solve(b)` with the factorization made once
outside the timing.

    .venv/bin/python bench/umf_bench.py [--k 200] [--repeats 9]
"""

from __future__ import annotations

import argparse
import statistics
import time

import jax

jax.config.update("jax_enable_x64", True)

import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import corvane


def convection_diffusion(k: int, wind: float = 0.4) -> sp.csc_matrix:
    """5-point diffusion plus upwind-skewed convection on a k x k grid."""
    t = sp.diags([-1.0 - wind, 2.0, -1.0 + wind], [-1, 0, 1], shape=(k, k))
    eye = sp.identity(k)
    return (sp.kron(eye, t) + sp.kron(t, eye)).tocsc()


def median_ms(fn, repeats: int) -> float:
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append((time.perf_counter() - start) * 1e3)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--k", type=int, default=200)
    parser.add_argument("--repeats", type=int, default=9)
    args = parser.parse_args()

    a = convection_diffusion(args.k)
    coo = a.tocoo()
    rows, cols = coo.row.astype(np.int32), coo.col.astype(np.int32)
    values = jax.device_put(coo.data)
    n = a.shape[0]
    lu = spla.splu(a)
    rng = np.random.default_rng(1)

    print(f"2D convection-diffusion k = {args.k} (n = {n}, nnz = {coo.nnz}), "
          f"median of {args.repeats} runs, ms\n")
    print("| nrhs | corvane umf_solve_f64 (jit, warm) | scipy splu solve | ratio |")
    print("|---|---|---|---|")
    for nrhs in (1, 64):
        b_np = rng.standard_normal((n, nrhs) if nrhs > 1 else (n,))
        b = jax.device_put(b_np)
        call = jax.ffi.ffi_call(corvane.target_name("umf_solve_f64"),
                                jax.ShapeDtypeStruct(b.shape, np.float64))
        f = jax.jit(lambda v, b: call(rows, cols, v, b, trans=np.int64(0)))
        x = jax.block_until_ready(f(values, b))  # compile, analyse and factor
        assert np.allclose(a @ np.asarray(x), b_np, atol=1e-8)
        ours = median_ms(lambda: jax.block_until_ready(f(values, b)), args.repeats)
        theirs = median_ms(lambda: lu.solve(b_np), args.repeats)
        print(f"| {nrhs} | {ours:.2f} | {theirs:.2f} | {ours / theirs:.2f} |")


if __name__ == "__main__":
    main()
