import numpy as np
import pytest
import scipy.sparse as sp

import corvane_cpp
from support import coo, expect_error, f64_result, ffi, laplacian_2d, random_spd


def selinv(rows, cols, values, n):
    rows = np.asarray(rows, np.int32)
    cols = np.asarray(cols, np.int32)
    values = np.asarray(values, np.float64)
    return np.asarray(ffi("selinv_f64", f64_result((len(rows),)), rows, cols, values, n=n))


@pytest.fixture(autouse=True)
def fresh_caches():
    corvane_cpp.clear_cache()
    yield
    corvane_cpp.set_supernodal(1)
    corvane_cpp.clear_cache()


@pytest.mark.parametrize("supernodal", [0, 2])
@pytest.mark.parametrize("matrix", [random_spd(300, 0.01, seed=31), laplacian_2d(18)],
                         ids=["random", "laplacian"])
def test_matches_the_dense_inverse_at_every_entry(supernodal, matrix):
    corvane_cpp.set_supernodal(supernodal)
    rows, cols, vals = coo(matrix)  # both triangles: lower entries mirror upper ones
    out = selinv(rows, cols, vals, matrix.shape[0])
    inverse = np.linalg.inv(matrix.toarray())
    np.testing.assert_allclose(out, inverse[rows, cols], rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("rows, cols, values, n, expected", [
    ([0, 1], [0, 1], [4.0, 9.0], 2, [0.25, 1 / 9]),
    ([0, 0, 1], [0, 1, 1], [4.0, 2.0, 3.0], 2, [0.375, -0.25, 0.5]),
    # The extra (1, 0) entry is ignored when A is formed and mirrors (0, 1).
    ([0, 0, 1, 1], [0, 1, 1, 0], [4.0, 2.0, 3.0, 123.0], 2, [0.375, -0.25, 0.5, -0.25]),
    # (2, 0) lies off L's pattern; A is diagonal, so its inverse is 0 there.
    ([0, 1, 2, 2], [0, 1, 2, 0], [1.0, 2.0, 4.0, 5.0], 3, [1.0, 0.5, 0.25, 0.0]),
    # Duplicates: the matrix holds the sum, each entry gets the same value.
    ([0, 0, 1], [0, 0, 1], [1.0, 3.0, 9.0], 2, [0.25, 0.25, 1 / 9]),
    ([], [], [], 0, []),
], ids=["diagonal", "2x2", "extra lower", "off L's pattern", "duplicates", "empty"])
def test_small_cases(rows, cols, values, n, expected):
    np.testing.assert_allclose(selinv(rows, cols, values, n), expected, rtol=1e-14, atol=1e-15)


def test_lower_entry_off_the_pattern_gets_the_true_inverse():
    """A lower entry whose mirror is not in A need not lie on L's pattern; its
    value must still be that of A^-1, which is not 0 here."""
    t = sp.diags([1.0, 4.0, 1.0], [-1, 0, 1], shape=(40, 40))
    rows, cols, vals = coo(sp.triu(t))
    rows = np.append(rows, 39)
    cols = np.append(cols, 0)
    vals = np.append(vals, 7.0)
    out = selinv(rows, cols, vals, 40)
    inverse = np.linalg.inv(t.toarray())
    np.testing.assert_allclose(out, inverse[rows, cols], rtol=1e-9, atol=1e-15)
    assert out[-1] != 0.0


def test_repeated_call_reuses_factor():
    a = random_spd(50, 0.1, seed=32)
    rows, cols, vals = coo(a)
    first = selinv(rows, cols, vals, 50)
    before = corvane_cpp.factorization_count()
    np.testing.assert_array_equal(selinv(rows, cols, vals, 50), first)
    assert corvane_cpp.factorization_count() == before


def test_errors():
    i = np.array([0, 1], np.int32)
    expect_error("INVALID_ARGUMENT", "corvane: Ai, Aj, Ax must have the same length",
                 selinv, i, i[:1], [1.0, 1.0], 2)
    expect_error("INVALID_ARGUMENT", "corvane: COO index out of range for matrix dimension 1",
                 selinv, i, i, [1.0, 1.0], 1)
    expect_error("INTERNAL", "corvane: matrix is not positive definite (failure at column 0)",
                 selinv, i, i, [-1.0, 1.0], 2)
