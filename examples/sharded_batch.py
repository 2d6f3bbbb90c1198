"""A batch of sparse covariance matrices on one pattern, sharded across devices.

On one machine with two host devices:

    XLA_FLAGS=--xla_force_host_platform_device_count=2 .venv/bin/python examples/sharded_batch.py

On several machines (or several processes of one), the same program under
jax.distributed, one process per machine:

    .venv/bin/python examples/sharded_batch.py --coordinator HOST:PORT --processes N --process I

Each device (in every process) factorizes only its own value sets; the
log-determinants, solves and gradients come back sharded like the batch.
"""

import argparse

import jax

jax.config.update("jax_enable_x64", True)

import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402
from jax.sharding import NamedSharding, PartitionSpec as P  # noqa: E402

import corvane  # noqa: E402


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--coordinator")
    parser.add_argument("--processes", type=int, default=1)
    parser.add_argument("--process", type=int, default=0)
    args = parser.parse_args()
    if args.coordinator:  # before any other JAX call
        jax.distributed.initialize(args.coordinator, args.processes, args.process)

    # The pattern: the upper triangle of a 2D Laplacian on a 100 x 100 grid.
    k = 100
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    lap = sp.triu(sp.kron(sp.identity(k), t) + sp.kron(t, sp.identity(k))).tocoo()
    diagonal = lap.row == lap.col
    rows, cols, n = lap.row.astype(np.int32), lap.col.astype(np.int32), k * k

    # A batch of 4 value sets per device: sparse covariances S = tau (kappa I + L).
    mesh = jax.make_mesh((jax.device_count(),), ("batch",))  # explicit axes
    sharding = NamedSharding(mesh, P("batch"))
    per_process = 4 * jax.local_device_count()
    first = args.process * per_process
    kappa = 0.1 + 0.05 * np.arange(first, first + per_process)
    local_values = lap.data[None, :] + np.where(diagonal, 1.0, 0.0)[None, :] * kappa[:, None]
    values = jax.make_array_from_process_local_data(sharding, local_values)
    y = jax.make_array_from_process_local_data(sharding, np.ones((per_process, n)))

    def neg_log_likelihood(tau, values, y):
        """-log N(y; 0, S) for each value set, up to a constant."""
        def one(v, y):
            S = corvane.Triplets(rows, cols, tau * v, n)
            return 0.5 * (corvane.cholesky.logdet(S) + jnp.vdot(y, corvane.cholesky.solve(S, y)))
        return jax.vmap(one)(values, y)

    loss = jax.jit(neg_log_likelihood)
    grad = jax.jit(jax.grad(lambda tau, v, y: neg_log_likelihood(tau, v, y).sum()))
    before = corvane.factorization_count()
    nll = loss(2.0, values, y)
    g = grad(2.0, values, y)
    jax.block_until_ready((nll, g))
    print(f"process {jax.process_index()}: {jax.device_count()} devices, "
          f"{corvane.factorization_count() - before} factorizations here, "
          f"nll sharded as {jax.typeof(nll).sharding.spec}, d/dtau = {float(g):.6f}")


if __name__ == "__main__":
    main()
