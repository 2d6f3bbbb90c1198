"""The distributed handlers as JAX functions: MPI set-up, the communicator,
the order of collective calls, batching and gradients.

Every function here is collective: every process of the communicator calls
it, in the same order, with its own share of the matrix's entries."""

from __future__ import annotations

import ctypes
import functools
import os
import weakref

import jax
import jax.numpy as jnp
import numpy as np
from jax._src import core as _jax_core
from jax.custom_batching import custom_vmap

import corvane
from corvane._config import DISTRIBUTED_HOWTO, mumps_plugin_path
from corvane._ffi import is_complex, row

PLUGIN = mumps_plugin_path()
if not os.path.exists(PLUGIN):
    raise ImportError(f"corvane.distributed: this corvane was built without the distributed back "
                      f"end (no {PLUGIN}); to get it, {DISTRIBUTED_HOWTO}")
try:
    import mpi4py
except ImportError as e:
    raise ImportError(f"corvane.distributed needs mpi4py, which is not installed; "
                      f"{DISTRIBUTED_HOWTO}") from e

# The handlers run on XLA's threads: MPI must allow calls from any thread.
# (This sets the level only if MPI is not initialised yet; it is checked below.)
mpi4py.rc.thread_level = "multiple"
from mpi4py import MPI  # noqa: E402

from corvane._ops import fold_columns, sequential  # noqa: E402
from corvane._sparse import error_text  # noqa: E402

def _load_plugin():
    """The plugin, loaded as the handlers load it (one library, one state), and
    checked to run on the same MPI library as mpi4py."""
    lib = ctypes.CDLL(PLUGIN, mode=os.RTLD_NOW | os.RTLD_GLOBAL)
    lib.corvane_mumps_analysis_count.restype = ctypes.c_int64
    lib.corvane_mumps_factorization_count.restype = ctypes.c_int64
    lib.corvane_mumps_clear.argtypes = [ctypes.c_int64, ctypes.c_char_p, ctypes.c_int]
    lib.corvane_mumps_set_timeout.argtypes = [ctypes.c_double]
    lib.corvane_mumps_stats.argtypes = [ctypes.POINTER(ctypes.c_double)]
    text = ctypes.create_string_buffer(8192)
    lib.corvane_mumps_library_version(text, len(text))
    theirs = text.value.decode(errors="replace").strip("\x00 \n")
    ours = MPI.Get_library_version().strip("\x00 \n")
    if theirs != ours:
        raise ImportError(
            "corvane.distributed: mpi4py and MUMPS run on different MPI libraries (mpi4py: "
            f"{ours.splitlines()[0]!r}; MUMPS: {theirs.splitlines()[0]!r}); rebuild mpi4py from "
            "source against the MPI that MUMPS links (scripts/setup.sh does)")
    if MPI.Query_thread() < MPI.THREAD_MULTIPLE:
        raise ImportError(
            "corvane.distributed: MPI was initialised without MPI_THREAD_MULTIPLE, which the "
            "handlers need (they run on XLA's threads); import corvane.distributed before "
            "initialising MPI, or set mpi4py.rc.thread_level = 'multiple'")
    return lib


plugin = _load_plugin()


def comm_handle(comm, fn: str) -> int:
    """The Fortran handle of an mpi4py intracommunicator (default COMM_WORLD)."""
    comm = MPI.COMM_WORLD if comm is None else comm
    if not isinstance(comm, MPI.Intracomm) or comm == MPI.COMM_NULL:
        raise TypeError(error_text(fn, f"comm must be an mpi4py intracommunicator, not "
                                       f"{type(comm).__name__}"))
    return int(comm.py2f())


# --- Order of collective calls ----------------------------------------------
#
# XLA runs operations that do not depend on each other in any order, or at
# once, and may order them differently on processes whose programs differ
# only in their local shapes. Two collective calls so ordered deadlock. Each
# distributed handler therefore takes a scalar `after` and gives a scalar
# `done`: the Python layer passes the `done` of the distributed call made
# before it in the same program as the next one's `after`, a data dependency
# XLA keeps; the calls are also marked as having a side effect, so that XLA
# neither merges nor drops them. (Dependencies through the arguments would not
# be enough: XLA may replace an empty array, such as the share of a process
# with no entries, by a constant that depends on nothing.)

