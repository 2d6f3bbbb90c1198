"""Sparse Cholesky (CHOLMOD) for symmetric positive definite matrices, and for
Hermitian positive definite ones (complex values).

Which entries are read (``lower``, a keyword of every function here):

- ``lower=None`` (the default) decides from the pattern. A matrix given by
  its upper triangle, by both triangles, or by its lower triangle alone
  (entries below the diagonal and none above it) is read as the symmetric
  matrix it stands for. A matrix with entries on both sides of the diagonal
  must be symmetric (complex: Hermitian, the entries below the diagonal the
  conjugates of those above) or it is refused: where indices and values are concrete
  (SciPy or NumPy input, JAX arrays outside ``jit``) entries below the
  diagonal must mirror those above value by value; under ``jit`` each entry
  below the diagonal must have its mirror in the pattern (checked once per
  pattern).
- ``lower=True`` reads the lower triangle and ignores the entries above the
  diagonal; ``lower=False`` reads the upper triangle and ignores those below
  (as ``jax.scipy.linalg.cho_factor`` reads one triangle). Nothing is
  checked for symmetry then.

Duplicate entries are summed. Symbolic analyses and numeric factors are
cached by pattern and values, so repeated calls with one pattern are cheap.

Gradients with respect to the values are taken entry by entry as the matrix
is read: an entry off the diagonal in the triangle read stands for itself and
its mirror, and an entry that is not read (in the other triangle of a matrix
that has entries in the triangle read) gets zero.

``throw=False`` (``solve``, ``logdet``, ``selinv``, ``factor``): a
factorization that fails (not positive definite, non-finite values) gives NaN
results for that item of a batch instead of raising; invalid input still
raises. With ``throw=True`` a failure names the item of a batch ("value set
3 of 8: ..."), a NaN or infinite value, and the column of the matrix as given
(not of its fill-reducing permutation).
"""

from __future__ import annotations

import functools
from collections.abc import Sequence

import jax
import jax.numpy as jnp
import numpy as np

from corvane import _ops, _tokens
from corvane._ffi import is_complex, real_dtype
from corvane._shards import same_varying
from corvane._sparse import (SparseLike, Triplets, as_f64, as_triplets, batch_shape, check_rhs,
                             complex_columns, error_text, mirror_values, oriented, real,
                             real_result_dtype, result_dtype, symmetric_matvec,
                             symmetric_triplets, upper_indices)

# CHOLMOD's solve modes, for the factorization P A P' = L D L'. corvane keeps
# LL' factors (D = I): "LD" solves with L, "DLt" with L', and "D" is the identity.
MODES = {"A": 0, "LDLt": 1, "LD": 2, "DLt": 3, "L": 4, "Lt": 5, "D": 6, "P": 7, "Pt": 8}
# The mode whose solve is the transpose of each mode's (L and L', P and P').
TRANSPOSED_MODE = {0: 0, 1: 1, 2: 3, 3: 2, 4: 5, 5: 4, 6: 6, 7: 8, 8: 7}
_MODE_NAMES = {code: name for name, code in MODES.items()}


def _mode(mode: str | int, fn: str) -> int:
    if isinstance(mode, str):
        if mode not in MODES:
            raise ValueError(error_text(
                fn, f"unknown solve mode {mode!r}; choose one of {', '.join(MODES)}"))
        return MODES[mode]
    if isinstance(mode, bool) or not isinstance(mode, (int, np.integer)) or \
            not 0 <= int(mode) <= 8:
        raise ValueError(error_text(fn, f"solve mode {mode!r} is outside 0..8"))
    return int(mode)


def _matrix(a: SparseLike, fn: str, lower: bool | None):
    """The triplets and how to orient them (`symmetric_triplets`). Complex
    values read through their mirrors are conjugated, so a traced orientation
    is applied here, to indices and values alike."""
    t, flip = symmetric_triplets(as_triplets(a, fn), fn, lower)
    if flip is not None and is_complex(t.values):
        return _read(t, flip), None
    return t, flip


def _read(t: Triplets, flip) -> Triplets:
    """The triplets as CHOLMOD reads them, the indices as arrays."""
    rows, cols = upper_indices(t, flip)
    values = t.values if flip is None else jnp.where(flip, mirror_values(t.values), t.values)
    return t._replace(rows=rows, cols=cols, values=values)


def _transposed(op, complex_values: bool):
    """The transpose of a linear solve of a Hermitian system's operator M, from
    the solve op_h with Mᴴ: Mᵀ = conj(Mᴴ) (JAX transposes without conjugating)."""
    if not complex_values:
        return op
    return lambda rhs: jnp.conj(op(jnp.conj(rhs)))


