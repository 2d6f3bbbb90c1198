"""Sparse LU (KLU or UMFPACK) for general square matrices.

The matrix is taken from its entries unchanged; duplicate entries are summed.
``method="klu"`` (the default) suits circuit-like and other very sparse
matrices; ``method="umfpack"`` suits matrices with more fill.
"""

from __future__ import annotations

import functools

import jax
import jax.numpy as jnp

from corvane import _ops
from corvane._sparse import SparseLike, Triplets, as_triplets, check_values, general_matvec

METHODS = ("klu", "umfpack")


def _method(method: str) -> str:
    if method not in METHODS:
        raise ValueError(f"unknown LU method {method!r}; choose 'klu' or 'umfpack'")
    return method


def _transposed(t: Triplets) -> Triplets:
    return t._replace(rows=t.cols, cols=t.rows)


def solve(a: SparseLike, b: jax.Array, trans: bool = False, method: str = "klu") -> jax.Array:
    """Solves A x = b (or Aᵀ x = b with ``trans=True``).

    ``b`` has shape ``(n,)`` or ``(n, k)`` (plus the values' leading batch axes,
    if any). Differentiable (forward and reverse) with respect to the values
    and ``b``; the reverse pass solves with the transpose.
    """
    t = as_triplets(a)
    check_values(t)
    method = _method(method)
    b = jnp.asarray(b, jnp.float64)
    forward = _ops.solve_op(method, int(bool(trans)))
    backward = _ops.solve_op(method, int(not trans))
    system = _transposed(t) if trans else t
    return jax.lax.custom_linear_solve(
        lambda v: general_matvec(system, v), b,
        solve=lambda _, rhs: forward(t.rows, t.cols, t.values, rhs),
        transpose_solve=lambda _, rhs: backward(t.rows, t.cols, t.values, rhs))


@functools.partial(jax.custom_jvp, nondiff_argnums=(3, 4))
def _logabsdet(rows, cols, values, n, method):
    return _ops.logdet_op(method, n)(rows, cols, values)


@_logabsdet.defjvp
def _logabsdet_jvp(n, method, primals, tangents):
    raise NotImplementedError(
        "corvane: the gradient of lu.logabsdet is not available (it needs the entries of "
        "A⁻ᵀ on A's pattern, which the LU back ends do not compute); for a symmetric positive "
        "definite matrix use corvane.cholesky.logdet")


def logabsdet(a: SparseLike, method: str = "klu") -> jax.Array:
    """log |det A| (the sign is not computed). Not differentiable."""
    t = as_triplets(a)
    check_values(t)
    return _logabsdet(t.rows, t.cols, t.values, t.n, _method(method))


@jax.tree_util.register_pytree_node_class
class LUFactor:
    """An LU factor kept by corvane, named by its token (a pytree leaf)."""

    def __init__(self, token: jax.Array, n: int, method: str):
        self.token = token
        self.n = n
        self.method = method

    def solve(self, b: jax.Array, trans: bool = False) -> jax.Array:
        """Solves A x = b (or Aᵀ x = b) with the kept factor; ``b`` must have n rows."""
        b = jnp.asarray(b, jnp.float64)
        return _ops.solve_factor_op(self.method, int(bool(trans)))(self.token, b)

    def logabsdet(self) -> jax.Array:
        """log |det A| of the kept factor."""
        return _ops.logdet_factor_op(self.method)(self.token)

    def tree_flatten(self):
        return (self.token,), (self.n, self.method)

    @classmethod
    def tree_unflatten(cls, aux, children):
        return cls(children[0], *aux)


def factor(a: SparseLike, method: str = "klu") -> LUFactor:
    """Factors ``a`` once for many later solves."""
    t = as_triplets(a)
    check_values(t)
    method = _method(method)
    return LUFactor(_ops.factor_op(method, t.n)(t.rows, t.cols, t.values), t.n, method)
