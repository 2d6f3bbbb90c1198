"""Inputs that once gave a wrong number, a hang or a misleading error, through
the public API (eager and under jit) and the handlers: each case must raise
its error (the type and the words that matter) or give the right answer.

A case is (name, run, expected): `run` takes no argument; `expected` is an
(exception type, words) pair, or a callable giving the reference result that
`run`'s result must match."""

from __future__ import annotations

from typing import Any, Callable, NamedTuple

import numpy as np
import pytest

pytestmark = pytest.mark.usefixtures("fresh_caches")


class Case(NamedTuple):
    name: str
    run: Callable[[], Any]
    expected: Any
    rtol: float = 1e-10


def _check(case: Case) -> None:
    if isinstance(case.expected, tuple):
        error, words = case.expected
        with pytest.raises(error) as info:
            np.asarray(case.run())
        for word in (words,) if isinstance(words, str) else words:
            assert word in str(info.value), f"{word!r} not in {str(info.value)!r}"
    else:
        got = case.run()
        want = case.expected()
        for g, w in zip(*(x if isinstance(x, tuple) else (x,) for x in (got, want))):
            np.testing.assert_allclose(np.asarray(g), np.asarray(w), rtol=case.rtol, atol=0)


# --- indices ------------------------------------------------------------------
INDICES: list[Case] = []

# --- triangles ----------------------------------------------------------------
TRIANGLES: list[Case] = []

# --- direct handler calls -----------------------------------------------------
HANDLERS: list[Case] = []

# --- LU accuracy --------------------------------------------------------------
LU_ACCURACY: list[Case] = []

# --- messages -----------------------------------------------------------------
MESSAGES: list[Case] = []

# --- distributed (single process) ---------------------------------------------
def _cd():
    """corvane.distributed, imported on first use (it starts MPI, here as a
    single process)."""
    import corvane.distributed as cd

    return cd


# A nonsymmetric 3 x 3 matrix as COO triplets, and a right-hand side.
_DIST_A = np.array([[4.0, 1.0, 0.0], [2.0, 5.0, 1.0], [0.0, 3.0, 6.0]])
_DIST_T = (*(np.nonzero(_DIST_A)[k].astype(np.int32) for k in (0, 1)),
           _DIST_A[np.nonzero(_DIST_A)], 3)
_DIST_B = np.array([1.0, -2.0, 0.5])


def _stale_token():
    cd = _cd()
    kept = cd.lu.factor(_DIST_T)
    cd.clear_cache()
    cd.lu.factor((*_DIST_T[:2], 2.0 * _DIST_T[2], 3))  # would take the cleared token's id
    return kept.slogdet()


def _jvp(f):
    import jax

    return jax.jvp(f, (_DIST_T[2],), (np.ones(len(_DIST_T[2])),))


def _jacfwd_logdet():
    import jax

    return jax.jit(jax.jacfwd(lambda v: _cd().cholesky.logdet((*_DIST_T[:2], v, 3))))(_DIST_T[2])


_NO_JVP = "forward-mode differentiation (jax.jvp, jax.jacfwd) is not available; " \
          "differentiate in reverse mode (jax.grad, jax.vjp, jax.jacrev)"

DISTRIBUTED: list[Case] = [
    Case("distributed lu.solve with trans='N' solves A x = b",
         lambda: _cd().lu.solve(_DIST_T, _DIST_B, trans="N"),
         lambda: np.linalg.solve(_DIST_A, _DIST_B)),
    Case("distributed lu.solve with trans='T' solves A^T x = b",
         lambda: _cd().lu.solve(_DIST_T, _DIST_B, trans="T"),
         lambda: np.linalg.solve(_DIST_A.T, _DIST_B)),
    Case("distributed Factor.solve with trans='N' solves A x = b",
         lambda: _cd().lu.factor(_DIST_T).solve(_DIST_B, trans="N"),
         lambda: np.linalg.solve(_DIST_A, _DIST_B)),
    Case("distributed lu.solve refuses an unknown trans",
         lambda: _cd().lu.solve(_DIST_T, _DIST_B, trans="X"),
         (ValueError, "corvane.distributed.lu.solve: trans must be False/True, 0/1 or "
                      "'N'/'T'/'H', got 'X'")),
    Case("distributed Factor.solve refuses an unknown trans",
         lambda: _cd().cholesky.factor(_DIST_T).solve(_DIST_B, trans=2),
         (ValueError, "corvane.distributed.cholesky.Factor.solve: trans must be")),
    Case("a distributed token kept before clear_cache is refused after it",
         _stale_token,
         (RuntimeError, ["corvane(mumps): factor token",
                         "names no kept factor of this communicator"])),
    Case("jvp of distributed lu.solve names corvane and reverse mode",
         lambda: _jvp(lambda v: _cd().lu.solve((*_DIST_T[:2], v, 3), _DIST_B)),
         (TypeError, "corvane.distributed.lu.solve: " + _NO_JVP)),
    Case("jacfwd of distributed cholesky.logdet under jit names corvane and reverse mode",
         _jacfwd_logdet, (TypeError, "corvane.distributed.cholesky.logdet: " + _NO_JVP)),
]

CASES = INDICES + TRIANGLES + HANDLERS + LU_ACCURACY + MESSAGES + DISTRIBUTED


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.name)
def test_input(case: Case) -> None:
    _check(case)