def solve(a: SparseLike, b: jax.Array, mode: str | int = "A", *, throw: bool = True,
          lower: bool | None = None) -> jax.Array:
    """Solves with the Cholesky factor of the SPD matrix ``a``.

    Args:
      a: the matrix (BCOO, COO triplets ``(rows, cols, values, n)`` or
        :class:`corvane.Triplets`, or, outside jit, a SciPy sparse matrix): its
        upper triangle, both triangles or its lower triangle (see the module
        docstring). Values may carry leading batch axes.
      b: right-hand side(s) of shape ``(n,)`` or ``(n, k)`` (after the same
        leading batch axes as the values, if any).
      mode: ``"A"`` (x = A⁻¹b, the default) or one of CHOLMOD's other modes
        ``"LDLt", "LD", "DLt", "L", "Lt", "D", "P", "Pt"`` (or 0..8), for the
        factor P A Pᵀ = L Lᵀ: ``"LD"`` equals ``"L"``, ``"DLt"`` equals
        ``"Lt"`` and ``"D"`` is the identity.
      throw: False gives NaN for a value set whose factorization fails,
        instead of raising.
      lower: which triangle to read (see the module docstring): None decides
        from the pattern, True reads the lower triangle alone and False the
        upper one, ignoring the other.

    Returns:
      x with the shape of ``b``, in the dtype of the values and ``b``
      (computed in float64 or complex128). Differentiable (forward and
      reverse, to any order) with respect to the values and ``b`` in mode
      ``"A"``; other modes are not differentiable. A complex ``b`` with real
      values is solved as its real and imaginary parts with the real factor.
    """
    fn = "cholesky.solve"
    t, flip = _matrix(a, fn, lower)
    b = check_rhs(b, t.n, batch_shape(t), fn)
    m = _mode(mode, fn)
    dtype = result_dtype(t.values, b)
    if is_complex(b) and not is_complex(t.values):
        return complex_columns(lambda rhs: _solve(t, flip, rhs, m, throw, fn), b,
                               batch_shape(t)).astype(dtype)
    return _solve(t, flip, b, m, throw, fn).astype(dtype)


def _solve(t: Triplets, flip, b, m: int, throw: bool, fn: str) -> jax.Array:
    complex_values = is_complex(t.values)
    # One set of varying manual axes for everything the solve closes over:
    # lax.custom_linear_solve aligns its operands itself, after tracing.
    rows, cols, values, b = same_varying(t.rows, t.cols, as_f64(t.values),
                                         as_f64(b, complex_values))
    t = t._replace(rows=rows, cols=cols, values=values)
    op = _ops.solve_op("cholmod", m, throw)
    if m != 0:
        op = _ops.without_derivative(op, error_text(
            fn, f"mode {_MODE_NAMES[m]!r} is not differentiable (only mode 'A' is)"))
        return oriented(op, flip)(t.rows, t.cols, t.values, b)

    def solve(rhs):
        return oriented(op, flip)(t.rows, t.cols, t.values, rhs)

    # A Hermitian A is not symmetric: its transpose is conj(A).
    transpose_solve = _transposed(solve, True) if complex_values else None
    return jax.lax.custom_linear_solve(
        lambda v: symmetric_matvec(_read(t, flip), v), b, solve=lambda _, rhs: solve(rhs),
        transpose_solve=transpose_solve and (lambda _, rhs: transpose_solve(rhs)),
        symmetric=not complex_values)


def _selinv(n: int, throw: bool, what: str):
    return _ops.without_derivative(_ops.selinv_op(n, throw), what)


@functools.partial(jax.custom_jvp, nondiff_argnums=(4, 5))
def _logdet(rows, cols, values, flip, n, throw):
    # Complex rows give log det A + 0j (A Hermitian: its determinant is real).
    return jnp.real(oriented(_ops.logdet_op("cholmod", n, throw), flip)(rows, cols, values))