_previous = None
# The traces the previous call was traced in (weak references), to tell a
# link that ended with its program from one that ended inside a program
# still being traced.
_previous_stack: tuple = ()

_UNFOLLOWED = (
    "corvane.distributed: cannot follow the order of distributed calls through this version "
    "of JAX ({}); without it, calls could run in different orders on different processes and "
    "wait for each other for ever. Use a version of JAX this corvane supports")


def _trace_stack():
    """The traces enclosing the current one, outermost first."""
    try:
        return _jax_core.unsafe_get_trace_stack(_jax_core.trace_ctx.trace)
    except (AttributeError, TypeError) as e:
        raise RuntimeError(_UNFOLLOWED.format(e)) from e


def _in_scope(value, stack) -> bool:
    """Whether `value` may be used where the next call is being traced: a
    concrete array, or a tracer of a live trace that encloses the current one."""
    if not isinstance(value, jax.core.Tracer):
        return True
    try:
        trace = value._trace
        return trace.is_valid() and any(t is trace for t in stack)
    except (AttributeError, TypeError) as e:
        raise RuntimeError(_UNFOLLOWED.format(e)) from e


def _usable(value, stack):
    """`value`, or the value inside it when its trace has ended: the primal of
    a differentiation tracer (a backward pass is traced after its forward
    one), the array behind a batching tracer (`after` sums what it waits
    for, so a batch of `done`s serves as well as one); None when there is
    none."""
    while value is not None and not _in_scope(value, stack):
        if hasattr(value, "primal"):
            value = value.primal
        elif hasattr(value, "batch_dim"):
            value = value.val
        else:
            return None
    return value


def _link(stack):
    """The previous call's `done` as this call can wait for it, or None when
    its program has been dispatched already (programs run in dispatch order).
    A `done` traced inside a body (lax.scan, cond, while_loop, a nested jit,
    a checkpoint) that ended while the program around it is still being traced
    cannot be waited for here: refused, as the calls could run in different
    orders on different processes."""
    if _previous is None:
        return None
    done = _usable(_previous, stack)
    if done is not None:
        return done
    eval_trace = stack[0]
    for ref in _previous_stack:
        trace = ref()
        if trace is not None and trace is not eval_trace and any(t is trace for t in stack):
            raise RuntimeError(
                "corvane.distributed: a distributed call cannot follow one made inside a "
                "lax.scan, lax.cond or lax.while_loop body (or a nested jit or checkpoint) in "
                "the same traced function: nothing orders the two on every process. Make the "
                "distributed calls outside such bodies, or return from the traced function "
                "after the body's call")
    return None


def after(*also):
    """The `after` of the next call: it waits for the previous distributed
    call of this program and for the `done` values in `also`."""
    waits = [x for x in (_link(_trace_stack()),) if x is not None] + list(also)
    total = jnp.zeros((), jnp.float64)
    for w in waits:
        total = total + jnp.sum(w)
    return total


def settle():
    """Waits for every distributed call already dispatched (JAX runs them
    asynchronously), so that a change of the back end's state made now comes
    after them on every process, not before them on some. A failure of one of
    them is left to its own results to report."""
    try:
        jax.effects_barrier()
    except jax.errors.JaxRuntimeError:
        pass


def record(done):
    """Marks `done` as that of the latest distributed call."""
    global _previous, _previous_stack
    _previous = done
    _previous_stack = tuple(weakref.ref(t) for t in _trace_stack())


def refuse_forward_mode(fn: str, *args):
    """Raises when an argument carries a tangent of forward-mode
    differentiation (jax.jvp, jax.jacfwd): the calls have reverse rules
    only, and JAX's own error would name neither corvane nor the remedy."""
    from jax.interpreters import ad

    for x in args:
        while isinstance(x, jax.core.Tracer):
            if isinstance(x, ad.JVPTracer) and not isinstance(x.tangent, ad.Zero):
                raise TypeError(error_text(
                    fn, "forward-mode differentiation (jax.jvp, jax.jacfwd) is not available; "
                        "differentiate in reverse mode (jax.grad, jax.vjp, jax.jacrev)"))
            x = getattr(x, "primal", getattr(x, "val", None))


def ffi_call(handler: str, results, *args, **attrs):
    attrs = {k: np.int64(v) for k, v in attrs.items()}
    return jax.ffi.ffi_call(corvane.target_name(handler), results, has_side_effect=True)(
        *args, **attrs)


