"""The handlers as JAX functions with their batching rules.

Each operation here takes values with any number of leading batch axes (and
right-hand sides with the same leading axes) and maps them onto the plain or
the batched handler. Under jax.vmap (jax.custom_batching.custom_vmap rules):

- a batch over the values, with or without the right-hand sides, becomes one
  call of the batched handler;
- a batch over the right-hand sides alone becomes extra columns of one solve,
  so it factorizes once and wide batches run on the panel threads;
- a batch over the indices (other patterns), or an operation without a batched
  handler, runs as a sequential loop.
"""

from __future__ import annotations

import functools
import math

import jax
import jax.numpy as jnp
from jax.custom_batching import custom_vmap

from corvane._ffi import call, f64, s64

# Handler names per back end: (plain, batched) for each operation.
SOLVE = {"cholmod": ("solve_f64", "solve_batched_f64", "mode"),
         "klu": ("lu_solve_f64", "lu_solve_batched_f64", "trans"),
         "umfpack": ("umf_solve_f64", "umf_solve_batched_f64", "trans")}
LOGDET = {"cholmod": "logdet_f64", "klu": "lu_logdet_f64", "umfpack": "umf_logdet_f64"}
FACTOR = {"cholmod": "factor_f64", "klu": "lu_factor_f64", "umfpack": "umf_factor_f64"}
SOLVE_FACTOR = {"cholmod": ("solve_factor_f64", "solve_factor_batched_f64", "mode"),
                "klu": ("lu_solve_factor_f64", "lu_solve_factor_batched_f64", "trans"),
                "umfpack": ("umf_solve_factor_f64", "umf_solve_factor_batched_f64", "trans")}
LOGDET_FACTOR = {"cholmod": ("logdet_factor_f64", "logdet_factor_batched_f64"),
                 "klu": ("lu_logdet_factor_f64", "lu_logdet_factor_batched_f64"),
                 "umfpack": ("umf_logdet_factor_f64", "umf_logdet_factor_batched_f64")}


def sequential(fn, in_batched, *args):
    """fn over the batch axis of the batched arguments, one item at a time."""
    batched = [a for a, flag in zip(args, in_batched) if flag]

    def one(items):
        it = iter(items)
        return fn(*[next(it) if flag else a for a, flag in zip(args, in_batched)])

    return jax.lax.map(one, batched)


def fold_columns(fn, b, lead):
    """fn on a block whose batch axis 0 is folded into extra columns: b has
    shape (B, *lead, n) or (B, *lead, n, k) and fn takes (*lead, n, B*k)."""
    vector = b.ndim - 1 - len(lead) == 1
    block = b[..., None] if vector else b          # (B, *lead, n, k)
    moved = jnp.moveaxis(block, 0, -2)             # (*lead, n, B, k)
    x = fn(moved.reshape(moved.shape[:-2] + (moved.shape[-2] * moved.shape[-1],)))
    x = jnp.moveaxis(x.reshape(moved.shape), -2, 0)
    return x[..., 0] if vector else x


# Shapes are spelled out rather than inferred with -1, which JAX cannot do for
# arrays with a zero-length axis (n = 0, no entries, an empty batch).
def _flat(values):
    return values.reshape((math.prod(values.shape[:-1]), values.shape[-1]))


@functools.lru_cache(maxsize=None)
def solve_op(backend: str, op: int):
    """x = solve(rows, cols, values, b): values (*V, nnz), b (*V, n[, k])."""
    plain, batched, attr = SOLVE[backend]

    @custom_vmap
    def solve(rows, cols, values, b):
        if values.ndim == 1:
            return call(plain, f64(b.shape), rows, cols, values, b, **{attr: op})
        lead = values.shape[:-1]
        flat_b = b.reshape((math.prod(lead),) + b.shape[len(lead):])
        x = call(batched, f64(flat_b.shape), rows, cols, _flat(values), flat_b, **{attr: op})
        return x.reshape(b.shape)

    @solve.def_vmap
    def rule(axis_size, in_batched, rows, cols, values, b):
        rows_b, cols_b, values_b, b_b = in_batched
        if rows_b or cols_b:
            return sequential(solve, in_batched, rows, cols, values, b), True
        if values_b:
            if not b_b:
                b = jnp.broadcast_to(b, (axis_size,) + b.shape)
            return solve(rows, cols, values, b), True
        return fold_columns(lambda block: solve(rows, cols, values, block), b,
                            values.shape[:-1]), True

    return solve


