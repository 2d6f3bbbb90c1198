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


# A symmetric pattern with its diagonal stored; `_HISTORY` steers the LU back
# ends another way than `_WANTED` does: pivots off a small diagonal (for
# KLU's factor of an evicted value set, which klu_refactor would reuse) and a
# diagonal of stored zeros (for the analysis UMFPACK would have let the first
# value set of a pattern steer).
def _history_matrix():
    rng = np.random.default_rng(0)
    r = sp.random(400, 400, density=0.01, random_state=rng)
    a = (r + r.T + sp.diags(np.full(400, 3.0)) + sp.diags(np.ones(399), 1)).tocoo()
    diagonal = a.row == a.col
    wanted = a.data * rng.uniform(0.8, 1.2, a.data.shape)
    small_diagonal = np.where(diagonal, a.data * 1e-4, a.data)
    zero_diagonal = np.where(diagonal, 0.0, a.data)
    return a.row.astype(np.int32), a.col.astype(np.int32), wanted, [small_diagonal, zero_diagonal]


@pytest.mark.parametrize("backend", ["klu", "umfpack"])
def test_a_result_does_not_depend_on_the_value_sets_before_it(backend):
    rows, cols, wanted, history = _history_matrix()
    b = np.random.default_rng(1).standard_normal(400)
    handler, attrs = BACKENDS[backend]

    def solve_wanted():
        return np.asarray(ffi(handler, f64_result(b.shape), rows, cols, wanted, b, **attrs))

    corvane_cpp.clear_cache()
    alone = solve_wanted()
    for before in history:
        corvane_cpp.clear_cache()
        corvane_cpp.set_lu_cache_size(1)
        corvane_cpp.set_umf_cache_size(1)
        try:
            ffi(handler, f64_result(b.shape), rows, cols, before, b, **attrs).block_until_ready()
        except Exception:
            pass  # a singular value set still leaves its pattern analysed
        after = solve_wanted()
        corvane_cpp.set_lu_cache_size(32)
        corvane_cpp.set_umf_cache_size(32)
        np.testing.assert_array_equal(after, alone)
    corvane_cpp.clear_cache()
