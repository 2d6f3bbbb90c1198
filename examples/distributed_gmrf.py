"""Fitting a Gaussian Markov random field whose precision matrix is spread over
the processes of an MPI job, factored by MUMPS.

    mpirun -np 2 .venv/bin/python -m mpi4py examples/distributed_gmrf.py [--k 16]

(as root, OpenMPI also wants OMPI_ALLOW_RUN_AS_ROOT=1 and
OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 in the environment). `-m mpi4py` aborts the
job when a process raises; without it the other processes would wait for it
for ever.

The field lives on a k x k x k grid with precision Q = tau (kappa I + L), L the
grid's Laplacian. Every process builds only its own share of Q's entries (here
the rows of its block of the grid) and runs the same program; the
log-determinant, its gradient and the solves are collective calls. On one
process of a small grid, rank 0 checks the fit against corvane.cholesky.

The log-determinant's gradient (A⁻¹ at the entries, from MUMPS's ICNTL(30))
costs far more than its factorization on large grids; see docs/SCALING.md.
"""

import argparse

import jax

jax.config.update("jax_enable_x64", True)

import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402
import scipy.optimize  # noqa: E402
import scipy.sparse as sp  # noqa: E402

import corvane  # noqa: E402
import corvane.distributed as cd  # noqa: E402
from corvane.distributed import MPI  # noqa: E402


def differences_3d(k):
    """D with D'D the grid's Laplacian L (zero beyond the boundary)."""
    e = sp.diags([1.0, -1.0], [0, -1], shape=(k + 1, k))
    i = sp.identity(k)
    return sp.vstack([sp.kron(sp.kron(e, i), i), sp.kron(sp.kron(i, e), i),
                      sp.kron(sp.kron(i, i), e)]).tocsr()


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--k", type=int, default=16)
    args = parser.parse_args()
    comm = MPI.COMM_WORLD
    rank, size = comm.Get_rank(), comm.Get_size()

    d = differences_3d(args.k)
    lap = sp.triu(d.T @ d).tocoo()  # Cholesky reads the upper triangle
    n = args.k ** 3
    mine = (lap.row.astype(np.int64) * size) // n == rank  # this process's rows
    rows, cols = lap.row[mine].astype(np.int32), lap.col[mine].astype(np.int32)
    lap_values = lap.data[mine]
    on_diagonal = (rows == cols).astype(np.float64)
    # An upper entry off the diagonal stands for its mirror too in y'Qy.
    weight = np.where(rows == cols, 1.0, 2.0)
    def precision(theta):
        kappa, tau = jnp.exp(theta[0]), jnp.exp(theta[1])
        return corvane.Triplets(rows, cols, tau * (kappa * on_diagonal + lap_values), n)

    # The data, the same on every process: a draw of the field at kappa = 0.5,
    # tau = 2, y = Q⁻¹ G'w with Q = G'G, G = sqrt(tau) [sqrt(kappa) I; D] and
    # w white noise (one collective solve; a real model reads its own data).
    kappa0, tau0 = 0.5, 2.0
    rng = np.random.default_rng(0)
    gw = np.sqrt(tau0) * (np.sqrt(kappa0) * rng.normal(size=n) + d.T @ rng.normal(size=d.shape[0]))
    y = np.asarray(cd.cholesky.solve(precision(np.log([kappa0, tau0])), gw))

    def local_objective(theta):
        """This process's part of -log N(y; 0, Q⁻¹) (up to a constant): its
        entries' share of y'Qy, and the log-determinant."""
        q = precision(theta)
        quad = jnp.sum(weight * q.values * y[rows] * y[cols])
        logdet = cd.cholesky.logdet(q)
        return 0.5 * quad - 0.5 * logdet, (quad, logdet)

    step = jax.jit(jax.value_and_grad(local_objective, has_aux=True))

    def objective(theta):
        (_, (quad, logdet)), grad = step(theta)
        # Each process's gradient covers its own entries (the log-determinant's
        # too, A⁻¹ at them): the whole gradient is their sum, as in any SPMD
        # program; y'Qy is the sum of the shares, log det Q the same everywhere.
        total = 0.5 * comm.allreduce(float(quad)) - 0.5 * float(logdet)
        grad = comm.allreduce(np.asarray(grad))
        # The optimiser takes the same steps everywhere: rank 0's figures.
        return comm.bcast((total, grad), root=0)

    fit = scipy.optimize.minimize(objective, np.zeros(2), jac=True, method="L-BFGS-B")
    kappa, tau = np.exp(fit.x)

    # A kept factor of the fitted precision: solves reuse it.
    factor = cd.cholesky.factor(precision(fit.x))
    x = factor.solve(y)
    _, logdet = factor.slogdet()

    if rank == 0:
        print(f"{size} processes, n = {n}: kappa = {kappa:.4f}, tau = {tau:.4f} (drawn at "
              f"{kappa0}, {tau0}), "
              f"-log likelihood = {fit.fun:.4f} ({fit.nit} iterations, "
              f"{cd.analysis_count()} analysis, {cd.factorization_count()} factorizations)")
        stats = cd.factor_stats()
        print(f"rank 0 holds {stats['factor_entries']:.3g} of the factor's "
              f"{stats['total_factor_entries']:.3g} entries")
        if n <= 20 ** 3:
            # The same matrix whole on one process, for comparison.
            whole = corvane.Triplets(lap.row.astype(np.int32), lap.col.astype(np.int32),
                                     tau * (kappa * (lap.row == lap.col) + lap.data), n)
            x1 = corvane.cholesky.solve(whole, y)
            print(f"against corvane.cholesky on one process: log det differs by "
                  f"{abs(float(logdet) - float(corvane.cholesky.logdet(whole))):.2e}, "
                  f"solve by {float(jnp.max(jnp.abs(x - x1))):.2e}")


if __name__ == "__main__":
    main()
