"""The matrices corvane takes — a BCOO matrix, COO triplets (rows, cols, values,
n) or, outside jit, a SciPy sparse matrix — and the checks every entry point
makes on them and on right-hand sides before any custom call runs.

Values and right-hand sides keep their dtype here (real or complex); the
operations compute in float64 (complex128) and hand results back in the
inputs' dtype (result_dtype).
"""

from __future__ import annotations

import functools
import math
from typing import Any, NamedTuple

import jax
import jax.numpy as jnp
import numpy as np
from jax.custom_batching import custom_vmap
from jax.experimental import sparse as jsparse

import corvane_cpp
from corvane._ffi import call, complex_dtype, f64, is_complex, real_dtype
from corvane._shards import aligned, per_shard


class Triplets(NamedTuple):
    """A square sparse matrix as COO triplets; duplicate entries are summed.

    A pytree whose leaves are ``rows``, ``cols`` and ``values`` and whose
    dimension ``n`` is static metadata (as a BCOO matrix keeps its shape), so
    it can be passed to ``jax.jit`` and mapped over with ``jax.vmap``.
    """

    rows: jax.Array    # integer (nnz,)
    cols: jax.Array    # integer (nnz,)
    values: jax.Array  # real or complex (..., nnz); leading axes are a batch of value sets
    n: int             # static dimension


jax.tree_util.register_pytree_node(
    Triplets, lambda t: ((t.rows, t.cols, t.values), t.n),
    lambda n, leaves: Triplets(*leaves, n))

SparseLike = Any  # BCOO | Triplets | tuple (rows, cols, values, n) | scipy.sparse matrix


def error_text(fn: str, text: str) -> str:
    """Every message of the Python layer names the corvane function called."""
    return f"corvane.{fn}: {text}"


def is_concrete(*arrays) -> bool:
    """Whether none of the arrays is traced (so their contents can be read)."""
    return not any(isinstance(x, jax.core.Tracer) for x in arrays)


def real(x, fn: str, what: str) -> jax.Array:
    """x as a JAX array, refused if complex (for the operations that take
    real systems only) rather than silently made real."""
    x = jnp.asarray(x)
    if jnp.issubdtype(x.dtype, jnp.complexfloating):
        raise TypeError(error_text(fn, f"{what} are complex ({x.dtype}); complex values are "
                                       f"not supported by corvane.{fn}"))
    return x


def as_triplets(a: SparseLike, fn: str, refuse_here: bool = True) -> Triplets:
    """Normalizes a matrix argument to int32 indices, values (real or
    complex) as a JAX array and a static n, with values of nnz entries in
    their last axis (``refuse_here`` as in :func:`int32_indices`)."""
    if isinstance(a, jsparse.BCOO):
        if a.n_batch or a.n_dense:
            raise ValueError(error_text(
                fn, f"corvane takes a plain 2-D BCOO matrix; this one has n_batch={a.n_batch} "
                    f"and n_dense={a.n_dense} (use jax.vmap over a batch instead)"))
        n = _square(a.shape, fn)
        indices = np.asarray(a.indices) if is_concrete(a.indices) else a.indices
        rows, cols = _index_arrays(indices[:, 0], indices[:, 1], fn)
        values = jnp.asarray(a.data)
        # BCOO pads with indices past the end and zero values: fold the padding
        # onto (0, 0), where adding zero changes nothing.
        xp = np if isinstance(rows, np.ndarray) else jnp
        padding = (rows >= n) | (cols >= n)
        if xp is jnp or padding.any():
            rows = xp.where(padding, 0, rows)
            cols = xp.where(padding, 0, cols)
            values = jnp.where(padding, jnp.zeros((), values.dtype), values)
        rows, cols = int32_indices(rows, cols, n, fn, refuse_here)
        return _checked(Triplets(rows, cols, values, n), fn)
    if isinstance(a, tuple) and len(a) == 4:  # Triplets or a plain tuple
        rows, cols, values, n = a
        if isinstance(n, jax.core.Tracer):
            raise TypeError(error_text(
                fn, "the dimension n of COO triplets is traced: a plain tuple passed to "
                    "jax.jit has all four parts traced. Pass corvane.Triplets(rows, cols, "
                    "values, n), whose n is static, or close over the tuple instead of "
                    "passing it as an argument"))
        if not isinstance(n, (int, np.integer)) or isinstance(n, bool):
            raise TypeError(error_text(
                fn, f"the dimension n of COO triplets must be a Python int, got "
                    f"{type(n).__name__}"))
        n = _square((int(n), int(n)), fn)
        rows, cols = int32_indices(rows, cols, n, fn, refuse_here)
        return _checked(Triplets(rows, cols, jnp.asarray(values), n), fn)
    if hasattr(a, "tocoo") and hasattr(a, "shape"):  # SciPy sparse, outside jit
        n = _square(a.shape, fn)
        coo = a.tocoo()
        rows, cols = int32_indices(coo.row, coo.col, n, fn, refuse_here)
        values = jnp.asarray(coo.data)
        return _checked(Triplets(rows, cols, values, n), fn)
    raise TypeError(error_text(
        fn, f"corvane takes a jax.experimental.sparse.BCOO matrix, COO triplets "
            f"(rows, cols, values, n) or a SciPy sparse matrix, not {type(a).__name__}"))


