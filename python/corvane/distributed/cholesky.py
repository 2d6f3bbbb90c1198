"""Distributed sparse Cholesky (MUMPS, SYM=1) for symmetric positive definite
matrices, and for Hermitian positive definite ones (complex values, factored
as general matrices: MUMPS's complex symmetric mode is not Hermitian), over
the processes of an MPI communicator.

Every process calls each function with its own share of the matrix's entries
(COO triplets in global indices, any split; an entry may be split across
processes and duplicates are summed), the same b and the same ``comm``
(an mpi4py intracommunicator, default ``MPI.COMM_WORLD``). Which entries are
read follows :mod:`corvane.cholesky`, over all processes together: the upper
triangle, unless no process has an entry above the diagonal (then the lower
triangle alone); entries below the diagonal of a matrix with entries above it
are ignored (and get zero gradient).
"""

from __future__ import annotations

import jax
import jax.numpy as jnp

from corvane.distributed import _api

_KIND = "chol"


def solve(a, b: jax.Array, *, comm=None) -> jax.Array:
    """x = A⁻¹ b, whole on every process; b of shape ``(n,)`` or ``(n, k)``,
    the same on every process. Differentiable (reverse mode) with respect to
    each process's values and b."""
    return _api.solve(_KIND, a, b, 0, comm, "distributed.cholesky.solve")


def logdet(a, *, comm=None) -> jax.Array:
    """log det A, the same on every process. Differentiable (reverse mode) with
    respect to each process's values: A⁻¹ at its entries, doubled off the diagonal."""
    return jnp.real(_api.slogdet(_KIND, a, comm, "distributed.cholesky.logdet")[1])


def factor(a, *, comm=None) -> _api.DistributedFactor:
    """Factors A once for many solves (``.solve(b)``) and its log-determinant
    (``.slogdet()[1]``). Not differentiable with respect to the values."""
    return _api.factor(_KIND, a, comm, "distributed.cholesky.factor")
