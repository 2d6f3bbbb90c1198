"""Sparse Cholesky (CHOLMOD) for symmetric positive definite matrices.

Only the upper triangle of the matrix's entries is read: an entry below the
diagonal is ignored (give both triangles or the upper one), and duplicate
entries are summed. Symbolic analyses and numeric factors are cached by
pattern and values, so repeated calls with one pattern are cheap.
"""

from __future__ import annotations

import functools
from collections.abc import Sequence

import jax
import jax.numpy as jnp
from jax.custom_batching import sequential_vmap

from corvane import _ops
from corvane._ffi import call, f64
from corvane._sparse import SparseLike, as_triplets, check_values, symmetric_matvec

# CHOLMOD's solve modes, for the factorization P A P' = L D L' (D = I for the
# LL' factors corvane keeps).
MODES = {"A": 0, "LDLt": 1, "LD": 2, "DLt": 3, "L": 4, "Lt": 5, "D": 6, "P": 7, "Pt": 8}


def _mode(mode: str | int) -> int:
    if isinstance(mode, str):
        if mode not in MODES:
            raise ValueError(f"unknown solve mode {mode!r}; choose one of {', '.join(MODES)}")
        return MODES[mode]
    if not 0 <= int(mode) <= 8:
        raise ValueError(f"solve mode {mode} is outside 0..8")
    return int(mode)


def _not_differentiable(what: str):
    """A function of (values, b) whose derivative raises a clear error."""
    def wrap(fn):
        fn = jax.custom_jvp(fn)

        @fn.defjvp
        def _jvp(primals, tangents):
            raise NotImplementedError(f"corvane: {what} is not differentiable")

        return fn
    return wrap


def solve(a: SparseLike, b: jax.Array, mode: str | int = "A") -> jax.Array:
    """Solves with the Cholesky factor of the SPD matrix ``a``.

    Args:
      a: the matrix (BCOO, COO triplets ``(rows, cols, values, n)`` or, outside
        jit, a SciPy sparse matrix). Values may carry leading batch axes.
      b: right-hand side(s) of shape ``(n,)`` or ``(n, k)`` (with the same
        leading batch axes as the values, if any).
      mode: ``"A"`` (x = A⁻¹b, the default) or one of CHOLMOD's other modes
        ``"LDLt", "LD", "DLt", "L", "Lt", "D", "P", "Pt"`` (or 0..8).

    Returns:
      x with the shape of ``b``. Differentiable (forward and reverse) with
      respect to the values and ``b`` in mode ``"A"``.
    """
    t = as_triplets(a)
    check_values(t)
    b = jnp.asarray(b, jnp.float64)
    m = _mode(mode)
    op = _ops.solve_op("cholmod", m)
    if m != 0:
        return _not_differentiable(f"cholesky.solve in mode {mode!r}")(
            lambda v, rhs: op(t.rows, t.cols, v, rhs))(t.values, b)
    return jax.lax.custom_linear_solve(
        lambda v: symmetric_matvec(t, v), b,
        solve=lambda _, rhs: op(t.rows, t.cols, t.values, rhs), symmetric=True)


@functools.partial(jax.custom_jvp, nondiff_argnums=(3,))
def _logdet(rows, cols, values, n):
    return _ops.logdet_op("cholmod", n)(rows, cols, values)


@_logdet.defjvp
def _logdet_jvp(n, primals, tangents):
    rows, cols, values = primals
    dvalues = tangents[2]
    # d log det A = tr(A⁻¹ dA): each upper entry counts once on the diagonal
    # and twice off it; entries below the diagonal are not part of A.
    weight = jnp.where(rows < cols, 2.0, jnp.where(rows == cols, 1.0, 0.0))
    inverse = _ops.selinv_op(n)(rows, cols, values)
    return _logdet(rows, cols, values, n), jnp.sum(weight * inverse * dvalues, axis=-1)


