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

A batch whose leading axis is sharded over devices runs on each device's own
shard (`_shards.per_shard`), and every operation first brings its arguments
to one set of varying manual axes (`_shards.aligned`), for ``jax.shard_map``.

Every operation takes ``throw``: False selects each handler's reporting twin
(``try_<handler>``), which answers a failed factorization with NaN results
for that item instead of an error.

Complex values (or right-hand sides of a kept complex factor) call the
handlers' complex twins (`_ffi.call`), whose results are all complex.
"""

from __future__ import annotations

import functools
import math

import jax
import jax.numpy as jnp
from jax.custom_batching import custom_vmap, sequential_vmap

from corvane._ffi import call, f64, is_complex, token_words, tokens
from corvane._shards import aligned, per_shard

# Handlers with a twin whose failures explain themselves (the batch item, a
# NaN or infinite value, the caller's column), which the calls that raise use.
EXPLAINED = frozenset({
    "solve_f64", "solve_batched_f64", "logdet_f64", "logdet_batched_f64", "selinv_f64",
    "selinv_blocked_f64", "factor_f64", "lu_solve_batched_f64", "lu_logdet_batched_f64", "lu_slogdet_f64",
    "umf_solve_batched_f64", "umf_logdet_batched_f64", "umf_slogdet_f64"})


def handler(name: str, throw: bool) -> str:
    """The handler to call: its twin that explains failures where there is
    one, or, with throw=False, its twin that reports a failed factorization
    as NaN."""
    if not throw:
        return "try_" + name
    return "explained_" + name if name in EXPLAINED else name


# The explained twins of the batched handlers take one more operand, the
# numbering of their items in the whole batch (int32 first, total), so that a
# batch split over devices names a failing item by its place in the whole.
NUMBERED = frozenset("explained_" + name for name in (
    "solve_batched_f64", "logdet_batched_f64", "lu_solve_batched_f64", "lu_logdet_batched_f64",
    "lu_slogdet_f64", "umf_solve_batched_f64", "umf_logdet_batched_f64", "umf_slogdet_f64"))


def numbered(name: str) -> bool:
    """Whether handler `name` takes the numbering of its items."""
    return name in NUMBERED


# Handler names per back end: (plain, batched) for each operation.
SOLVE = {"cholmod": ("solve_f64", "solve_batched_f64", "mode"),
         "klu": ("lu_solve_f64", "lu_solve_batched_f64", "trans"),
         "umfpack": ("umf_solve_f64", "umf_solve_batched_f64", "trans")}
# The selected inversion: the block recurrence over the factor's supernodes
# (the scalar recurrence of selinv_f64 for simplicial factors). Complex
# values take the scalar recurrence, the one with complex twins.
SELINV = "selinv_blocked_f64"
SELINV_COMPLEX = "selinv_f64"
LOGDET = {"cholmod": "logdet_f64", "klu": "lu_logdet_f64", "umfpack": "umf_logdet_f64"}
SLOGDET = {"klu": "lu_slogdet_f64", "umfpack": "umf_slogdet_f64"}
FACTOR = {"cholmod": "factor_f64", "klu": "lu_factor_f64", "umfpack": "umf_factor_f64"}
SOLVE_FACTOR = {"cholmod": ("solve_factor_f64", "solve_factor_batched_f64", "mode"),
                "klu": ("lu_solve_factor_f64", "lu_solve_factor_batched_f64", "trans"),
                "umfpack": ("umf_solve_factor_f64", "umf_solve_factor_batched_f64", "trans")}
# Kept LU factors' (sign, log |det|) and reciprocal condition estimate: one
# handler each, always taking tokens (B, W).
SLOGDET_FACTOR = {"klu": "lu_slogdet_factor_f64", "umfpack": "umf_slogdet_factor_f64"}
RCOND_FACTOR = {"klu": "lu_rcond_factor_f64", "umfpack": "umf_rcond_factor_f64"}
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
def solve_op(backend: str, op: int, throw: bool = True):
    """x = solve(rows, cols, values, b): values (*V, nnz), b (*V, n[, k])."""
    plain, batched, attr = SOLVE[backend]
    plain, batched = handler(plain, throw), handler(batched, throw)

    def batch(rows, cols, values, b, *numbering):
        lead = values.shape[:-1]
        flat_b = b.reshape((math.prod(lead),) + b.shape[len(lead):])
        x = call(batched, f64(flat_b.shape), rows, cols, _flat(values), flat_b, *numbering,
                 **{attr: op})
        return x.reshape(b.shape)

    @custom_vmap
    def solve(rows, cols, values, b):
        if values.ndim == 1:
            return call(plain, f64(b.shape), rows, cols, values, b, **{attr: op})
        return per_shard(batch, (False, False, True, True), 2, 1, rows, cols, values, b,
                         numbered=numbered(batched))

    @solve.def_vmap
    def rule(axis_size, in_batched, rows, cols, values, b):
        rows_b, cols_b, values_b, b_b = in_batched
        if rows_b or cols_b:
            return sequential(solve, in_batched, rows, cols, values, b), True
        if values_b:
            if not b_b:
                b = jnp.broadcast_to(b, (axis_size,) + b.shape)
            return solve(rows, cols, values, b), True
        return per_shard(lambda rows, cols, values, b: fold_columns(
            lambda block: solve(rows, cols, values, block), b, values.shape[:-1]),
            (False, False, False, True), 3, b.ndim - 1, rows, cols, values, b), True

    return aligned(solve)


@functools.lru_cache(maxsize=None)
def logdet_op(backend: str, n: int, throw: bool = True):
    """log |det A| for values (*V, nnz): an array of shape V."""

    batched = handler(LOGDET[backend].replace("_f64", "_batched_f64"), throw)

    def batch(rows, cols, values, *numbering):
        flat = _flat(values)
        out = call(batched, f64(flat.shape[:1]), rows, cols, flat, *numbering, n=n)
        return out.reshape(values.shape[:-1])

    @custom_vmap
    def logdet(rows, cols, values):
        if values.ndim == 1:
            return call(handler(LOGDET[backend], throw), f64(()), rows, cols, values, n=n)
        return per_shard(batch, (False, False, True), 2, 1, rows, cols, values,
                         numbered=numbered(batched))

    @logdet.def_vmap
    def rule(axis_size, in_batched, rows, cols, values):
        if in_batched[0] or in_batched[1]:
            return sequential(logdet, in_batched, rows, cols, values), True
        return logdet(rows, cols, values), True

    return aligned(logdet)


@functools.lru_cache(maxsize=None)
def selinv_op(n: int, throw: bool = True):
    """(A^-1) at every entry, for values (*V, nnz); there is no batched handler."""

    @custom_vmap
    def selinv(rows, cols, values):
        if values.ndim == 1:
            name = SELINV_COMPLEX if is_complex(values) else SELINV
            return call(handler(name, throw), f64(values.shape), rows, cols, values, n=n)
        return per_shard(lambda rows, cols, values: jax.lax.map(
            lambda v: selinv(rows, cols, v), _flat(values)).reshape(values.shape),
            (False, False, True), 2, 1, rows, cols, values)

    @selinv.def_vmap
    def rule(axis_size, in_batched, rows, cols, values):
        if in_batched[0] or in_batched[1]:
            return sequential(selinv, in_batched, rows, cols, values), True
        return selinv(rows, cols, values), True

    return aligned(selinv)


@functools.lru_cache(maxsize=None)
def factor_op(backend: str, n: int, throw: bool = True):
    """Tokens (*V, W) of kept factors for values (*V, nnz) (W words, see
    `_ffi.token_words`); with throw=False a failed factorization gives the
    token (0, 1), which the reporting kept-factor handlers answer with NaN."""

    @custom_vmap
    def factor(rows, cols, values):
        if values.ndim == 1:
            return call(handler(FACTOR[backend], throw), tokens(()), rows, cols, values, n=n)
        return per_shard(lambda rows, cols, values: jax.lax.map(
            lambda v: factor(rows, cols, v), _flat(values)).reshape(values.shape[:-1] + (token_words(),)),
            (False, False, True), 2, 1, rows, cols, values)

    @factor.def_vmap
    def rule(axis_size, in_batched, rows, cols, values):
        if in_batched[0] or in_batched[1]:
            return sequential(factor, in_batched, rows, cols, values), True
        return factor(rows, cols, values), True

    return aligned(factor)


@functools.lru_cache(maxsize=None)
def solve_factor_op(backend: str, op: int, throw: bool = True):
    """x for tokens (*T, W) and b (*T, n[, k])."""
    plain, batched, attr = SOLVE_FACTOR[backend]
    plain, batched = handler(plain, throw), handler(batched, throw)

    def batch(token, b):
        lead = token.shape[:-1]
        flat_b = b.reshape((math.prod(lead),) + b.shape[len(lead):])
        x = call(batched, f64(flat_b.shape), token.reshape(-1, token.shape[-1]), flat_b, **{attr: op})
        return x.reshape(b.shape)

    @custom_vmap
    def solve(token, b):
        if token.ndim == 1:
            return call(plain, f64(b.shape), token, b, **{attr: op})
        return per_shard(batch, (True, True), 0, 1, token, b)

    @solve.def_vmap
    def rule(axis_size, in_batched, token, b):
        token_b, b_b = in_batched
        if token_b:
            if not b_b:
                b = jnp.broadcast_to(b, (axis_size,) + b.shape)
            return solve(token, b), True
        return per_shard(lambda token, b: fold_columns(
            lambda block: solve(token, block), b, token.shape[:-1]),
            (False, True), 1, b.ndim - 1, token, b), True

    return aligned(solve)


@functools.lru_cache(maxsize=None)
def logdet_factor_op(backend: str, throw: bool = True, complex_values: bool = False):
    """log |det| of the kept factors behind tokens (*T, W) (complex ones'
    as complex numbers, see `_ffi.call`)."""
    plain, batched = (handler(name, throw) for name in LOGDET_FACTOR[backend])

    @custom_vmap
    def logdet(token):
        if token.ndim == 1:
            return call(plain, f64(()), token, complex_values=complex_values)
        return per_shard(lambda token: call(batched, f64((math.prod(token.shape[:-1]),)),
                                            token.reshape(-1, token.shape[-1]),
                                            complex_values=complex_values
                                            ).reshape(token.shape[:-1]),
                         (True,), 0, 1, token)

    @logdet.def_vmap
    def rule(axis_size, in_batched, token):
        return logdet(token), True

    return aligned(logdet)


@functools.lru_cache(maxsize=None)
def factor_results_op(name: str, width: int, throw: bool = True, complex_values: bool = False):
    """`width` results of each kept factor behind tokens (*T, W), from a handler
    taking tokens (B, W): an array of shape T + (width,) (complex for complex
    factors)."""
    name = handler(name, throw)

    def run(token):
        flat = token.reshape(-1, token.shape[-1])
        out = call(name, f64((flat.shape[0], width)), flat, complex_values=complex_values)
        return out.reshape(token.shape[:-1] + (width,))

    @custom_vmap
    def results(token):
        if token.ndim == 1:
            return run(token)
        return per_shard(run, (True,), 0, 1, token)

    @results.def_vmap
    def rule(axis_size, in_batched, token):
        return results(token), True

    return aligned(results)


@functools.lru_cache(maxsize=None)
def slogdet_op(backend: str, n: int, throw: bool = True):
    """(sign, log |det A|) of an LU back end for values (*V, nnz): two arrays of
    shape V. The handler always takes a batch (B, nnz) and gives (B, 2)."""
    name = handler(SLOGDET[backend], throw)

    def run(rows, cols, values, *numbering):
        flat = _flat(values) if values.ndim > 1 else values[None]
        out = call(name, f64((flat.shape[0], 2)), rows, cols, flat, *numbering, n=n)
        out = out.reshape(values.shape[:-1] + (2,))
        return out[..., 0], out[..., 1]

    @custom_vmap
    def slogdet(rows, cols, values):
        return per_shard(run, (False, False, True), 2, 1, rows, cols, values,
                         numbered=numbered(name))

    @slogdet.def_vmap
    def rule(axis_size, in_batched, rows, cols, values):
        if in_batched[0] or in_batched[1]:
            return sequential(slogdet, in_batched, rows, cols, values), (True, True)
        return slogdet(rows, cols, values), (True, True)

    return aligned(slogdet)


@functools.lru_cache(maxsize=None)
def updown_op(mode: int, downdate: bool):
    """(x, logdet) with A ± C C' for values (*V, nnz); batches run one at a time."""

    @sequential_vmap
    def run(rows, cols, values, c, b):
        return tuple(call("updown_solve_f64", [f64(b.shape), f64(())], rows, cols, values, c, b,
                          mode=mode, downdate=int(downdate)))

    return aligned(run)