@_logdet.defjvp
def _logdet_jvp(n, throw, primals, tangents):
    rows, cols, values, flip = primals
    dvalues = tangents[2]
    # d log det A = tr(A⁻¹ dA) = tr(Z dA): each upper entry counts once on the
    # diagonal and twice off it; entries below the diagonal are not part of A.
    # With complex values, an entry a at (i, j) above the diagonal puts da at
    # (i, j) and conj(da) at (j, i), and Z is Hermitian, so it adds
    # Z[j, i] da + Z[i, j] conj(da) = 2 Re(conj(Z[i, j]) da); on the diagonal
    # Z[i, i] is real and the log-determinant of the Hermitian matrix is
    # the real part, Re(Z[i, i] da).
    upper_rows, upper_cols = upper_indices(Triplets(rows, cols, values, n), flip)
    weight = jnp.where(upper_rows < upper_cols, 2.0, jnp.where(upper_rows == upper_cols, 1.0, 0.0))
    selinv = _selinv(n, throw, error_text(
        "cholesky.logdet", "second derivatives are not available (the gradient is the "
                           "selected inverse, which has no derivative)"))
    inverse = oriented(selinv, flip)(rows, cols, values)
    if is_complex(values):  # flip is None: `_matrix` oriented the triplets
        tangent = jnp.sum(weight * jnp.real(jnp.conj(inverse) * dvalues), axis=-1)
    else:
        tangent = jnp.sum(weight * inverse * dvalues, axis=-1)
    return _logdet(rows, cols, values, flip, n, throw), tangent


def logdet(a: SparseLike, *, throw: bool = True, lower: bool | None = None) -> jax.Array:
    """log det A of the SPD (or Hermitian PD) matrix ``a`` (one value per
    leading batch item), real for complex values too.

    Differentiable with respect to the values (first derivatives): the
    gradient is A⁻¹ at the entries read, doubled off the diagonal, from the
    selected inverse. ``throw=False`` gives NaN for a value set whose
    factorization fails.
    """
    fn = "cholesky.logdet"
    t, flip = _matrix(a, fn, lower)
    return _logdet(t.rows, t.cols, as_f64(t.values), flip, t.n, throw).astype(
        real_result_dtype(t.values))


def selinv(a: SparseLike, *, throw: bool = True, lower: bool | None = None) -> jax.Array:
    """The entries of A⁻¹ at every entry of ``a``, in their order (not only the
    diagonal): one value per entry, with the values' batch axes.

    An entry below the diagonal gets the value of A⁻¹ at its position too
    (A⁻¹ is symmetric, or Hermitian for complex values). Not differentiable.
    ``throw=False`` gives NaN for a value set whose factorization fails.
    """
    fn = "cholesky.selinv"
    given = as_triplets(a, fn)
    t, flip = _matrix(given, fn, lower)
    op = _selinv(t.n, throw, error_text(fn, "the selected inverse is not differentiable"))
    inverse = oriented(op, flip)(t.rows, t.cols, as_f64(t.values))
    if is_complex(inverse):
        # Read at its mirror, an entry's A⁻¹ is the conjugate of the mirror's.
        inverse = jnp.where(upper_indices(t, flip)[0] == given.rows, inverse,
                            jnp.conj(inverse))
    return inverse.astype(result_dtype(t.values))


@jax.tree_util.register_pytree_node_class
class CholeskyFactor:
    """A Cholesky factor kept by corvane, named by its token.

    A pytree (the token is its leaf; the dimension, dtype and ``throw`` are
    static), so it can cross ``jit`` and ``vmap``. A token stays valid until
    ``corvane.set_token_cache_size()`` newer tokens have been made or the
    caches are cleared. It is local to the process and device that made it:
    used anywhere else it raises. Under sharding, make factors inside the
    sharded computation that solves with them, so each shard keeps its own.
    """

    def __init__(self, token: jax.Array, n: int, dtype=None, throw: bool = True):
        # A concrete token of KLU or UMFPACK, of the other field (a complex
        # ``dtype`` names a complex factor), or of another n, is refused
        # (corvane._tokens).
        dtype = real_dtype() if dtype is None else np.dtype(dtype)
        _tokens.check(token, "cholmod", n, "CholeskyFactor", is_complex(dtype))
        self._set(token, n, dtype, throw)

    def _set(self, token, n, dtype, throw):
        self.token = token
        self.n = n
        self.dtype = real_dtype() if dtype is None else np.dtype(dtype)
        self.throw = throw

    @classmethod
    def _made(cls, token, n, dtype, throw) -> "CholeskyFactor":
        """A factor around a token that needs no check (one corvane made for
        it, or one already checked)."""
        self = cls.__new__(cls)
        self._set(token, n, dtype, throw)
        return self

    def solve(self, b: jax.Array, mode: str | int = "A") -> jax.Array:
        """Solves with the kept factor (see :func:`solve` for ``mode``).

        Linear in ``b`` and differentiable with respect to it (forward and
        reverse), in every mode.
        """
        fn = "CholeskyFactor.solve"
        lead = self.token.shape[:-1]
        b = check_rhs(b, self.n, lead, fn, of="the factor's matrix is")
        m = _mode(mode, fn)
        dtype = result_dtype(self.dtype, b)
        complex_values = is_complex(self.dtype)
        if is_complex(b) and not complex_values:
            return complex_columns(lambda rhs: self._solve(rhs, m, False), b, lead).astype(dtype)
        return self._solve(b, m, complex_values).astype(dtype)

    def _solve(self, b, m: int, complex_values: bool) -> jax.Array:
        forward = _ops.solve_factor_op("cholmod", m, self.throw)
        backward = _ops.solve_factor_op("cholmod", TRANSPOSED_MODE[m], self.throw)
        return _ops.linear_in_b(
            lambda rhs: forward(self.token, rhs),
            _transposed(lambda rhs: backward(self.token, rhs), complex_values),
            as_f64(b, complex_values))

    def logdet(self) -> jax.Array:
        """log det A, computed when the factor was made (real for a Hermitian A)."""
        out = _ops.logdet_factor_op("cholmod", self.throw, is_complex(self.dtype))(self.token)
        return jnp.real(out).astype(np.finfo(self.dtype).dtype)

    def tree_flatten(self):
        return (self.token,), (self.n, self.dtype, self.throw)

    @classmethod
    def tree_unflatten(cls, aux, children):
        return cls._made(children[0], *aux)


