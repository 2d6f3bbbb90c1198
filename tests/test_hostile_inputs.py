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
DISTRIBUTED: list[Case] = []

CASES = INDICES + TRIANGLES + HANDLERS + LU_ACCURACY + MESSAGES + DISTRIBUTED


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.name)
def test_input(case: Case) -> None:
    _check(case)
