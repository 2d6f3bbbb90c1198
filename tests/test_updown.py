import numpy as np
import pytest
import scipy.sparse as sp

import corvane_cpp
from support import coo, expect_error, f64_result, ffi, random_spd

A = random_spd(30, 0.15, seed=51)
N = A.shape[0]
ROWS, COLS, VALS = coo(sp.triu(A))
DENSE = A.toarray()


def updown(C, b, mode=0, downdate=0, rows=ROWS, cols=COLS, values=VALS):
    C = np.asarray(C, np.float64)
    b = np.asarray(b, np.float64)
    x, ld = ffi("updown_solve_f64", [f64_result(b.shape), f64_result(())],
                np.asarray(rows, np.int32), np.asarray(cols, np.int32),
                np.asarray(values, np.float64), C, b, mode=mode, downdate=downdate)
    return np.asarray(x), float(ld)


pytestmark = pytest.mark.usefixtures("fresh_caches")


@pytest.mark.parametrize("downdate, sign", [(0, 1.0), (1, -1.0), (5, -1.0)])
def test_update_and_downdate_against_dense(downdate, sign):
    rng = np.random.default_rng(downdate)
    C = 0.3 * rng.standard_normal((N, 3))
    b = rng.standard_normal((N, 2))
    x, ld = updown(C, b, downdate=downdate)
    modified = DENSE + sign * C @ C.T
    np.testing.assert_allclose(x, np.linalg.solve(modified, b), rtol=1e-9)
    assert ld == pytest.approx(np.linalg.slogdet(modified)[1], rel=1e-10)


def test_zero_update_is_a_plain_solve():
    b = np.arange(N, dtype=np.float64)
    x, ld = updown(np.zeros((N, 2)), b)
    np.testing.assert_allclose(x, np.linalg.solve(DENSE, b), rtol=1e-10)
    assert ld == pytest.approx(np.linalg.slogdet(DENSE)[1], rel=1e-12)


def test_small_exact_case():
    x, ld = updown([[1.0], [0.0]], [2.0, 1.0], rows=[0, 1], cols=[0, 1], values=[1.0, 1.0])
    np.testing.assert_allclose(x, [1.0, 1.0])
    assert ld == pytest.approx(np.log(2.0))


def test_cached_factor_of_a_is_untouched_and_shared():
    rng = np.random.default_rng(9)
    b = rng.standard_normal(N)
    before = corvane_cpp.factorization_count()
    updown(rng.standard_normal((N, 1)), b)
    updown(rng.standard_normal((N, 2)), b)
    assert corvane_cpp.factorization_count() - before == 1
    x = np.asarray(ffi("solve_f64", f64_result((N,)), ROWS, COLS, VALS, b, mode=0))
    np.testing.assert_allclose(x, np.linalg.solve(DENSE, b), rtol=1e-10)


def test_downdate_to_indefinite():
    expect_error("INTERNAL", "corvane: updated matrix A ± C C' is not positive definite",
                 updown, [[2.0], [0.0]], [1.0, 1.0], downdate=1, rows=[0, 1], cols=[0, 1],
                 values=[1.0, 1.0])


@pytest.mark.parametrize("call, text", [
    (lambda: updown(np.zeros((N, 1)), np.ones((N, 1, 1))), "corvane: b must be 1D or 2D"),
    (lambda: updown(np.zeros((N, 1)), np.ones(N), values=VALS[:-1]),
     "corvane: Ai, Aj, Ax must have the same length"),
    (lambda: updown(np.zeros((N + 1, 1)), np.ones(N)),
     "corvane: C must have shape (n, k) matching b's dimension n"),
    (lambda: updown(np.zeros(N), np.ones(N)),
     "corvane: C must have shape (n, k) matching b's dimension n"),
    (lambda: updown(np.zeros((N, 1)), np.ones(N), mode=9), "corvane: invalid solve mode"),
], ids=["b 3-D", "Ax short", "C rows", "C 1-D", "mode 9"])
def test_checks_come_before_factorization(call, text):
    before = corvane_cpp.factorization_count()
    expect_error("INVALID_ARGUMENT", text, call)
    assert corvane_cpp.factorization_count() == before