@functools.lru_cache(maxsize=None)
def chains_op(modes: tuple, lens: tuple, with_logdet: bool, n: int):
    """Each right-hand side through its chain of modes, and the log-determinant
    when asked; batches run one at a time."""

    @sequential_vmap
    def run(rows, cols, values, *blocks):
        results = [f64(r.shape) for r in blocks] + ([f64(())] if with_logdet else [])
        return tuple(call("factor_solve_f64", results, rows, cols, values, *blocks,
                          mode_chain=list(modes), chain_lens=list(lens),
                          want_logdet=int(with_logdet), n=n))

    return aligned(run)


@functools.lru_cache(maxsize=None)
def without_derivative(op, what: str):
    """op, whose derivatives raise NotImplementedError saying `what` (in
    place of JAX's message naming an internal custom-call target)."""
    wrapped = jax.custom_jvp(op)

    @wrapped.defjvp
    def _jvp(primals, tangents):
        raise NotImplementedError(what)

    return wrapped


def linear_in_b(solve, transpose_solve, b):
    """solve(b) for a linear map of b alone (a kept factor's solve), with its
    derivatives: the tangent of x is solve(db) and the transpose is
    transpose_solve. The matrix behind the factor is not at hand, so the
    matvec is a placeholder; it is never evaluated, since nothing it would
    close over has a tangent."""
    return jax.lax.custom_linear_solve(
        lambda v: v, b, solve=lambda _, rhs: solve(rhs),
        transpose_solve=lambda _, rhs: transpose_solve(rhs))