def _square(shape, fn: str) -> int:
    if len(shape) != 2 or shape[0] != shape[1]:
        raise ValueError(error_text(fn, f"corvane needs a square matrix, got shape "
                                        f"{tuple(shape)}"))
    return int(shape[0])


def _index_arrays(rows, cols, fn: str):
    """rows and cols as 1-D integer arrays of one length, in their own dtype."""
    # Concrete indices stay NumPy arrays, so that they stay concrete under jit
    # too (where any JAX operation on them would be traced).
    xp = np if is_concrete(rows, cols) else jnp
    rows, cols = xp.asarray(rows), xp.asarray(cols)
    if rows.ndim != 1 or rows.shape != cols.shape:
        raise ValueError(error_text(
            fn, f"rows and cols must be 1-D index arrays of the same length, got shapes "
                f"{rows.shape} and {cols.shape}"))
    for index in (rows, cols):
        if not jnp.issubdtype(index.dtype, jnp.integer):
            raise TypeError(error_text(fn, f"row and column indices must be integers, got "
                                           f"{index.dtype}"))
    return rows, cols


def int32_indices(rows, cols, n: int, fn: str, refuse_here: bool = True):
    """rows and cols as the int32 indices the handlers take, refused where they
    do not fit rather than cast (an int64 index beyond int32 would wrap onto
    another, valid one).

    Concrete indices (NumPy, SciPy, JAX arrays outside jit) are checked here
    against n, and the first entry out of range is named. Traced indices that
    int32 cannot hold are cast through an element-wise select that makes each
    index outside 0..n-1 a -1, which XLA fuses into the cast (no reduction),
    and the handler refuses as out of range. With ``refuse_here=False`` (the
    collective calls, where raising on one process alone would leave the
    others waiting) concrete indices take the same select.
    """
    rows, cols = _index_arrays(rows, cols, fn)
    if isinstance(rows, np.ndarray) and refuse_here:
        outside = (rows < 0) | (rows >= n) | (cols < 0) | (cols >= n)
        if outside.any():
            k = int(np.argmax(outside))
            raise ValueError(error_text(
                fn, f"index out of range: entry {k} is at row {int(rows[k])}, column "
                    f"{int(cols[k])}, outside the {n} × {n} matrix"))
        return rows.astype(np.int32), cols.astype(np.int32)
    return narrowed_index(rows, n), narrowed_index(cols, n)


def narrowed_index(index, n: int):
    """An integer index array as int32, each index outside 0..n-1 made -1
    where int32 could not hold it, for the handler to refuse as out of range."""
    if np.can_cast(index.dtype, np.int32):
        return index.astype(np.int32)
    xp = np if isinstance(index, np.ndarray) else jnp
    index = index.astype(np.int64)  # unsigned beyond int64 turns negative: refused too
    return xp.where((index >= 0) & (index < n), index, -1).astype(np.int32)


