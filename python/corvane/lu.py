"""Sparse LU (KLU or UMFPACK) for general square matrices.

The matrix is taken from its entries unchanged; duplicate entries are summed.
``method="klu"`` (the default) suits circuit-like and other very sparse
matrices; ``method="umfpack"`` suits matrices with more fill.

Both back ends pivot with a threshold, which keeps fill low but can leave a
solve far less accurate than rounding allows (saddle-point systems are the
usual case). Every solve therefore checks its backward error
max |b − A x| / max (|A| |x| + |b|) and, when it exceeds 16 units of
rounding, takes up to two steps of iterative refinement with the factored matrix
(:func:`corvane.refinement_count` counts them); ordinary solves are left
untouched, and a factor whose first solve needed nothing is trusted after. :func:`corvane.set_lu_pivot_tolerance` sets the threshold itself.

``throw=False`` (``solve``, ``logabsdet``, ``slogdet``, ``factor``): a
factorization that fails (a singular matrix, non-finite values) gives NaN
results for that item of a batch instead of raising; invalid input still
raises.
"""

from __future__ import annotations

import jax
import jax.numpy as jnp
import numpy as np

from corvane import _ops, _tokens
from corvane._ffi import real_dtype
from corvane._args import trans_flag
from corvane._shards import same_varying
from corvane._sparse import (SparseLike, Triplets, as_f64, as_triplets, batch_shape, check_rhs,
                             error_text, general_matvec, result_dtype)

METHODS = ("klu", "umfpack")


def _method(method: str, fn: str) -> str:
    if method not in METHODS:
        raise ValueError(error_text(fn, f"unknown LU method {method!r}; choose 'klu' or "
                                        "'umfpack'"))
    return method


def _transposed(t: Triplets) -> Triplets:
    return t._replace(rows=t.cols, cols=t.rows)


def solve(a: SparseLike, b: jax.Array, trans=False, method: str = "klu", *,
          throw: bool = True) -> jax.Array:
    """Solves A x = b (or Aᵀ x = b with ``trans=True``, ``1``, ``"T"`` or ``"H"``;
    ``False``, ``0`` or ``"N"`` for A itself).

    ``b`` has shape ``(n,)`` or ``(n, k)`` (after the values' leading batch
    axes, if any). The result has the floating dtype of the values and ``b``
    (computed in float64). Differentiable (forward and reverse, to any order)
    with respect to the values and ``b``; the reverse pass solves with the
    transpose. ``throw=False`` gives NaN for a value set whose factorization
    fails.
    """
    fn = "lu.solve"
    t = as_triplets(a, fn)
    trans = trans_flag(trans, fn)
    method = _method(method, fn)
    b = check_rhs(b, t.n, batch_shape(t), fn)
    dtype = result_dtype(t.values, b)
    # As in cholesky.solve: one set of varying manual axes before the solve.
    rows, cols, values, b = same_varying(t.rows, t.cols, as_f64(t.values), as_f64(b))
    t = t._replace(rows=rows, cols=cols, values=values)
    forward = _ops.solve_op(method, int(trans), throw)
    backward = _ops.solve_op(method, int(not trans), throw)
    system = _transposed(t) if trans else t
    x = jax.lax.custom_linear_solve(
        lambda v: general_matvec(system, v), b,
        solve=lambda _, rhs: forward(t.rows, t.cols, t.values, rhs),
        transpose_solve=lambda _, rhs: backward(t.rows, t.cols, t.values, rhs))
    return x.astype(dtype)


def _no_gradient(fn: str) -> str:
    return error_text(fn, "the gradient is not available (it needs the entries of A⁻ᵀ on A's "
                          "pattern, which the LU back ends do not compute); for a symmetric "
                          "positive definite matrix use corvane.cholesky.logdet")


def logabsdet(a: SparseLike, method: str = "klu", *, throw: bool = True) -> jax.Array:
    """log |det A| (one value per leading batch item); :func:`slogdet` also
    gives the sign. Not differentiable. ``throw=False`` gives NaN for a value
    set whose factorization fails (a singular matrix among them)."""
    fn = "lu.logabsdet"
    t = as_triplets(a, fn)
    method = _method(method, fn)
    if t.n == 0:  # the empty product
        return jnp.zeros(batch_shape(t), result_dtype(t.values))
    op = _ops.without_derivative(_ops.logdet_op(method, t.n, throw), _no_gradient(fn))
    return op(t.rows, t.cols, as_f64(t.values)).astype(result_dtype(t.values))


def slogdet(a: SparseLike, method: str = "klu", *, throw: bool = True):
    """``(sign, logabsdet)`` of A, as ``jnp.linalg.slogdet`` gives them: det A =
    sign · exp(logabsdet), one pair per leading batch item. The sign is read
    from the LU factors (the signs of U's diagonal and the parities of the
    permutations). A singular matrix raises, or with ``throw=False`` gives NaN
    for both. Not differentiable."""
    fn = "lu.slogdet"
    t = as_triplets(a, fn)
    method = _method(method, fn)
    if t.n == 0:
        return jnp.ones(batch_shape(t), result_dtype(t.values)), jnp.zeros(batch_shape(t), result_dtype(t.values))
    op = _ops.without_derivative(_ops.slogdet_op(method, t.n, throw), _no_gradient(fn))
    sign, logabs = op(t.rows, t.cols, as_f64(t.values))
    return sign.astype(result_dtype(t.values)), logabs.astype(result_dtype(t.values))


