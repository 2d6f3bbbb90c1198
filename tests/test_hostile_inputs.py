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
import jax  # noqa: E402

from support import f64_result, ffi  # noqa: E402

_N = 4  # a tridiagonal matrix: SPD for CHOLMOD, and as good for KLU and UMFPACK
_I = np.arange(_N)
_AI = np.concatenate([_I, _I[:-1], _I[1:]]).astype(np.int32)
_AJ = np.concatenate([_I, _I[1:], _I[:-1]]).astype(np.int32)
_AX = np.where(_AI == _AJ, 4.0, -1.0)
_B = np.arange(1.0, 2 * _N + 1).reshape(_N, 2)  # 8 elements
_CHAIN = {"mode_chain": np.array([0], np.int64), "chain_lens": np.array([1], np.int64)}


def _token(prefix: str):
    return ffi(f"{prefix}factor_f64", jax.ShapeDtypeStruct((2,), np.int64), _AI, _AJ, _AX, n=_N)


# Each solve given b (and a batch of 3 items on b's shape where batched),
# the op attribute and a declared result shape: (name, call).
_SOLVES = [
    ("solve_f64", lambda x, op: ffi("solve_f64", x, _AI, _AJ, _AX, _B, mode=op)),
    ("lu_solve_f64", lambda x, op: ffi("lu_solve_f64", x, _AI, _AJ, _AX, _B, trans=op)),
    ("umf_solve_batched_f64", lambda x, op: ffi(
        "umf_solve_batched_f64", x, _AI, _AJ, np.stack([_AX] * 3), np.stack([_B] * 3), trans=op)),
    ("try_lu_solve_batched_f64", lambda x, op: ffi(
        "try_lu_solve_batched_f64", x, _AI, _AJ, np.stack([_AX] * 3), np.stack([_B] * 3),
        trans=op)),
    ("solve_factor_f64", lambda x, op: ffi("solve_factor_f64", x, _token(""), _B, mode=op)),
    ("umf_solve_factor_f64", lambda x, op: ffi(
        "umf_solve_factor_f64", x, _token("umf_"), _B, trans=op)),
    ("lu_solve_factor_batched_f64", lambda x, op: ffi(
        "lu_solve_factor_batched_f64", x, _token("lu_"), np.stack([_B] * 3), trans=op)),
    ("updown_solve_f64", lambda x, op: ffi(
        "updown_solve_f64", (x, f64_result()), _AI, _AJ, _AX, np.ones((_N, 1)), _B, mode=op,
        downdate=0)[0]),
    ("factor_solve_f64", lambda x, op: ffi(
        "factor_solve_f64", (x,), _AI, _AJ, _AX, _B, want_logdet=0, n=_N, **_CHAIN)[0]),
    ("factor_solve_batched_f64", lambda x, op: ffi(
        "factor_solve_batched_f64", (x,), _AI, _AJ, np.stack([_AX] * 3), np.stack([_B] * 3),
        want_logdet=0, n=_N, **_CHAIN)[0]),
]
_PREFIX = {"lu": "corvane(klu): ", "umf": "corvane(umfpack): "}


def _prefix(handler: str) -> str:
    return _PREFIX.get(handler.removeprefix("try_").split("_")[0], "corvane: ")


def _batch(handler: str) -> int:
    return 3 if "batched" in handler else 1


HANDLERS: list[Case] = [
    # A result larger than b kept a tail no solve wrote.
    *(Case(f"{name}: x larger than b",
           lambda call=call, name=name: call(f64_result((_batch(name) * 2 * _N + 1,)), 0),
           (jax.errors.JaxRuntimeError,
            f"INVALID_ARGUMENT: {_prefix(name)}result buffer x holds {_batch(name) * 2 * _N + 1} "
            f"elements, more than the {_batch(name) * 2 * _N} of b"))
      for name, call in _SOLVES),
    # The same room in another shape is b's: solved, not refused.
    *(Case(f"{name}: x of b's size in another shape",
           lambda call=call, name=name: call(f64_result((_batch(name) * 2 * _N,)), 0),
           lambda name=name: np.tile(np.linalg.solve(
               np.diag([4.0] * _N) - np.eye(_N, k=1) - np.eye(_N, k=-1), _B).ravel(),
               _batch(name)))
      for name, call in _SOLVES[:3]),
    # Any trans but 0 or 1 was taken for a transpose.
    *(Case(f"{name}: trans {op}",
           lambda call=call, name=name, op=op: call(
               f64_result((_batch(name),) * (_batch(name) > 1) + _B.shape), op),
           (jax.errors.JaxRuntimeError,
            f"INVALID_ARGUMENT: {_prefix(name)}trans must be 0 or 1"))
      for name, call in _SOLVES if "lu_" in name or "umf_" in name for op in (2, -7)),
]

# --- LU accuracy --------------------------------------------------------------
LU_ACCURACY: list[Case] = []

# --- messages -----------------------------------------------------------------
MESSAGES: list[Case] = []

# --- distributed (single process) ---------------------------------------------
DISTRIBUTED: list[Case] = []

CASES = INDICES + TRIANGLES + HANDLERS + LU_ACCURACY + MESSAGES + DISTRIBUTED


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.name)
def test_input(case: Case) -> None:
    _check(case)