def _checked(t: Triplets, fn: str) -> Triplets:
    nnz = t.rows.shape[0]
    if t.values.ndim < 1 or t.values.shape[-1] != nnz:
        raise ValueError(error_text(
            fn, f"values must have one entry per index (nnz = {nnz}) in their last axis, "
                f"got shape {t.values.shape}"))
    return t


def batch_shape(t: Triplets) -> tuple[int, ...]:
    """The leading batch axes of the values."""
    return t.values.shape[:-1]


def check_rhs(b, n: int, lead: tuple[int, ...], fn: str, of: str = "the matrix is") -> jax.Array:
    """b as an array (real or complex) of shape (*lead, n) or (*lead, n, k)."""
    b = jnp.asarray(b)
    ranks = (len(lead) + 1, len(lead) + 2)
    if b.ndim not in ranks:
        one, many = _shape_text(lead + (n,)), _shape_text(lead + (n, "k"))
        raise ValueError(error_text(fn, f"b must have shape {one} or {many}, got shape "
                                        f"{_shape_text(b.shape)}"))
    if b.shape[:len(lead)] != lead:
        raise ValueError(error_text(
            fn, f"b's leading axes {b.shape[:len(lead)]} must match the batch axes {lead} of "
                f"the values"))
    if b.shape[len(lead)] != n:
        raise ValueError(error_text(fn, f"b has {b.shape[len(lead)]} rows; {of} {n} × {n}"))
    return b


def _shape_text(dims) -> str:
    return "(" + ", ".join(map(str, dims)) + (",)" if len(dims) == 1 else ")")


def result_dtype(*arrays) -> np.dtype:
    """The dtype a result is handed back in: JAX's promotion of the inputs'
    dtypes, JAX's default floating dtype where that is not floating or
    complex (integer input)."""
    dtype = jnp.result_type(*arrays)
    return dtype if jnp.issubdtype(dtype, jnp.inexact) else real_dtype()


def real_result_dtype(*arrays) -> np.dtype:
    """The dtype of a real result (a log-determinant) of complex or real inputs."""
    return np.finfo(result_dtype(*arrays)).dtype


def as_f64(x, complex_values: bool = False) -> jax.Array:
    """x in the dtype the handlers are called with: float64, or with x64 off
    float32 for their float32 twins (which compute in float64); complex x, or
    any x with `complex_values` (a right-hand side of a complex matrix),
    in complex128, or with x64 off complex64."""
    return jnp.asarray(x, complex_dtype() if complex_values or is_complex(x) else real_dtype())


def complex_columns(solve, b: jax.Array, lead: tuple[int, ...]) -> jax.Array:
    """solve(b) for a complex b (shape (*lead, n) or (*lead, n, k)) where the
    matrix is real: its real and imaginary parts go through one real solve as
    two blocks of columns (one factorization, no complex arithmetic), and are
    joined again. Written with jnp.real and jnp.imag around the differentiable
    real solve, so its derivatives follow JAX's complex conventions."""
    parts = (jnp.real(b), jnp.imag(b))
    if b.ndim == len(lead) + 1:
        x = solve(jnp.stack(parts, axis=-1))
        return jax.lax.complex(x[..., 0], x[..., 1])
    k = b.shape[-1]
    x = solve(jnp.concatenate(parts, axis=-1))
    return jax.lax.complex(x[..., :k], x[..., k:])


# How far apart mirrored entries may be, relative to the largest entry, and
# still count as one symmetric matrix (rounding in an assembly).
SYMMETRY_RTOL = 1e-12
# What to do with a matrix that is not symmetric (every message refusing one).
SYMMETRY_ADVICE = corvane_cpp.extended.SYMMETRY_ADVICE


