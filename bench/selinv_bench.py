"""Selected inversion on 2D Laplacians against the factorization alone and,
where it fits, the dense inverse.

Times, through jax.jit, `selinv_f64` on a cached factor (the Takahashi
recurrence; the simplicial LDL' copy is made on the first call and kept) and
`logdet_f64` with new values (a factorization), for k x k grids.

    .venv/bin/python bench/selinv_bench.py [--k 100 300 700] [--repeats 3]
"""

from __future__ import annotations

import argparse
import time

import jax

jax.config.update("jax_enable_x64", True)

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402

import corvane  # noqa: E402
from timing import median_ms  # noqa: E402

DENSE_LIMIT = 10_000  # rows; the dense inverse beyond this does not fit comfortably


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--k", type=int, nargs="+", default=[100, 300, 700])
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    print("| n | factorize (ms) | first selinv incl. LDL' copy (ms) | selinv (ms) | dense inverse (ms) |")
    print("|---|---|---|---|---|")
    for k in args.k:
        t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
        a = sp.coo_matrix(sp.triu(sp.kron(sp.identity(k), t) + sp.kron(t, sp.identity(k))))
        n = k * k
        rows, cols = jax.device_put(a.row.astype(np.int32)), jax.device_put(a.col.astype(np.int32))
        values = jax.device_put(a.data)
        logdet = jax.jit(lambda r, c, v: corvane.cholesky.logdet((r, c, v, n)))
        selinv = jax.jit(lambda r, c, v: corvane.cholesky.selinv((r, c, v, n)))
        jax.block_until_ready(logdet(rows, cols, values))
        scaled = [jax.device_put(a.data * (1 + 1e-3 * (i + 1))) for i in range(args.repeats)]
        factorize = median_ms(lambda i: jax.block_until_ready(logdet(rows, cols, scaled[i])),
                              args.repeats)
        start = time.perf_counter()
        jax.block_until_ready(selinv(rows, cols, values))
        first = (time.perf_counter() - start) * 1e3
        warm = median_ms(lambda i: jax.block_until_ready(selinv(rows, cols, values)), args.repeats)
        dense = "—"
        if n <= DENSE_LIMIT:
            full = (a + sp.triu(a, 1).T).toarray()
            dense = f"{median_ms(lambda i: np.linalg.inv(full), args.repeats):.1f}"
        print(f"| {n} | {factorize:.1f} | {first:.1f} | {warm:.1f} | {dense} |")


if __name__ == "__main__":
    main()