@jax.tree_util.register_pytree_node_class
class LUFactor:
    """An LU factor kept by corvane, named by its token (a pytree leaf; the
    dimension, method, dtype and ``throw`` are static). Local to the process
    and device that made it, like :class:`corvane.cholesky.CholeskyFactor`.

    A concrete token made by another back end (a Cholesky factor's, or the
    other LU method's) or for another ``n`` is refused; under ``jit`` only
    :meth:`slogdet`, :meth:`rcond` and ``throw=False`` calls can check it."""

    def __init__(self, token: jax.Array, n: int, method: str, dtype=None,
                 throw: bool = True):
        method = _method(method, "LUFactor")
        _tokens.check(token, method, n, "LUFactor")
        self._set(token, n, method, dtype, throw)

    def _set(self, token, n, method, dtype, throw):
        self.token = token
        self.n = n
        self.method = method
        self.dtype = real_dtype() if dtype is None else np.dtype(dtype)
        self.throw = throw

    @classmethod
    def _made(cls, token, n, method, dtype, throw) -> "LUFactor":
        """A factor around a token that needs no check (one corvane made for
        it, or one already checked)."""
        self = cls.__new__(cls)
        self._set(token, n, method, dtype, throw)
        return self

    def solve(self, b: jax.Array, trans=False) -> jax.Array:
        """Solves A x = b (or Aᵀ x = b; ``trans`` as in :func:`solve`) with the
        kept factor; ``b`` must have n rows. Differentiable with respect to
        ``b`` (forward and reverse)."""
        fn = "LUFactor.solve"
        trans = trans_flag(trans, fn)
        b = check_rhs(b, self.n, self.token.shape[:-1], fn, of="the factor's matrix is")
        dtype = result_dtype(self.dtype, b)
        if self.n == 0:
            return jnp.zeros(b.shape, dtype)
        forward = _ops.solve_factor_op(self.method, int(trans), self.throw)
        backward = _ops.solve_factor_op(self.method, int(not trans), self.throw)
        x = _ops.linear_in_b(lambda rhs: forward(self.token, rhs),
                             lambda rhs: backward(self.token, rhs), as_f64(b))
        return x.astype(dtype)

    def logabsdet(self) -> jax.Array:
        """log |det A| of the kept factor."""
        if self.n == 0:
            return jnp.zeros(self.token.shape[:-1], self.dtype)
        return _ops.logdet_factor_op(self.method, self.throw)(self.token).astype(self.dtype)

    def slogdet(self):
        """``(sign, logabsdet)`` of the kept factor's matrix, as :func:`slogdet`
        gives them. A singular factor cannot be kept, so this fails only for a
        failed ``throw=False`` factor (NaN)."""
        lead = self.token.shape[:-1]
        if self.n == 0:
            return jnp.ones(lead, self.dtype), jnp.zeros(lead, self.dtype)
        out = _ops.factor_results_op(_ops.SLOGDET_FACTOR[self.method], 2, self.throw)(self.token)
        return out[..., 0].astype(self.dtype), out[..., 1].astype(self.dtype)

    def rcond(self) -> jax.Array:
        """A cheap reciprocal condition estimate: the smallest over the largest
        magnitude of U's diagonal (KLU's ``klu_rcond``, UMFPACK's
        ``Info[UMFPACK_RCOND]``), in (0, 1]. Near 0 (against 1e-16) warns of a
        nearly singular matrix; it is not a bound on the condition number."""
        lead = self.token.shape[:-1]
        if self.n == 0:
            return jnp.ones(lead, self.dtype)
        out = _ops.factor_results_op(_ops.RCOND_FACTOR[self.method], 1, self.throw)(self.token)
        return out[..., 0].astype(self.dtype)

    def tree_flatten(self):
        return (self.token,), (self.n, self.method, self.dtype, self.throw)

    @classmethod
    def tree_unflatten(cls, aux, children):
        return cls._made(children[0], *aux)


def factor(a: SparseLike, method: str = "klu", *, throw: bool = True) -> LUFactor:
    """Factors ``a`` once for many later solves.

    ``throw=False``: a failed factorization gives a factor whose solves and
    log-determinant are NaN. The factor is not differentiable with respect to
    the values (its solves are, with respect to ``b``).
    """
    fn = "lu.factor"
    t = as_triplets(a, fn)
    method = _method(method, fn)
    if t.n == 0:  # nothing to factor: the empty factor solves empty blocks
        token = _tokens.empty(batch_shape(t))
    else:
        op = _ops.without_derivative(_ops.factor_op(method, t.n, throw), error_text(
            fn, "a kept factor is not differentiable with respect to the matrix's values; "
                "differentiate corvane.lu.solve instead"))
        token = op(t.rows, t.cols, as_f64(t.values))
    return LUFactor._made(_tokens.tagged(token, method, t.n), t.n, method,
                          result_dtype(t.values), throw)