@functools.lru_cache(maxsize=None)
def logdet_op(backend: str, n: int):
    """log |det A| for values (*V, nnz): an array of shape V."""

    @custom_vmap
    def logdet(rows, cols, values):
        if values.ndim == 1:
            return call(LOGDET[backend], f64(()), rows, cols, values, n=n)
        flat = _flat(values)
        if backend == "cholmod":
            # The chained-solve handler with no right-hand sides is CHOLMOD's
            # batched log-determinant.
            (out,) = call("factor_solve_batched_f64", [f64(flat.shape[:1])], rows, cols, flat,
                          mode_chain=[], chain_lens=[], want_logdet=1, n=n)
        else:
            out = call(LOGDET[backend].replace("_f64", "_batched_f64"), f64(flat.shape[:1]), rows,
                       cols, flat, n=n)
        return out.reshape(values.shape[:-1])

    @logdet.def_vmap
    def rule(axis_size, in_batched, rows, cols, values):
        if in_batched[0] or in_batched[1]:
            return sequential(logdet, in_batched, rows, cols, values), True
        return logdet(rows, cols, values), True

    return logdet


@functools.lru_cache(maxsize=None)
def selinv_op(n: int):
    """(A^-1) at every entry, for values (*V, nnz); there is no batched handler."""

    @custom_vmap
    def selinv(rows, cols, values):
        if values.ndim == 1:
            return call("selinv_f64", f64(values.shape), rows, cols, values, n=n)
        out = jax.lax.map(lambda v: selinv(rows, cols, v), _flat(values))
        return out.reshape(values.shape)

    @selinv.def_vmap
    def rule(axis_size, in_batched, rows, cols, values):
        if in_batched[0] or in_batched[1]:
            return sequential(selinv, in_batched, rows, cols, values), True
        return selinv(rows, cols, values), True

    return selinv


@functools.lru_cache(maxsize=None)
def factor_op(backend: str, n: int):
    """Tokens (*V, 2) of kept factors for values (*V, nnz)."""

    @custom_vmap
    def factor(rows, cols, values):
        if values.ndim == 1:
            return call(FACTOR[backend], s64((2,)), rows, cols, values, n=n)
        out = jax.lax.map(lambda v: factor(rows, cols, v), _flat(values))
        return out.reshape(values.shape[:-1] + (2,))

    @factor.def_vmap
    def rule(axis_size, in_batched, rows, cols, values):
        if in_batched[0] or in_batched[1]:
            return sequential(factor, in_batched, rows, cols, values), True
        return factor(rows, cols, values), True

    return factor


@functools.lru_cache(maxsize=None)
def solve_factor_op(backend: str, op: int):
    """x for tokens (*T, 2) and b (*T, n[, k])."""
    plain, batched, attr = SOLVE_FACTOR[backend]

    @custom_vmap
    def solve(token, b):
        if token.ndim == 1:
            return call(plain, f64(b.shape), token, b, **{attr: op})
        lead = token.shape[:-1]
        flat_b = b.reshape((math.prod(lead),) + b.shape[len(lead):])
        x = call(batched, f64(flat_b.shape), token.reshape(-1, 2), flat_b, **{attr: op})
        return x.reshape(b.shape)

    @solve.def_vmap
    def rule(axis_size, in_batched, token, b):
        token_b, b_b = in_batched
        if token_b:
            if not b_b:
                b = jnp.broadcast_to(b, (axis_size,) + b.shape)
            return solve(token, b), True
        return fold_columns(lambda block: solve(token, block), b, token.shape[:-1]), True

    return solve


@functools.lru_cache(maxsize=None)
def logdet_factor_op(backend: str):
    """log |det| of the kept factors behind tokens (*T, 2)."""
    plain, batched = LOGDET_FACTOR[backend]

    @custom_vmap
    def logdet(token):
        if token.ndim == 1:
            return call(plain, f64(()), token)
        flat = token.reshape(-1, 2)
        return call(batched, f64(flat.shape[:1]), flat).reshape(token.shape[:-1])

    @logdet.def_vmap
    def rule(axis_size, in_batched, token):
        return logdet(token), True

    return logdet
