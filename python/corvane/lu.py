"""Sparse LU (KLU or UMFPACK) for general square matrices, real or complex.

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
from corvane._ffi import is_complex, real_dtype
from corvane._args import trans_code
from corvane._shards import same_varying
from corvane._sparse import (SparseLike, Triplets, as_f64, as_triplets, batch_shape, check_rhs,
                             complex_columns, error_text, general_matvec, real_result_dtype,
                             result_dtype)

METHODS = ("klu", "umfpack")


def _method(method: str, fn: str) -> str:
    if method not in METHODS:
        raise ValueError(error_text(fn, f"unknown LU method {method!r}; choose 'klu' or "
                                        "'umfpack'"))
    return method


def _transposed(t: Triplets) -> Triplets:
    return t._replace(rows=t.cols, cols=t.rows)


def _system(t: Triplets, trans: int) -> Triplets:
    """The triplets of A, Aᵀ or Aᴴ (trans 0, 1, 2)."""
    if trans == 2:
        return _transposed(t)._replace(values=jnp.conj(t.values))
    return _transposed(t) if trans else t


def _transpose_solve(solve, trans: int):
    """The solve with the (unconjugated) transpose of the system that trans
    names, from solve(trans, rhs): A and Aᵀ swap, and (Aᴴ)ᵀ = conj(A)."""
    if trans == 2:
        return lambda rhs: jnp.conj(solve(0, jnp.conj(rhs)))
    return lambda rhs: solve(1 - trans, rhs)


def solve(a: SparseLike, b: jax.Array, trans=False, method: str = "klu", *,
          throw: bool = True) -> jax.Array:
    """Solves A x = b (or Aᵀ x = b with ``trans=True``, ``1`` or ``"T"``; Aᴴ x = b
    with ``"H"``, which for a real matrix is Aᵀ; ``False``, ``0`` or ``"N"``
    for A itself).

    ``b`` has shape ``(n,)`` or ``(n, k)`` (after the values' leading batch
    axes, if any). The result has the dtype of the values and ``b``
    (computed in float64 or complex128). Differentiable (forward and reverse,
    to any order) with respect to the values and ``b``; the reverse pass
    solves with the transpose. A complex ``b`` with real values is solved as
    its real and imaginary parts with the real factor. ``throw=False`` gives
    NaN for a value set whose factorization fails.
    """
    fn = "lu.solve"
    t = as_triplets(a, fn)
    trans = trans_code(trans, fn, is_complex(t.values))
    method = _method(method, fn)
    b = check_rhs(b, t.n, batch_shape(t), fn)
    dtype = result_dtype(t.values, b)
    if is_complex(b) and not is_complex(t.values):
        return complex_columns(lambda rhs: _solve(t, rhs, trans, method, throw), b,
                               batch_shape(t)).astype(dtype)
    return _solve(t, b, trans, method, throw).astype(dtype)


def _solve(t: Triplets, b, trans: int, method: str, throw: bool) -> jax.Array:
    # As in cholesky.solve: one set of varying manual axes before the solve.
    rows, cols, values, b = same_varying(t.rows, t.cols, as_f64(t.values),
                                         as_f64(b, is_complex(t.values)))
    t = t._replace(rows=rows, cols=cols, values=values)

    def solve(code, rhs):
        return _ops.solve_op(method, code, throw)(t.rows, t.cols, t.values, rhs)

    return jax.lax.custom_linear_solve(
        lambda v: general_matvec(_system(t, trans), v), b,
        solve=lambda _, rhs: solve(trans, rhs),
        transpose_solve=lambda _, rhs: _transpose_solve(solve, trans)(rhs))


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
    dtype = real_result_dtype(t.values)
    if t.n == 0:  # the empty product
        return jnp.zeros(batch_shape(t), dtype)
    op = _ops.without_derivative(_ops.logdet_op(method, t.n, throw), _no_gradient(fn))
    # Complex rows give log |det A| + 0j.
    return jnp.real(op(t.rows, t.cols, as_f64(t.values))).astype(dtype)


def slogdet(a: SparseLike, method: str = "klu", *, throw: bool = True):
    """``(sign, logabsdet)`` of A, as ``jnp.linalg.slogdet`` gives them: det A =
    sign · exp(logabsdet), one pair per leading batch item; for complex
    values the sign is complex, of modulus one, and logabsdet real. The sign
    is read from the LU factors (U's diagonal and the parities of the
    permutations). A singular matrix raises, or with ``throw=False`` gives NaN
    for both. Not differentiable."""
    fn = "lu.slogdet"
    t = as_triplets(a, fn)
    method = _method(method, fn)
    sign_dtype, dtype = result_dtype(t.values), real_result_dtype(t.values)
    if t.n == 0:
        return jnp.ones(batch_shape(t), sign_dtype), jnp.zeros(batch_shape(t), dtype)
    op = _ops.without_derivative(_ops.slogdet_op(method, t.n, throw), _no_gradient(fn))
    sign, logabs = op(t.rows, t.cols, as_f64(t.values))
    return sign.astype(sign_dtype), jnp.real(logabs).astype(dtype)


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
        dtype = real_dtype() if dtype is None else np.dtype(dtype)
        # A complex dtype names a complex factor.
        _tokens.check(token, method, n, "LUFactor", is_complex(dtype))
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

    @property
    def _complex(self) -> bool:
        return is_complex(self.dtype)

    @property
    def _real_dtype(self) -> np.dtype:
        return np.finfo(self.dtype).dtype

    def solve(self, b: jax.Array, trans=False) -> jax.Array:
        """Solves A x = b (or Aᵀ x = b, Aᴴ x = b; ``trans`` as in :func:`solve`)
        with the kept factor; ``b`` must have n rows. Differentiable with
        respect to ``b`` (forward and reverse)."""
        fn = "LUFactor.solve"
        trans = trans_code(trans, fn, self._complex)
        lead = self.token.shape[:-1]
        b = check_rhs(b, self.n, lead, fn, of="the factor's matrix is")
        dtype = result_dtype(self.dtype, b)
        if self.n == 0:
            return jnp.zeros(b.shape, dtype)
        if is_complex(b) and not self._complex:
            return complex_columns(lambda rhs: self._solve(rhs, trans), b, lead).astype(dtype)
        return self._solve(b, trans).astype(dtype)

    def _solve(self, b, trans: int) -> jax.Array:
        def solve(code, rhs):
            return _ops.solve_factor_op(self.method, code, self.throw)(self.token, rhs)

        return _ops.linear_in_b(lambda rhs: solve(trans, rhs), _transpose_solve(solve, trans),
                                as_f64(b, self._complex))

    def logabsdet(self) -> jax.Array:
        """log |det A| of the kept factor."""
        if self.n == 0:
            return jnp.zeros(self.token.shape[:-1], self._real_dtype)
        out = _ops.logdet_factor_op(self.method, self.throw, self._complex)(self.token)
        return jnp.real(out).astype(self._real_dtype)

    def slogdet(self):
        """``(sign, logabsdet)`` of the kept factor's matrix, as :func:`slogdet`
        gives them. A singular factor cannot be kept, so this fails only for a
        failed ``throw=False`` factor (NaN)."""
        lead = self.token.shape[:-1]
        if self.n == 0:
            return jnp.ones(lead, self.dtype), jnp.zeros(lead, self._real_dtype)
        out = _ops.factor_results_op(_ops.SLOGDET_FACTOR[self.method], 2, self.throw,
                                     self._complex)(self.token)
        return out[..., 0].astype(self.dtype), jnp.real(out[..., 1]).astype(self._real_dtype)

    def rcond(self) -> jax.Array:
        """A cheap reciprocal condition estimate: the smallest over the largest
        magnitude of U's diagonal (KLU's ``klu_rcond``, UMFPACK's
        ``Info[UMFPACK_RCOND]``), in (0, 1]. Near 0 (against 1e-16) warns of a
        nearly singular matrix; it is not a bound on the condition number."""
        lead = self.token.shape[:-1]
        if self.n == 0:
            return jnp.ones(lead, self._real_dtype)
        out = _ops.factor_results_op(_ops.RCOND_FACTOR[self.method], 1, self.throw,
                                     self._complex)(self.token)
        return jnp.real(out[..., 0]).astype(self._real_dtype)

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
    return LUFactor._made(_tokens.tagged(token, method, t.n, is_complex(t.values)), t.n,
                          method, result_dtype(t.values), throw)
