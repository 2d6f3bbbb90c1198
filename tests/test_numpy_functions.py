import numpy as np
import pytest
import scipy.sparse as sp

import corvane_cpp
from support import coo, f64_result, ffi, random_spd

A = random_spd(25, 0.2, seed=71)
N = A.shape[0]
ROWS, COLS, VALS = coo(A)
DENSE = A.toarray()


pytestmark = pytest.mark.usefixtures("fresh_caches")


def test_solve_np_shapes_follow_b():
    b = np.arange(N, dtype=np.float64)
    x = corvane_cpp.solve_np(ROWS, COLS, VALS, b, 0)
    assert x.shape == (N,) and x.dtype == np.float64 and x.flags.c_contiguous
    np.testing.assert_allclose(x, np.linalg.solve(DENSE, b), rtol=1e-10)
    x2 = corvane_cpp.solve_np(ROWS, COLS, VALS, b[:, None], 0)
    assert x2.shape == (N, 1)
    np.testing.assert_array_equal(x2[:, 0], x)
    b3 = np.random.default_rng(0).standard_normal((N, 3))
    np.testing.assert_allclose(corvane_cpp.solve_np(ROWS, COLS, VALS, b3, 0),
                               np.linalg.solve(DENSE, b3), rtol=1e-10)


@pytest.mark.parametrize("args, text", [
    (lambda: (ROWS, COLS, VALS, np.ones(N), 9), "corvane: invalid solve mode"),
    (lambda: (ROWS, COLS, VALS, np.ones(N), -1), "corvane: invalid solve mode"),
    (lambda: (ROWS, COLS, VALS, np.ones((N, 1, 1)), 0), "corvane: b must be 1D or 2D"),
    (lambda: (ROWS, COLS, VALS[:, None], np.ones(N), 0),
     "corvane: Ai, Aj, Ax must be 1D with the same length"),
    (lambda: (ROWS, COLS[:-1], VALS, np.ones(N), 0),
     "corvane: Ai, Aj, Ax must be 1D with the same length"),
    # n comes from b: an index equal to its length is out of range.
    (lambda: (ROWS, COLS, VALS, np.ones(N - 1), 0),
     f"corvane: COO index out of range for matrix dimension {N - 1}"),
], ids=["mode 9", "mode -1", "b 3-D", "Ax 2-D", "Aj short", "n from b"])
def test_solve_np_errors_before_any_factorization(args, text):
    before = corvane_cpp.factorization_count()
    with pytest.raises(RuntimeError) as info:
        corvane_cpp.solve_np(*args())
    assert str(info.value) == text
    assert corvane_cpp.factorization_count() == before


def test_argument_conversion():
    readonly = ROWS.copy()
    readonly.setflags(write=False)
    b = np.ones(N)
    x = corvane_cpp.solve_np(readonly, COLS, VALS, b, 0)
    np.testing.assert_array_equal(x, corvane_cpp.solve_np(ROWS.astype(np.int64), COLS, VALS, b, 0))
    np.testing.assert_array_equal(x, corvane_cpp.solve_np(ROWS, COLS, VALS, np.asfortranarray(b), 0))
    with pytest.raises(TypeError):
        corvane_cpp.solve_np(ROWS[:, None], COLS, VALS, b, 0)


def test_logdet_np():
    i = np.array([0, 1], np.int32)
    assert corvane_cpp.logdet_np(i, i, np.array([4.0, 9.0]), 2) == pytest.approx(np.log(36.0))
    with pytest.raises(RuntimeError, match=r"^corvane: matrix is not positive definite \(failure at column 0\)$"):
        corvane_cpp.logdet_np(i, i, np.array([-4.0, 9.0]), 2)


def test_numpy_and_handlers_share_one_factorization():
    ld = float(ffi("logdet_f64", f64_result(), ROWS, COLS, VALS, n=N))
    before = corvane_cpp.factorization_count()
    assert corvane_cpp.logdet_np(ROWS, COLS, VALS, N) == ld
    assert corvane_cpp.factorization_count() == before


def test_selinv_np():
    upper = coo(sp.triu(A))
    out = corvane_cpp.selinv_np(*upper, N)
    np.testing.assert_array_equal(
        out, np.asarray(ffi("selinv_f64", f64_result((len(upper[0]),)), *upper, n=N)))
    corvane_cpp.clear_cache()
    # The array owns its storage: clearing the caches does not touch it.
    np.testing.assert_allclose(out, np.linalg.inv(DENSE)[upper[0], upper[1]], rtol=1e-9)
    empty = corvane_cpp.selinv_np(np.zeros(0, np.int32), np.zeros(0, np.int32), np.zeros(0), 0)
    assert empty.shape == (0,) and empty.dtype == np.float64