def symmetric_triplets(t: Triplets, fn: str, lower: bool | None = None):
    """The triplets of a symmetric (or Hermitian) matrix as CHOLMOD is to
    read them (its upper triangle), and `flip`. Complex entries read at their
    mirrored positions are conjugated there (`mirrored`).

    `lower` True or False reads that triangle alone (the lower one through
    its transpose) and ignores the other. With `lower` None the pattern says:

    - Entries below the diagonal and none above it: the lower triangle of a
      symmetric matrix, read through its transpose. With concrete indices the
      returned triplets are swapped and `flip` is None; with traced indices
      (under jit) `flip` is a traced boolean saying whether to read them
      swapped (see `oriented` and `upper_indices`), decided in C++ with no
      Python branch.
    - Entries on both sides: the upper triangle is read, and the entries below
      the diagonal must mirror those above. With concrete values that is
      checked here, value by value; else the pattern is checked in C++ (an
      entry below the diagonal needs its mirror above), once per pattern.
    """
    if lower is not None and not isinstance(lower, bool):
        raise TypeError(error_text(fn, f"lower must be None, True or False, got {lower!r}"))
    if lower:
        return mirrored(t), None
    if lower is False:
        return t, None
    if not is_concrete(t.rows, t.cols):
        return t, _triangle_check(fn, t.n)(t.rows, t.cols) == 1
    rows, cols = np.asarray(t.rows), np.asarray(t.cols)
    below, above = bool(np.any(rows > cols)), bool(np.any(rows < cols))
    if below and not above:
        return mirrored(t), None
    if below and above:
        if is_concrete(t.values):
            _check_mirrored(rows, cols, np.asarray(t.values), t.n, fn)
        elif not _mirrored_pattern(rows, cols, t.n):
            # Refused when the program runs, by the handler that checks traced
            # patterns, so that its message stays in one place.
            return t, _triangle_check(fn, t.n)(t.rows, t.cols) == 1
    return t, None


@functools.lru_cache(maxsize=None)
def _triangle_check(fn: str, n: int):
    """(rows, cols) -> which sides of the diagonal hold entries, after the
    pattern check of `symmetric_triplets`; one pattern for a whole batch."""
    @custom_vmap
    def check(rows, cols):
        return call("triangle_check_f64", f64(()), rows, cols, np.zeros(0, real_dtype()), n=n)

    @check.def_vmap
    def rule(axis_size, in_batched, rows, cols):
        raise ValueError(error_text(
            fn, "jax.vmap over the indices is not supported: a batch must share one pattern "
                "(map over the values instead), unless lower=True or lower=False says which "
                "triangle to read"))

    return aligned(check)


def _mirrored_pattern(rows, cols, n: int) -> bool:
    """Whether every entry below the diagonal has its mirror above."""
    keys = rows.astype(np.int64) * n + cols
    below = rows > cols
    return bool(np.isin(cols[below].astype(np.int64) * n + rows[below], keys).all())


def mirror_values(values):
    """The values of entries read at their mirrored positions: a Hermitian
    matrix's entry A[j, i] is conj(A[i, j])."""
    return jnp.conj(values) if is_complex(values) else values


def mirrored(t: Triplets) -> Triplets:
    """The triplets at the transposed positions, standing for the same
    symmetric or Hermitian matrix."""
    return t._replace(rows=t.cols, cols=t.rows, values=mirror_values(t.values))


def oriented(op, flip):
    """op(rows, cols, *rest) on the indices as `flip` says to read them. A
    traced flip picks the order in a conditional, which hands the caller's own
    index buffers to the handler: selecting the indices element by element
    would make two new arrays on every call."""
    if flip is None:
        return op
    return lambda rows, cols, *rest: jax.lax.cond(
        flip, lambda: op(cols, rows, *rest), lambda: op(rows, cols, *rest))


def upper_indices(t: Triplets, flip):
    """The indices as read, as arrays (for the derivatives' matvecs and weights)."""
    if flip is None:
        return t.rows, t.cols
    return jnp.where(flip, t.cols, t.rows), jnp.where(flip, t.rows, t.cols)


