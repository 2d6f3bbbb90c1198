"""Distributed sparse LU (MUMPS, SYM=0) for general square matrices, over the
processes of an MPI communicator.

Every process calls each function with its own share of the matrix's entries
(COO triplets in global indices, any split; an entry may be split across
processes and duplicates are summed), the same b and the same ``comm``
(an mpi4py intracommunicator, default ``MPI.COMM_WORLD``). Complex values
(complex128) give complex results; ``trans="H"`` is then Aᴴ, and the sign
of ``slogdet`` is the phase of det A.
"""

from __future__ import annotations

import jax
import jax.numpy as jnp

from corvane.distributed import _api

_KIND = "lu"


def solve(a, b: jax.Array, *, trans=False, comm=None) -> jax.Array:
    """x = A⁻¹ b (A⁻ᵀ b with ``trans``: ``True``, ``1``, ``"T"`` or ``"H"``;
    ``False``, ``0`` or ``"N"`` for A itself), whole on every process; b of
    shape ``(n,)`` or ``(n, k)``, the same on every process. Differentiable
    (reverse mode) with respect to each process's values and b."""
    return _api.solve(_KIND, a, b, trans, comm, "distributed.lu.solve")


def slogdet(a, *, comm=None) -> jax.Array:
    """(sign of det A, log |det A|), the same on every process."""
    return _api.slogdet(_KIND, a, comm, "distributed.lu.slogdet")


def logabsdet(a, *, comm=None) -> jax.Array:
    """log |det A|, the same on every process. Differentiable (reverse mode)
    with respect to each process's values: A⁻ᵀ at its entries."""
    return jnp.real(_api.slogdet(_KIND, a, comm, "distributed.lu.logabsdet")[1])


def factor(a, *, comm=None) -> _api.DistributedFactor:
    """Factors A once for many solves (``.solve(b, trans=False)``) and its
    log-determinant (``.slogdet()``). Not differentiable with respect to the values."""
    return _api.factor(_KIND, a, comm, "distributed.lu.factor")
