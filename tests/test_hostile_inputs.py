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


def _lu_accuracy_cases() -> list[Case]:
    import jax
    import scipy.sparse as sp

    from corvane import cholesky, lu
    from corvane.cholesky import CholeskyFactor
    from corvane.lu import LUFactor
    from test_lu_accuracy import KKT, backward_error

    cases = []
    # A saddle-point system whose threshold-pivoted KLU solve had a backward
    # error near 1e-12: every way to solve it reaches rounding. The run gives
    # max(error, 1e-14), which must be 1e-14 exactly.
    b = np.random.default_rng(3).standard_normal((KKT.shape[0], 2))
    for method in ("klu", "umfpack"):
        for trans in (False, True):
            a = KKT.T if trans else KKT
            for how, solve in (("solve", lambda m=method, t=trans: lu.solve(KKT, b, t, m)),
                               ("LUFactor.solve", lambda m=method, t=trans: jax.jit(
                                   lambda f: f.solve(b, t))(lu.factor(KKT, m)))):
                cases.append(Case(f"{method} {how} of a saddle point (trans={trans})",
                                  lambda s=solve, a=a: max(backward_error(a, s(), b), 1e-14),
                                  lambda: 1e-14, rtol=0))

    # Token ids count per back end: a token wrapped in the factor class of
    # another back end (or method, or n) once named that back end's factor
    # with the same id.
    spd = sp.diags([4.0, 5.0, 6.0]).tocsr()
    chol = lambda: cholesky.factor(spd).token  # noqa: E731
    klu = lambda: lu.factor(spd, "klu").token  # noqa: E731
    umf = lambda: lu.factor(spd, "umfpack").token  # noqa: E731
    for name, wrap, text in [
        ("CHOLMOD token as an LUFactor", lambda: LUFactor(chol(), 3, "klu"),
         "corvane.LUFactor: the token is a factor of CHOLMOD, not of KLU"),
        ("KLU token as a CholeskyFactor", lambda: CholeskyFactor(klu(), 3),
         "corvane.CholeskyFactor: the token is a factor of KLU, not of CHOLMOD"),
        ("KLU token as an UMFPACK LUFactor", lambda: LUFactor(klu(), 3, "umfpack"),
         "corvane.LUFactor: the token is a factor of KLU, not of UMFPACK"),
        ("UMFPACK token of another n", lambda: LUFactor(umf(), 4, "umfpack"),
         "corvane.LUFactor: the token is a factor of a matrix with n = 3, not n = 4"),
    ]:
        cases.append(Case(name, wrap, (ValueError, text)))
    # Under jit the token is traced; the handlers that read its tag refuse it.
    cases.append(Case(
        "CHOLMOD token in a jitted LUFactor.slogdet",
        lambda: jax.jit(lambda t: LUFactor(t, 3, "umfpack").slogdet())(chol()),
        (Exception, "corvane(umfpack): the token is a factor of CHOLMOD, not of this back end")))
    cases.append(Case(
        "KLU token in a jitted throw=False UMFPACK solve",
        lambda: jax.jit(lambda t: LUFactor(t, 3, "umfpack", throw=False).solve(np.ones(3)))(klu()),
        (Exception, "corvane(umfpack): the token is a factor of KLU, not of this back end")))
    # Its own token, and a failed factor's, still wrap.
    cases.append(Case("a KLU token as its own LUFactor",
                      lambda: LUFactor(klu(), 3, "klu").solve(np.ones(3)),
                      lambda: 1.0 / np.array([4.0, 5.0, 6.0])))
    singular = sp.csr_matrix(([1.0], ([0], [0])), shape=(3, 3))
    cases.append(Case("a failed factor's token as an LUFactor",
                      lambda: LUFactor(lu.factor(singular, throw=False).token, 3, "klu",
                                       throw=False).solve(np.ones(3)),
                      lambda: np.full(3, np.nan)))
    return cases


LU_ACCURACY += _lu_accuracy_cases()

# --- messages -----------------------------------------------------------------
MESSAGES: list[Case] = []

# --- distributed (single process) ---------------------------------------------
DISTRIBUTED: list[Case] = []

CASES = INDICES + TRIANGLES + HANDLERS + LU_ACCURACY + MESSAGES + DISTRIBUTED


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.name)
def test_input(case: Case) -> None:
    _check(case)
