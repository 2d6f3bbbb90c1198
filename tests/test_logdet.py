import numpy as np
import pytest
import scipy.sparse as sp

import corvane_cpp
from support import coo, expect_error, f64_result, ffi, laplacian_2d, random_spd


def logdet(rows, cols, values, n):
    return float(ffi("logdet_f64", f64_result(), rows, cols, values, n=n))


def reference_logdet(matrix):
    sign, value = np.linalg.slogdet(matrix.toarray())
    assert sign > 0
    return value


@pytest.fixture
def supernodal():
    """Sets the factor kind for the test and restores the default after it.

    A pattern keeps the kind it was analysed with, so the caches are cleared
    on both sides."""
    corvane_cpp.clear_cache()
    yield corvane_cpp.set_supernodal
    corvane_cpp.set_supernodal(1)
    corvane_cpp.clear_cache()


def _both_triangles(a):
    return coo(a)


def _upper_only(a):
    return coo(sp.triu(a))


def _duplicates(a):
    # Every upper entry split into three parts, given in scrambled order.
    r, c, v = coo(sp.triu(a))
    rows, cols = np.tile(r, 3), np.tile(c, 3)
    vals = np.concatenate([0.5 * v, 0.25 * v, 0.25 * v])
    order = np.random.default_rng(0).permutation(len(rows))
    return rows[order], cols[order], vals[order]


def _lower_entries_ignored(a):
    # Upper triangle plus lower entries whose values must never be read.
    r, c, v = coo(sp.triu(a))
    lr, lc, lv = coo(sp.tril(a, -1))
    return (np.concatenate([r, lr]), np.concatenate([c, lc]),
            np.concatenate([v, np.full_like(lv, 1e6)]))


@pytest.mark.parametrize("layout", [_both_triangles, _upper_only, _duplicates, _lower_entries_ignored])
@pytest.mark.parametrize("n, density, seed", [(1, 1.0, 1), (40, 0.1, 2), (300, 0.01, 3)])
def test_matches_dense_reference(layout, n, density, seed):
    a = random_spd(n, density, seed)
    rows, cols, vals = layout(a)
    assert logdet(rows, cols, vals, n) == pytest.approx(reference_logdet(a), rel=1e-10)


@pytest.mark.parametrize("mode", [0, 1, 2])
def test_every_factor_kind(supernodal, mode):
    supernodal(mode)
    assert logdet(np.array([0, 1], np.int32), np.array([0, 1], np.int32),
                  np.array([4.0, 9.0]), 2) == pytest.approx(np.log(36.0), rel=1e-14)
    # Large enough for CHOLMOD to form real supernodes under modes 1 and 2.
    a = laplacian_2d(30)
    assert logdet(*coo(a), 900) == pytest.approx(reference_logdet(a), rel=1e-10)


def test_empty_matrix():
    empty_i = np.zeros(0, np.int32)
    assert logdet(empty_i, empty_i, np.zeros(0), 0) == 0.0


def test_duplicates_sum_on_the_diagonal():
    rows = np.array([0, 0, 1], np.int32)
    assert logdet(rows, rows, np.array([1.0, 3.0, 9.0]), 2) == pytest.approx(np.log(36.0))


I0 = np.array([0, 1], np.int32)
DIAG = np.array([4.0, 9.0])

ERRORS = [
    # (name, (Ai, Aj, Ax, n), code, text)
    ("Aj shorter", (I0, I0[:1], DIAG, 2), "INVALID_ARGUMENT",
     "corvane: Ai, Aj, Ax must have the same length"),
    ("Ax with a batch dimension", (I0, I0, np.stack([DIAG, DIAG]), 2), "INVALID_ARGUMENT",
     "corvane: Ai, Aj, Ax must have the same length"),
    ("row equal to n", (np.array([0, 2], np.int32), I0, DIAG, 2), "INVALID_ARGUMENT",
     "corvane: COO index out of range for matrix dimension 2"),
    ("negative column", (I0, np.array([0, -1], np.int32), DIAG, 2), "INVALID_ARGUMENT",
     "corvane: COO index out of range for matrix dimension 2"),
    ("negative n with entries", (I0, I0, DIAG, -1), "INVALID_ARGUMENT",
     "corvane: COO index out of range for matrix dimension -1"),
    ("negative n without entries", (I0[:0], I0[:0], DIAG[:0], -3), "INVALID_ARGUMENT",
     "corvane: COO index out of range for matrix dimension -3"),
    ("n beyond 32-bit indices", (I0[:0], I0[:0], DIAG[:0], 3_000_000_000), "INVALID_ARGUMENT",
     "corvane: matrix dimension 3000000000 exceeds the 32-bit index range of the solvers "
     "(at most 2147483647)"),
    ("indefinite", (np.array([0, 0, 1], np.int32), np.array([0, 1, 1], np.int32),
                    np.array([1.0, 2.0, 1.0]), 2), "INTERNAL",
     "corvane: matrix is not positive definite (failure at column 1)"),
    ("negative first pivot", (I0, I0, np.array([-4.0, 9.0]), 2), "INTERNAL",
     "corvane: matrix is not positive definite (failure at column 0)"),
    ("NaN on the diagonal", (I0, I0, np.array([np.nan, 9.0]), 2), "INTERNAL",
     "corvane: matrix is not positive definite"),
]


@pytest.mark.parametrize("name, args, code, text", ERRORS, ids=[e[0] for e in ERRORS])
def test_errors(name, args, code, text):
    *arrays, n = args
    expect_error(code, text, logdet, *arrays, n)


def test_binding_rejects_int64_indices():
    expect_error("INVALID_ARGUMENT",
                 "[execute] Failed to decode all FFI handler operands (bad operands at: 0)\n"
                 "Diagnostics:\nWrong buffer dtype: expected S32 but got S64",
                 ffi, "logdet_f64", f64_result(), I0.astype(np.int64), I0, DIAG, n=2)
