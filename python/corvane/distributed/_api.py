"""What corvane.distributed.cholesky and corvane.distributed.lu share: the
argument checks, the calls in order, and the kept factor."""

from __future__ import annotations

import jax
import jax.numpy as jnp
import numpy as np

from corvane._args import trans_code
from corvane._ffi import is_complex, require_x64
from corvane._sparse import (as_f64, as_triplets, check_rhs, complex_columns, error_text,
                             narrowed_index, result_dtype)
from corvane.distributed import _core


def share(a, fn: str):
    """This process's share as (rows, cols, values) and n.

    What can differ between processes (the lengths of their shares) is left
    to the handler, which refuses it on every process alike; raising here on
    one process only would leave the others waiting in the call. (x64 is
    one setting of the whole program, so refusing it here is alike on all.
    Values real on one process and complex on another make different calls,
    which the back end refuses on every process alike.)"""
    require_x64("corvane.distributed")
    if isinstance(a, tuple) and len(a) == 4:
        rows, cols, values, n = a
        if all(np.ndim(x) == 1 for x in (rows, cols, values)) and \
                not len(rows) == len(cols) == len(values):
            t = as_triplets((rows, rows, np.zeros(len(rows)), n), fn, refuse_here=False)
            return (jnp.asarray(t.rows), narrowed_index(jnp.asarray(cols), t.n),
                    as_f64(values)), t.n
    t = as_triplets(a, fn, refuse_here=False)
    if t.values.ndim != 1:
        raise ValueError(error_text(
            fn, f"values must be 1-D (one per entry), got shape {t.values.shape}; map over a "
                "batch of value sets with jax.vmap"))
    return (jnp.asarray(t.rows), jnp.asarray(t.cols), t.values), t.n


def solve(kind: str, a, b, trans, comm, fn: str):
    (rows, cols, values), n = share(a, fn)
    b = check_rhs(b, n, (), fn)
    complex_values = is_complex(values)
    trans = trans_code(trans, fn, complex_values)
    handle = _core.comm_handle(comm, fn)
    _core.refuse_forward_mode(fn, values, b)
    dtype = result_dtype(values, b)

    def run(rhs):
        x, done = _core.solve(kind, handle, trans, _core.after(), rows, cols, as_f64(values),
                              as_f64(rhs, complex_values))
        _core.record(done)
        return x

    return _real_or_split(run, b, complex_values).astype(dtype)


def _real_or_split(solve, b, complex_values: bool):
    """solve(b); with a real matrix, a complex b as its real and imaginary
    parts in one collective solve with the real matrix."""
    return complex_columns(solve, b, ()) if is_complex(b) and not complex_values else solve(b)


def slogdet(kind: str, a, comm, fn: str):
    (rows, cols, values), n = share(a, fn)
    handle = _core.comm_handle(comm, fn)
    _core.refuse_forward_mode(fn, values)
    out, done = _core.slogdet(kind, handle, n, _core.after(), rows, cols, as_f64(values))
    _core.record(done)
    return out.astype(result_dtype(values))


@jax.tree_util.register_pytree_node_class
class DistributedFactor:
    """A factor kept by MUMPS, spread over the processes of its communicator
    and named by its token (the same on every process). A pytree (the token is
    its leaf), so it can cross ``jit``. Its solves and log-determinant are
    collective, on the communicator it was made on; a factor stays valid until
    64 newer ones have been made on that communicator or its cache is cleared.
    """

    def __init__(self, token, n: int, comm: int, kind: str, dtype=np.float64):
        self.token = token
        self.n = n
        self.comm = comm
        self.kind = kind
        self.dtype = np.dtype(dtype)

    @property
    def _complex(self) -> bool:
        return bool(np.issubdtype(self.dtype, np.complexfloating))

    def solve(self, b: jax.Array, trans=False) -> jax.Array:
        """x = A⁻¹ b (Aᵀ x = b with ``trans``: ``True``, ``1``, ``"T"`` or
        ``"H"``; ``False``, ``0`` or ``"N"`` for A itself; the same for real
        Cholesky). For complex values ``"H"`` is Aᴴ x = b (Aᴴ = A for
        Hermitian Cholesky, whose Aᵀ is conj(A)). Reverse-mode differentiable
        with respect to b."""
        fn = f"distributed.{'cholesky' if self.kind == 'chol' else 'lu'}.Factor.solve"
        b = check_rhs(b, self.n, (), fn, of="the factor's matrix is")
        complex_values = self._complex
        t = trans_code(trans, fn, complex_values)
        if not complex_values:
            # Aᵀ = A for real Cholesky; its spellings are checked all the same.
            t = int(t and self.kind == "lu")
        back, conjugated = _core.transpose_of(self.kind, t, complex_values)
        _core.refuse_forward_mode(fn, b)

        def run(rhs):
            x, done = _core.solve_factor(self.comm, t, -1 - back if conjugated else back,
                                         _core.after(), self.token, as_f64(rhs, complex_values))
            _core.record(done)
            return x

        return _real_or_split(run, b, complex_values).astype(result_dtype(self.dtype, b))

    def slogdet(self) -> jax.Array:
        """(sign of det A, log |det A|), computed when the factor was made;
        complex for complex values (the sign a phase, log |det A| + 0j)."""
        out, done = _core.logdet_factor_op(self.comm, self._complex)(_core.after(), self.token)
        _core.record(done)
        return out.astype(self.dtype)

    def tree_flatten(self):
        return (self.token,), (self.n, self.comm, self.kind, self.dtype)

    @classmethod
    def tree_unflatten(cls, aux, children):
        return cls(children[0], *aux)


def factor(kind: str, a, comm, fn: str) -> DistributedFactor:
    (rows, cols, values), n = share(a, fn)
    handle = _core.comm_handle(comm, fn)
    op = _core.factor_op(kind, handle, n)
    token, done = op(_core.after(), rows, cols, as_f64(jax.lax.stop_gradient(values)))
    _core.record(done)
    return DistributedFactor(token, n, handle, kind, result_dtype(values))
