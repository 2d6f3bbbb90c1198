"""The matrices corvane takes: a BCOO matrix, COO triplets (rows, cols, values,
n) or, outside jit, a SciPy sparse matrix, all turned into int32 indices,
float64 values and a static dimension."""

from __future__ import annotations

import math
from typing import Any, NamedTuple

import jax
import jax.numpy as jnp
import numpy as np
from jax.experimental import sparse as jsparse

from corvane._ffi import require_x64


class Triplets(NamedTuple):
    """A square sparse matrix as COO triplets; duplicate entries are summed."""

    rows: jax.Array    # int32 (nnz,)
    cols: jax.Array    # int32 (nnz,)
    values: jax.Array  # float64 (..., nnz); leading axes are a batch of value sets
    n: int             # static dimension


SparseLike = Any  # BCOO | Triplets | tuple (rows, cols, values, n) | scipy.sparse matrix


def as_triplets(a: SparseLike) -> Triplets:
    """Normalizes a matrix argument; raises ValueError/TypeError for what
    corvane cannot take."""
    require_x64()
    if isinstance(a, jsparse.BCOO):
        if a.n_batch or a.n_dense:
            raise ValueError(
                f"corvane takes a plain 2-D BCOO matrix; this one has n_batch={a.n_batch} and "
                f"n_dense={a.n_dense} (use jax.vmap over a batch instead)")
        rows, cols, n = _square(a.shape, a.indices[:, 0], a.indices[:, 1])
        values = jnp.asarray(a.data, jnp.float64)
        # BCOO pads with out-of-range indices and zero values: fold the padding
        # onto (0, 0), where adding zero changes nothing.
        padding = (rows >= n) | (cols >= n)
        rows = jnp.where(padding, 0, rows).astype(jnp.int32)
        cols = jnp.where(padding, 0, cols).astype(jnp.int32)
        values = jnp.where(padding, 0.0, values)
        return Triplets(rows, cols, values, n)
    if isinstance(a, Triplets) or (isinstance(a, tuple) and len(a) == 4):
        rows, cols, values, n = a
        if not isinstance(n, (int, np.integer)):
            raise TypeError("the dimension n of COO triplets must be a Python int (it is static)")
        rows, cols, n = _square((int(n), int(n)), rows, cols)
        return Triplets(rows.astype(jnp.int32), cols.astype(jnp.int32),
                        jnp.asarray(values, jnp.float64), n)
    if hasattr(a, "tocoo") and hasattr(a, "shape"):  # SciPy sparse, outside jit
        coo = a.tocoo()
        rows, cols, n = _square(coo.shape, coo.row, coo.col)
        return Triplets(jnp.asarray(rows, jnp.int32), jnp.asarray(cols, jnp.int32),
                        jnp.asarray(coo.data, jnp.float64), n)
    raise TypeError(
        f"corvane takes a jax.experimental.sparse.BCOO matrix, COO triplets "
        f"(rows, cols, values, n) or a SciPy sparse matrix, not {type(a).__name__}")


def _square(shape, rows, cols):
    if len(shape) != 2 or shape[0] != shape[1]:
        raise ValueError(f"corvane needs a square matrix, got shape {tuple(shape)}")
    rows, cols = jnp.asarray(rows), jnp.asarray(cols)
    if rows.ndim != 1 or rows.shape != cols.shape:
        raise ValueError("rows and cols must be 1-D index arrays of the same length")
    return rows, cols, int(shape[0])


def check_values(t: Triplets) -> None:
    if t.values.shape[-1:] != t.rows.shape:
        raise ValueError(f"values must have {t.rows.shape[0]} entries in their last axis, "
                         f"got shape {t.values.shape}")


def general_matvec(t: Triplets, v: jax.Array) -> jax.Array:
    """A v for the general matrix of the triplets (duplicates summed); values
    with leading batch axes take v with the same leading axes."""
    if t.values.ndim > 1:
        return jax.vmap(lambda values, v: general_matvec(t._replace(values=values), v))(
            t.values, v)
    columns = math.prod(v.shape[1:])  # not -1: nnz or n may be 0
    gathered = t.values[:, None] * v[t.cols].reshape(t.rows.shape[0], columns)
    return jax.ops.segment_sum(gathered, t.rows, num_segments=t.n).reshape(v.shape)


def symmetric_matvec(t: Triplets, v: jax.Array) -> jax.Array:
    """A v for the symmetric matrix whose upper triangle the triplets give
    (entries below the diagonal are ignored, as CHOLMOD ignores them); batch
    axes as in general_matvec."""
    if t.values.ndim > 1:
        return jax.vmap(lambda values, v: symmetric_matvec(t._replace(values=values), v))(
            t.values, v)
    upper = t.rows <= t.cols
    strict = t.rows < t.cols
    w = jnp.where(upper, t.values, 0.0)[:, None]
    flat = v.reshape(t.n, math.prod(v.shape[1:]))
    out = jax.ops.segment_sum(w * flat[t.cols], t.rows, num_segments=t.n)
    out = out + jax.ops.segment_sum(jnp.where(strict[:, None], w * flat[t.rows], 0.0), t.cols,
                                    num_segments=t.n)
    return out.reshape(v.shape)
