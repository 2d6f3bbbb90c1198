"""What the float32 twins (JAX with x64 off) cost beside the float64 rows.

A warm repeated call (same pattern, same values) under jax.jit, once with x64
on and float64 arrays (the float64 rows) and once with x64 off and float32
arrays (the twins: the values and right-hand sides widened into float64
copies, the results rounded back), in alternating rounds (this shared machine
drifts). Operations: a CHOLMOD solve, a CHOLMOD log-determinant and a KLU
solve on 2D Laplacians (the KLU one with a skew term).

Run: .venv/bin/python bench/float32_twins.py [k ...]   (n = k², default 30 100 300)
"""

from __future__ import annotations

import statistics
import sys
import time

import jax
import jax.numpy as jnp
import numpy as np
import scipy.sparse as sp

import corvane


def laplacian(k: int) -> sp.coo_matrix:
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    eye = sp.identity(k)
    return (sp.kron(eye, t) + sp.kron(t, eye)).tocoo()


OPERATIONS = {
    "cholesky.solve": lambda t, g, b: corvane.cholesky.solve(t, b),
    "cholesky.logdet": lambda t, g, b: corvane.cholesky.logdet(t),
    "lu.solve (klu)": lambda t, g, b: corvane.lu.solve(g, b),
}


def prepared(k: int, wide: bool):
    """The jitted operations and their arguments, made under the x64 setting."""
    with jax.enable_x64(wide):
        dtype = np.float64 if wide else np.float32
        a = laplacian(k)
        g = (a + 0.25 * sp.eye(k * k, k=1)).tocoo()
        t = corvane.Triplets(jnp.asarray(a.row), jnp.asarray(a.col), jnp.asarray(a.data, dtype),
                             k * k)
        gt = corvane.Triplets(jnp.asarray(g.row), jnp.asarray(g.col), jnp.asarray(g.data, dtype),
                              k * k)
        b = jnp.ones(k * k, dtype)
        fns = {name: jax.jit(op) for name, op in OPERATIONS.items()}
        for fn in fns.values():
            jax.block_until_ready(fn(t, gt, b))
        return fns, (t, gt, b), a.nnz


def timed(fn, args, wide: bool, reps: int) -> float:
    with jax.enable_x64(wide):
        start = time.perf_counter()
        for _ in range(reps):
            out = fn(*args)
        jax.block_until_ready(out)
        return (time.perf_counter() - start) / reps * 1e3


def main(sizes: list[int], rounds: int = 9) -> None:
    print("| n | operation | float64 rows (ms) | float32 twins, x64 off (ms) | ratio |")
    print("|---|---|---|---|---|")
    for k in sizes:
        wide_fns, wide_args, nnz = prepared(k, True)
        narrow_fns, narrow_args, _ = prepared(k, False)
        reps = max(5, int(1e6 / nnz))
        for name in OPERATIONS:
            samples = {True: [], False: []}
            for _ in range(rounds):
                samples[True].append(timed(wide_fns[name], wide_args, True, reps))
                samples[False].append(timed(narrow_fns[name], narrow_args, False, reps))
            w, nw = statistics.median(samples[True]), statistics.median(samples[False])
            print(f"| {k * k} | {name} | {w:.3f} | {nw:.3f} | {nw / w:.2f} |", flush=True)


if __name__ == "__main__":
    main([int(k) for k in sys.argv[1:]] or [30, 100, 300])