def _check_mirrored(rows, cols, values, n: int, fn: str) -> None:
    """Refuses entries below the diagonal that do not mirror those above: the
    same value in a real matrix, the conjugate in a complex (Hermitian) one."""
    hermitian = np.iscomplexobj(values)
    values = values.astype(np.complex128 if hermitian else np.float64)
    keys = rows.astype(np.int64) * n + cols
    unique, slot = np.unique(keys, return_inverse=True)
    flat = values.reshape(-1, values.shape[-1])
    summed = np.zeros((flat.shape[0], unique.size), values.dtype)
    np.add.at(summed, (slice(None), slot.ravel()), flat)  # duplicates summed
    mirror = (unique % n) * n + unique // n
    at = np.minimum(np.searchsorted(unique, mirror), max(unique.size - 1, 0))
    present = unique[at] == mirror
    mirrored = np.where(present, np.conj(summed[:, at]) if hermitian else summed[:, at], 0.0)
    scale = np.max(np.abs(summed), axis=1, initial=0.0, keepdims=True)
    apart = np.abs(summed - mirrored) > SYMMETRY_RTOL * scale
    if np.any(apart):
        item, k = np.argwhere(apart)[0]
        i, j = divmod(int(unique[k]), n)
        batch = (f" (value set {tuple(int(k) for k in np.unravel_index(item, values.shape[:-1]))})"
                 if values.ndim > 1 else "")
        if hermitian:  # mirrored holds the conjugates of the entries across
            raise ValueError(error_text(
                fn, f"the matrix is not Hermitian{batch}: A[{i}, {j}] = "
                    f"{complex(summed[item, k])!r} but A[{j}, {i}] = "
                    f"{complex(np.conj(mirrored[item, k]))!r}, not its conjugate. "
                    f"{SYMMETRY_ADVICE}"))
        raise ValueError(error_text(
            fn, f"the matrix is not symmetric{batch}: A[{i}, {j}] = {float(summed[item, k])!r} but "
                f"A[{j}, {i}] = {float(mirrored[item, k])!r}. {SYMMETRY_ADVICE}"))


def general_matvec(t: Triplets, v: jax.Array) -> jax.Array:
    """A v for the general matrix of the triplets (duplicates summed); values
    with leading batch axes take v with the same leading axes."""
    if t.values.ndim > 1:
        return _over_batch(general_matvec, t, v)
    flat = v.reshape(t.n, math.prod(v.shape[1:]))  # not -1: nnz or n may be 0
    return _zeros_like(flat).at[t.rows].add(t.values[:, None] * flat[t.cols]).reshape(v.shape)


def symmetric_matvec(t: Triplets, v: jax.Array) -> jax.Array:
    """A v for the symmetric (complex: Hermitian) matrix whose upper triangle
    the triplets give (entries below the diagonal are ignored, as CHOLMOD
    ignores them); batch axes as in general_matvec."""
    if t.values.ndim > 1:
        return _over_batch(symmetric_matvec, t, v)
    upper = t.rows <= t.cols
    strict = t.rows < t.cols
    w = jnp.where(upper, t.values, 0.0)[:, None]
    flat = v.reshape(t.n, math.prod(v.shape[1:]))
    out = _zeros_like(flat).at[t.rows].add(w * flat[t.cols])
    return out.at[t.cols].add(jnp.where(strict[:, None], mirror_values(w) * flat[t.rows],
                                        0.0)).reshape(v.shape)


def _zeros_like(flat: jax.Array) -> jax.Array:
    """The zeros the matvecs add their products into. Made from v rather than
    from a shape, so that under jax.vmap they carry v's batch axis and its
    sharding: a scatter into unbatched zeros from a batch sharded over
    devices has no output sharding JAX can infer."""
    return jnp.zeros_like(flat)


def _over_batch(matvec, t: Triplets, v: jax.Array) -> jax.Array:
    """matvec mapped over the leading batch axis of the values and v, on each
    device's shard of it when that axis is sharded (a batched scatter over a
    sharded axis has no sharding JAX can infer)."""
    def run(rows, cols, values, v):
        return jax.vmap(lambda values, v: matvec(Triplets(rows, cols, values, t.n), v))(values, v)

    return per_shard(run, (False, False, True, True), 2, 1, t.rows, t.cols, t.values, v)
