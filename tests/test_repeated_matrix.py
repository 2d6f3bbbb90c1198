"""A matrix that differs from the last one at a single entry, in its values or
in its pattern, must get its own factor and its own answer, while the caches
still find the first matrix again."""

import numpy as np
import pytest
import scipy.sparse as sp

import corvane_cpp
from support import counted_factorizations, f64_result, ffi

N = 2_000
DIAG = np.arange(N)
# Entry 1 is an upper off-diagonal entry; every other entry stays where it is.
ROWS = np.concatenate([[0, 0], DIAG[1:], DIAG[1:-1], DIAG[1:]]).astype(np.int32)
COLS = np.concatenate([[0, 1], DIAG[1:], DIAG[2:], DIAG[:-1]]).astype(np.int32)
VALS = np.where(ROWS == COLS, 4.0, -1.0) + 0.01 * np.cos(ROWS + 3.0 * COLS)
B = np.random.default_rng(5).standard_normal(N)

BACKENDS = {
    "cholmod": ("solve_f64", dict(mode=0)),
    "klu": ("lu_solve_f64", dict(trans=0)),
    "umfpack": ("umf_solve_f64", dict(trans=0)),
}


def solve(backend, rows=ROWS, cols=COLS, values=VALS):
    handler, attrs = BACKENDS[backend]
    return np.asarray(ffi(handler, f64_result(B.shape), rows, cols, values, B, **attrs))


def reference(backend, rows=ROWS, cols=COLS, values=VALS):
    a = sp.coo_matrix((values, (rows, cols)), shape=(N, N)).tocsc()
    if backend == "cholmod":  # CHOLMOD reads the upper triangle
        a = sp.triu(a) + sp.triu(a, 1).T
    return sp.linalg.spsolve(a.tocsc(), B)


def assert_solves(x, expected):
    np.testing.assert_allclose(x, expected, rtol=1e-10, atol=1e-12)


pytestmark = pytest.mark.usefixtures("fresh_caches")


def near_miss_values():
    values = VALS.copy()
    values[1] = -0.5
    return {}, values


def near_miss_pattern():
    # Entry 1 moves from (0, 1) to (1, 0), where it adds to the entry there.
    rows, cols = ROWS.copy(), COLS.copy()
    rows[1], cols[1] = 1, 0
    return {"rows": rows, "cols": cols}, VALS


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("near_miss", [near_miss_values, near_miss_pattern])
def test_a_near_miss_gets_its_own_factor(backend, near_miss):
    assert_solves(solve(backend), reference(backend))
    x, made = counted_factorizations(lambda: solve(backend))
    assert made == 0
    assert_solves(x, reference(backend))

    pattern, values = near_miss()
    x, made = counted_factorizations(lambda: solve(backend, values=values, **pattern))
    assert made == 1
    expected = reference(backend, values=values, **pattern)
    assert not np.allclose(expected, reference(backend))
    assert_solves(x, expected)

    # The first matrix is still cached, and still found.
    x, made = counted_factorizations(lambda: solve(backend))
    assert made == 0
    assert_solves(x, reference(backend))


@pytest.mark.parametrize("backend", BACKENDS)
def test_clear_cache_ends_the_repeat(backend):
    solve(backend)
    corvane_cpp.clear_cache()
    x, made = counted_factorizations(lambda: solve(backend))
    assert made == 1
    assert corvane_cpp.cache_size() == 1
    assert_solves(x, reference(backend))