def f64(shape):
    return jax.ShapeDtypeStruct(tuple(shape), np.float64)


def like(x, shape=None):
    """A result of x's dtype (float64 or complex128) and `shape` (x's own by default)."""
    return jax.ShapeDtypeStruct(tuple(x.shape if shape is None else shape), x.dtype)


def transpose_of(kind: str, trans: int, complex_values: bool) -> tuple[int, bool]:
    """How to solve with the (unconjugated) transpose of the operator `trans`
    names, as (trans, conjugated): conjugated means conj(solve(conj(b))),
    with conj(M)⁻¹ = conj(M⁻¹ conj(·)). A and Aᵀ swap; (Aᴴ)ᵀ = conj(A). A
    real symmetric matrix is its own transpose; a Hermitian one's is conj(A)
    (trans 1 in the back end) and Aᴴ = A."""
    if not complex_values:
        return (1 - trans, False) if kind == "lu" else (0, False)
    if kind == "lu":
        return (0, True) if trans == 2 else (1 - trans, False)
    return (0, False) if trans == 1 else (1, False)


DONE = jax.ShapeDtypeStruct((), np.float64)


# --- The operations, with their batching rules -------------------------------
#
# Each takes `after` first and gives its results, then `done`. A batch over b
# alone becomes extra columns of one solve; any other batch runs its items
# one after another (each a collective call, in one order).

def _unbatched(after, batched):
    return jnp.sum(after) if batched else after


def _columns(solve_block, b):
    """(x, done) of one solve whose batch over b alone is folded into extra
    columns; solve_block takes the (n, k) block and gives (x, done)."""
    dones = []

    def columns(block):
        x, done = solve_block(block)
        dones.append(done)
        return x

    x = fold_columns(columns, b, ())
    return x, dones[0]


@functools.lru_cache(maxsize=None)
def solve_op(kind: str, comm: int, trans: int):
    @custom_vmap
    def solve(after, rows, cols, values, b):
        return ffi_call(row(f"dist_{kind}_solve_f64", is_complex(values)), (like(b), DONE), after,
                        rows, cols, values, b, comm=comm, trans=trans)

    @solve.def_vmap
    def rule(axis_size, in_batched, after, rows, cols, values, b):
        after = _unbatched(after, in_batched[0])
        if any(in_batched[1:4]):
            x, done = sequential(solve, (False,) + tuple(in_batched[1:]), after, rows, cols,
                                 values, b)
            return (x, done), (True, True)
        return _columns(lambda block: solve(after, rows, cols, values, block), b), (True, False)

    return solve


@functools.lru_cache(maxsize=None)
def logdet_op(kind: str, comm: int, n: int, inverse: bool):
    """(sign, log |det A|, 1 if entries below the diagonal are unread) and
    A⁻ᵀ at the entries (zeros without `inverse`), then `done`."""

    @custom_vmap
    def logdet(after, rows, cols, values):
        return ffi_call(row(f"dist_{kind}_logdet_f64", is_complex(values)),
                        (like(values, (3,)), like(values), DONE), after, rows, cols, values,
                        comm=comm, inverse=int(inverse), n=n)

    @logdet.def_vmap
    def rule(axis_size, in_batched, after, rows, cols, values):
        out = sequential(logdet, (False,) + tuple(in_batched[1:]),
                         _unbatched(after, in_batched[0]), rows, cols, values)
        return out, (True, True, True)

    return logdet


@functools.lru_cache(maxsize=None)
def factor_op(kind: str, comm: int, n: int):
    @custom_vmap
    def factor(after, rows, cols, values):
        return ffi_call(row(f"dist_{kind}_factor_f64", is_complex(values)),
                        (jax.ShapeDtypeStruct((2,), np.int64), DONE), after, rows, cols, values,
                        comm=comm, n=n)

    @factor.def_vmap
    def rule(axis_size, in_batched, after, rows, cols, values):
        out = sequential(factor, (False,) + tuple(in_batched[1:]),
                         _unbatched(after, in_batched[0]), rows, cols, values)
        return out, (True, True)

    return factor