def logdet(a: SparseLike) -> jax.Array:
    """log det A of the SPD matrix ``a`` (one value per leading batch item).

    Differentiable with respect to the values: the gradient is A⁻¹ at the
    entries (doubled off the diagonal, zero below it), from ``selinv``.
    """
    t = as_triplets(a)
    check_values(t)
    return _logdet(t.rows, t.cols, t.values, t.n)


def selinv(a: SparseLike) -> jax.Array:
    """The entries of A⁻¹ at the positions of ``a``'s entries, in their order.

    An entry below the diagonal gets the value of A⁻¹ at its position too
    (A⁻¹ is symmetric). Not differentiable.
    """
    t = as_triplets(a)
    check_values(t)
    return _ops.selinv_op(t.n)(t.rows, t.cols, t.values)


@jax.tree_util.register_pytree_node_class
class CholeskyFactor:
    """A Cholesky factor kept by corvane, named by its token.

    A pytree (the token is its leaf), so it can cross ``jit`` and ``vmap``. A
    token stays valid until ``corvane_cpp.set_token_cache_size()`` newer
    tokens have been made or the caches are cleared.
    """

    def __init__(self, token: jax.Array, n: int):
        self.token = token
        self.n = n

    def solve(self, b: jax.Array, mode: str | int = "A") -> jax.Array:
        """Solves with the kept factor (see :func:`solve` for ``mode``)."""
        b = jnp.asarray(b, jnp.float64)
        return _ops.solve_factor_op("cholmod", _mode(mode))(self.token, b)

    def logdet(self) -> jax.Array:
        """log det A, computed when the factor was made."""
        return _ops.logdet_factor_op("cholmod")(self.token)

    def tree_flatten(self):
        return (self.token,), self.n

    @classmethod
    def tree_unflatten(cls, n, children):
        return cls(children[0], n)


def factor(a: SparseLike) -> CholeskyFactor:
    """Factors ``a`` once for many later solves and log-determinants."""
    t = as_triplets(a)
    check_values(t)
    return CholeskyFactor(_ops.factor_op("cholmod", t.n)(t.rows, t.cols, t.values), t.n)


def updown_solve(a: SparseLike, c: jax.Array, b: jax.Array, downdate: bool = False,
                 mode: str | int = "A") -> tuple[jax.Array, jax.Array]:
    """Solves with A + C Cᵀ (or A − C Cᵀ with ``downdate=True``) from A's cached
    factor, without refactorizing; returns ``(x, logdet)`` of the modified matrix.

    ``c`` has shape ``(n, k)``. Batches run one item at a time. Not differentiable.
    """
    t = as_triplets(a)
    check_values(t)
    m = _mode(mode)

    @sequential_vmap
    def run(values, c, b):
        return call("updown_solve_f64", [f64(b.shape), f64(())], t.rows, t.cols, values, c, b,
                    mode=m, downdate=int(bool(downdate)))

    x, ld = run(t.values, jnp.asarray(c, jnp.float64), jnp.asarray(b, jnp.float64))
    return x, ld


def solve_chains(a: SparseLike, rhs: Sequence[jax.Array], chains: Sequence[Sequence[str | int]],
                 with_logdet: bool = False):
    """Factors ``a`` once and pushes each right-hand side through its own chain
    of solve modes, applied in order (``("P", "LDLt", "Pt")`` is A⁻¹).

    Returns the list of results, and the log-determinant last when
    ``with_logdet``. Batches run one item at a time. Not differentiable.
    """
    t = as_triplets(a)
    check_values(t)
    if len(rhs) != len(chains):
        raise ValueError("solve_chains needs one chain of modes per right-hand side")
    modes = [_mode(m) for chain in chains for m in chain]
    lens = [len(chain) for chain in chains]
    rhs = [jnp.asarray(r, jnp.float64) for r in rhs]

    @sequential_vmap
    def run(values, *blocks):
        results = [f64(r.shape) for r in blocks] + ([f64(())] if with_logdet else [])
        return tuple(call("factor_solve_f64", results, t.rows, t.cols, values, *blocks,
                          mode_chain=modes, chain_lens=lens, want_logdet=int(with_logdet),
                          n=t.n))

    return list(run(t.values, *rhs))
