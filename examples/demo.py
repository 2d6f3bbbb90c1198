"""corvane demo: the log-determinant of a 2D Laplacian through jax.jit.

The 5-point Laplacian on a k x k grid is symmetric positive definite; its
eigenvalues are known in closed form, which gives an exact NumPy reference.
"""

import time

import jax

jax.config.update("jax_enable_x64", True)

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402

import corvane  # noqa: E402


def laplacian_2d(k):
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    eye = sp.identity(k)
    return sp.coo_matrix(sp.kron(eye, t) + sp.kron(t, eye))


def reference_logdet(k):
    theta = np.arange(1, k + 1) * np.pi / (2 * (k + 1))
    lam = 4.0 * np.sin(theta) ** 2
    return float(np.sum(np.log(lam[:, None] + lam[None, :])))


def main():
    k = 200
    a = laplacian_2d(k)
    n = k * k
    rows, cols = a.row.astype(np.int32), a.col.astype(np.int32)

    logdet = jax.jit(lambda values: corvane.logdet(rows, cols, values, n))
    start = time.perf_counter()
    value = float(logdet(a.data))
    elapsed = time.perf_counter() - start

    reference = reference_logdet(k)
    print(f"2D Laplacian, {k} x {k} grid: n = {n}, {a.nnz} entries")
    print(f"corvane log det (jax.jit): {value:.12f}   ({elapsed * 1e3:.1f} ms incl. compile)")
    print(f"NumPy reference:           {reference:.12f}")
    print(f"relative difference:       {abs(value - reference) / abs(reference):.2e}")


if __name__ == "__main__":
    main()
