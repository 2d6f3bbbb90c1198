"""What the Python front end adds to a warm CHOLMOD solve under jax.jit.

The same repeated solve (same pattern, same values, one right-hand side) on 2D
Laplacians, three ways, in alternating rounds (this shared machine drifts):

- handler: the solve_f64 handler called through jax.ffi.ffi_call, nothing else;
- concrete indices: corvane.cholesky.solve with the indices closed over (the
  triangle is chosen in Python, at trace time);
- traced indices: corvane.cholesky.solve on corvane.Triplets passed to the
  jitted function (the triangle is chosen on every call: an index scan and a
  conditional around the handler).

Run: .venv/bin/python bench/front_end_overhead.py [k ...]   (n = k², default 10 100 316 708)
"""

from __future__ import annotations

import statistics
import sys
import time

import jax

jax.config.update("jax_enable_x64", True)

import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402

import corvane  # noqa: E402


def laplacian(k: int) -> sp.coo_matrix:
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    eye = sp.identity(k)
    return (sp.kron(eye, t) + sp.kron(t, eye)).tocoo()


def main(sizes: list[int], rounds: int = 12) -> None:
    print("| n | nnz | handler (ms) | concrete indices | traced indices |")
    print("|---|---|---|---|---|")
    for k in sizes:
        a = laplacian(k)
        n = k * k
        rows, cols = a.row.astype(np.int32), a.col.astype(np.int32)
        r, c, v, b = jnp.asarray(rows), jnp.asarray(cols), jnp.asarray(a.data), jnp.ones(n)
        handler = jax.ffi.ffi_call(corvane.target_name("solve_f64"),
                                   jax.ShapeDtypeStruct((n,), np.float64))
        ways = {
            "handler": (jax.jit(lambda r, c, v, b: handler(r, c, v, b, mode=np.int64(0))),
                        (r, c, v, b)),
            "concrete": (jax.jit(lambda v, b: corvane.cholesky.solve((rows, cols, v, n), b)),
                         (v, b)),
            "traced": (jax.jit(lambda t, b: corvane.cholesky.solve(t, b)),
                       (corvane.Triplets(r, c, v, n), b)),
        }
        for fn, args in ways.values():
            jax.block_until_ready(fn(*args))
        reps = max(5, int(2e6 / a.nnz))
        samples = {name: [] for name in ways}
        for _ in range(rounds):
            for name, (fn, args) in ways.items():
                start = time.perf_counter()
                for _ in range(reps):
                    jax.block_until_ready(fn(*args))
                samples[name].append((time.perf_counter() - start) / reps * 1e3)
        med = {name: statistics.median(x) for name, x in samples.items()}
        base = med["handler"]
        print(f"| {n} | {a.nnz} | {base:.4f} | {med['concrete'] / base:.2f}× | "
              f"{med['traced'] / base:.2f}× |")


if __name__ == "__main__":
    main([int(k) for k in sys.argv[1:]] or [10, 100, 316, 708])