@functools.lru_cache(maxsize=None)
def solve_factor_op(comm: int, trans: int):
    @custom_vmap
    def solve(after, token, b):
        return ffi_call(row("dist_solve_factor_f64", is_complex(b)), (like(b), DONE), after, token,
                        b, comm=comm, trans=trans)

    @solve.def_vmap
    def rule(axis_size, in_batched, after, token, b):
        after = _unbatched(after, in_batched[0])
        if in_batched[1]:
            out = sequential(solve, (False,) + tuple(in_batched[1:]), after, token, b)
            return out, (True, True)
        return _columns(lambda block: solve(after, token, block), b), (True, False)

    return solve


@functools.lru_cache(maxsize=None)
def logdet_factor_op(comm: int, complex_values: bool = False):
    dtype = np.complex128 if complex_values else np.float64

    @custom_vmap
    def logdet(after, token):
        return ffi_call(row("dist_logdet_factor_f64", complex_values),
                        (jax.ShapeDtypeStruct((2,), dtype), DONE), after, token, comm=comm)

    @logdet.def_vmap
    def rule(axis_size, in_batched, after, token):
        out = sequential(logdet, (False,) + tuple(in_batched[1:]),
                         _unbatched(after, in_batched[0]), token)
        return out, (True, True)

    return logdet


# --- Gradients ---------------------------------------------------------------
#
# Reverse mode only: each process's gradient is local to its own entries
# (the solve's adjoint is one more collective solve, the log-determinant's
# the entries of A⁻ᵀ at each process's entries), so nothing is summed
# across processes.

@functools.partial(jax.custom_vjp, nondiff_argnums=(0, 1, 2))
def solve(kind, comm, trans, order, rows, cols, values, b):
    """(x, done)."""
    return solve_op(kind, comm, trans)(order, rows, cols, values, b)


def _solve_fwd(kind, comm, trans, order, rows, cols, values, b):
    x, done = solve(kind, comm, trans, order, rows, cols, values, b)
    return (x, done), (rows, cols, values, x, done)


def _solve_bwd(kind, comm, trans, residuals, cotangents):
    rows, cols, values, x, done = residuals
    x_bar = cotangents[0]
    if is_complex(values):
        return _complex_solve_bwd(kind, comm, trans, rows, cols, values, x, done, x_bar)
    # After its own forward call, and after the distributed call before it.
    b_bar, done = solve_op(kind, comm, 1 - trans)(after(done), rows, cols, values, x_bar)
    record(done)
    n = x.shape[0]
    xs, bs = x.reshape((n, -1)), b_bar.reshape((n, -1))
    if kind == "lu":
        # A x = b: dA = -b̄ xᵀ; Aᵀ x = b: dA = -x b̄ᵀ.
        left, right = (bs, xs) if trans == 0 else (xs, bs)
        values_bar = -jnp.sum(left[rows] * right[cols], axis=-1)
    else:
        # An entry read off the diagonal stands for itself and its mirror;
        # which entries are read is the back end's decision over all
        # processes, which its log-determinant call reports (a cache hit here).
        out, _, done = logdet_op(kind, comm, n, False)(after(), rows, cols, values)
        record(done)
        read = jnp.where(out[2] > 0, rows <= cols, True)
        both = jnp.sum(bs[rows] * xs[cols] + bs[cols] * xs[rows], axis=-1)
        values_bar = -jnp.where(read, jnp.where(rows == cols, 0.5, 1.0), 0.0) * both
    return None, None, None, values_bar.astype(values.dtype), b_bar