def factor(a: SparseLike, *, throw: bool = True, lower: bool | None = None) -> CholeskyFactor:
    """Factors ``a`` once for many later solves and log-determinants.

    ``throw=False``: a failed factorization gives a factor whose solves and
    log-determinant are NaN. The factor is not differentiable with respect to
    the values (its solves are, with respect to ``b``).
    """
    fn = "cholesky.factor"
    t, flip = _matrix(a, fn, lower)
    op = _ops.without_derivative(_ops.factor_op("cholmod", t.n, throw), error_text(
        fn, "a kept factor is not differentiable with respect to the matrix's values; "
            "differentiate corvane.cholesky.solve or corvane.cholesky.logdet instead"))
    token = oriented(op, flip)(t.rows, t.cols, as_f64(t.values))
    return CholeskyFactor._made(_tokens.tagged(token, "cholmod", t.n, is_complex(t.values)), t.n,
                                result_dtype(t.values), throw)


def updown_solve(a: SparseLike, c: jax.Array, b: jax.Array, downdate: bool = False,
                 mode: str | int = "A", *, lower: bool | None = None
                 ) -> tuple[jax.Array, jax.Array]:
    """Solves with A + C Cᵀ (or A − C Cᵀ with ``downdate=True``) from A's cached
    factor, without refactorizing; returns ``(x, logdet)`` of the modified matrix.

    ``c`` has shape ``(n, k)``. Batches run one item at a time. Not differentiable.
    """
    fn = "cholesky.updown_solve"
    t, flip = _matrix(a, fn, lower)
    real(t.values, fn, "the matrix's values")
    m = _mode(mode, fn)
    c = real(c, fn, "c's values")
    b = real(check_rhs(b, t.n, batch_shape(t), fn), fn, "b's values")
    dtype = result_dtype(t.values, c, b)
    run = _ops.without_derivative(_ops.updown_op(m, bool(downdate)), error_text(
        fn, "the update/downdate solve is not differentiable"))
    x, ld = oriented(run, flip)(t.rows, t.cols, as_f64(t.values), as_f64(c), as_f64(b))
    return x.astype(dtype), ld.astype(dtype)


def solve_chains(a: SparseLike, rhs: Sequence[jax.Array], chains: Sequence[Sequence[str | int]],
                 with_logdet: bool = False, *, lower: bool | None = None):
    """Factors ``a`` once and pushes each right-hand side through its own chain
    of solve modes, applied in order (``("P", "LDLt", "Pt")`` is A⁻¹).

    Returns the list of results, and the log-determinant last when
    ``with_logdet``. Batches run one item at a time. Not differentiable.
    """
    fn = "cholesky.solve_chains"
    t, flip = _matrix(a, fn, lower)
    real(t.values, fn, "the matrix's values")
    if len(rhs) != len(chains):
        raise ValueError(error_text(fn, "solve_chains needs one chain of modes per right-hand "
                                        "side"))
    modes = [_mode(m, fn) for chain in chains for m in chain]
    lens = [len(chain) for chain in chains]
    rhs = [real(check_rhs(r, t.n, batch_shape(t), fn), fn, "b's values") for r in rhs]
    dtype = result_dtype(t.values, *rhs)
    run = _ops.without_derivative(_ops.chains_op(tuple(modes), tuple(lens), bool(with_logdet), t.n),
                                  error_text(fn, "chained solves are not differentiable"))
    out = oriented(run, flip)(t.rows, t.cols, as_f64(t.values), *map(as_f64, rhs))
    return [r.astype(dtype) for r in out]