def _complex_solve_bwd(kind, comm, trans, rows, cols, values, x, done, x_bar):
    """The solve's reverse rule for complex values, by JAX's conventions (no
    conjugation of cotangents): b̄ = op(A)⁻ᵀ x̄, and the entries' cotangents
    from dop(A) = -b̄ xᵀ."""
    back, conjugated = transpose_of(kind, trans, True)
    rhs = jnp.conj(x_bar) if conjugated else x_bar
    b_bar, done = solve_op(kind, comm, back)(after(done), rows, cols, values, rhs)
    record(done)
    if conjugated:
        b_bar = jnp.conj(b_bar)
    n = x.shape[0]
    xs, bs = x.reshape((n, -1)), b_bar.reshape((n, -1))
    if kind == "lu":
        # A: dA = -b̄ xᵀ; Aᵀ: dA = -x b̄ᵀ; Aᴴ = conj(Aᵀ): dA = -conj(x b̄ᵀ).
        left, right = (bs, xs) if trans == 0 else (xs, bs)
        values_bar = -jnp.sum(left[rows] * right[cols], axis=-1)
        if trans == 2:
            values_bar = jnp.conj(values_bar)
        return None, None, None, values_bar, b_bar
    # A Hermitian entry v read at (i, j) is v there and conj(v) at (j, i):
    # its cotangent is Ā[i, j] + conj(Ā[j, i]) off the diagonal, Ā[i, i] on it.
    out, _, done = logdet_op(kind, comm, n, False)(after(), rows, cols, values)
    record(done)
    read = jnp.where(jnp.real(out[2]) > 0, rows <= cols, True)
    mirror = jnp.where(rows == cols, 0.0, jnp.conj(jnp.sum(bs[cols] * xs[rows], axis=-1)))
    values_bar = -jnp.where(read, jnp.sum(bs[rows] * xs[cols], axis=-1) + mirror, 0.0)
    return None, None, None, values_bar, b_bar


solve.defvjp(_solve_fwd, _solve_bwd)


@functools.partial(jax.custom_vjp, nondiff_argnums=(0, 1, 2))
def solve_factor(comm, trans, back, order, token, b):
    """(x, done) of a kept factor's solve; `back` is the `trans` of its
    transpose (the same for Cholesky)."""
    return solve_factor_op(comm, trans)(order, token, b)


def _solve_factor_fwd(comm, trans, back, order, token, b):
    x, done = solve_factor(comm, trans, back, order, token, b)
    return (x, done), (token, done)


def _solve_factor_bwd(comm, trans, back, residuals, cotangents):
    token, done = residuals
    # Chained like every call, at the time the backward pass is traced: a
    # transpose traced with the forward call would wait for nothing later.
    # A negative `back` is conj(solve(conj(·))) with trans -1 - back.
    rhs = jnp.conj(cotangents[0]) if back < 0 else cotangents[0]
    b_bar, done = solve_factor_op(comm, back if back >= 0 else -1 - back)(after(done), token, rhs)
    record(done)
    return None, None, jnp.conj(b_bar) if back < 0 else b_bar


solve_factor.defvjp(_solve_factor_fwd, _solve_factor_bwd)


@functools.partial(jax.custom_vjp, nondiff_argnums=(0, 1, 2))
def slogdet(kind, comm, n, order, rows, cols, values):
    """((sign, log |det A|), done)."""
    out, _, done = logdet_op(kind, comm, n, False)(order, rows, cols, values)
    return out[:2], done


def _slogdet_fwd(kind, comm, n, order, rows, cols, values):
    out, done = slogdet(kind, comm, n, order, rows, cols, values)
    return (out, done), (rows, cols, values, done)


def _slogdet_bwd(kind, comm, n, residuals, cotangents):
    rows, cols, values, done = residuals
    out, inverse, done = logdet_op(kind, comm, n, True)(after(done), rows, cols, values)
    record(done)
    # The back end answers 0 for Cholesky entries it does not read.
    weight = 1.0 if kind == "lu" else jnp.where(rows == cols, 1.0, 2.0)
    if not is_complex(values):
        return None, None, None, (cotangents[0][1] * weight * inverse).astype(values.dtype)

    # Complex values: the transpose of the derivative, taken by JAX so that
    # its conventions hold. d log det A = tr(A⁻¹ dA) = Σ A⁻ᵀ ⊙ dA =: t;
    # d log |det A| = Re t, d sign = sign · i Im t. A Hermitian entry off the
    # diagonal adds A⁻ᵀ[i, j] dv + A⁻ᵀ[j, i] conj(dv) = 2 Re(A⁻ᵀ[i, j] dv),
    # and its determinant's sign is 1.
    sign = out[0]

    def derivative(dvalues):
        if kind == "lu":
            t = jnp.sum(inverse * dvalues)
            return jnp.stack([sign * 1j * jnp.imag(t), jnp.real(t) + 0j])
        t = jnp.sum(weight * jnp.real(inverse * dvalues))
        return jnp.stack([jnp.zeros((), values.dtype), t + 0j])

    _, transpose = jax.vjp(derivative, jnp.zeros_like(values))
    return None, None, None, transpose(cotangents[0].astype(values.dtype))[0]


slogdet.defvjp(_slogdet_fwd, _slogdet_bwd)
