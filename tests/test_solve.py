import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import corvane_cpp
from support import coo, expect_error, f64_result, ffi, laplacian_2d, random_spd

A = random_spd(30, 0.15, seed=11)
N = A.shape[0]
ROWS, COLS, VALS = coo(sp.triu(A))


def solve(b, mode=0, values=VALS, rows=ROWS, cols=COLS):
    b = np.asarray(b, dtype=np.float64)
    return np.asarray(ffi("solve_f64", f64_result(b.shape), rows, cols, values, b, mode=mode))


def solve_batched(values, b, mode=0):
    return np.asarray(ffi("solve_batched_f64", f64_result(b.shape), ROWS, COLS, values, b,
                          mode=mode))


pytestmark = pytest.mark.usefixtures("fresh_caches")


@pytest.mark.parametrize("supernodal", [0, 2])
def test_modes_by_their_defining_identities(supernodal):
    """Each mode is recovered from its definition with the factor P A P' = L L'
    (CHOLMOD's final factor here is LL', so D = I)."""
    corvane_cpp.set_supernodal(supernodal)
    try:
        eye = np.eye(N)
        dense = A.toarray()
        p = solve(eye, 7)  # P as a matrix: columns are P e_j
        assert np.array_equal(np.sort(p, axis=0)[-1], np.ones(N))  # a permutation
        np.testing.assert_array_equal(p.T @ p, eye)
        np.testing.assert_array_equal(solve(eye, 8), p.T)

        l_inv = solve(eye, 4)
        assert np.allclose(np.triu(l_inv, 1), 0.0)
        np.testing.assert_allclose(l_inv @ (p @ dense @ p.T) @ l_inv.T, eye, atol=1e-10)
        np.testing.assert_allclose(solve(eye, 5), l_inv.T, atol=1e-12)
        np.testing.assert_allclose(solve(eye, 2), l_inv, atol=1e-12)
        np.testing.assert_allclose(solve(eye, 3), l_inv.T, atol=1e-12)
        np.testing.assert_allclose(solve(eye, 6), eye, atol=1e-12)
        np.testing.assert_allclose(solve(eye, 1), np.linalg.inv(p @ dense @ p.T), atol=1e-10)
        np.testing.assert_allclose(solve(eye, 0), np.linalg.inv(dense), atol=1e-10)
    finally:
        corvane_cpp.set_supernodal(1)


def test_mode_compositions():
    b = np.random.default_rng(1).standard_normal((N, 3))
    np.testing.assert_allclose(solve(b, 0), spla.spsolve(A.tocsc(), b), rtol=1e-10)
    np.testing.assert_array_equal(solve(solve(b, 7), 8), b)
    chained = solve(solve(solve(b, 4), 6), 5)
    np.testing.assert_allclose(chained, solve(b, 1), rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(solve(solve(solve(b, 7), 1), 8), solve(b, 0), rtol=1e-12)


def test_vector_and_single_column_agree():
    b = np.arange(N, dtype=np.float64)
    x = solve(b)
    assert x.shape == (N,)
    np.testing.assert_array_equal(solve(b[:, None])[:, 0], x)
    np.testing.assert_allclose(A @ x, b, rtol=1e-10, atol=1e-10)


def test_zero_columns():
    assert solve(np.zeros((N, 0))).shape == (N, 0)


WIDE = textwrap.dedent("""
    import sys
    import numpy as np
    sys.path.insert(0, {tests!r})
    import conftest
    import corvane_cpp
    from support import ffi, f64_result, laplacian_2d, coo
    import scipy.sparse as sp
    corvane_cpp.set_supernodal({supernodal})
    a = laplacian_2d(30)
    rows, cols, vals = coo(sp.triu(a))
    b = np.random.default_rng(5).standard_normal((a.shape[0], 200))
    x = np.asarray(ffi("solve_f64", f64_result(b.shape), rows, cols, vals, b, mode=0))
    logdet = np.asarray(ffi("logdet_f64", f64_result(()), rows, cols, vals, n=a.shape[0]))
    np.save({out!r}, np.append(x.ravel(), logdet))
""")


@pytest.mark.parametrize("supernodal", [0, 2])
def test_thread_settings_leave_results_unchanged(tmp_path, supernodal):
    """200 columns with 4 threads run as panels of 64, 64, 64 and 8 columns; CHOLMOD's
    own OpenMP teams only move data. Neither may change a bit of the result."""
    settings = {
        "default": {},
        "one thread": {"CORVANE_NUM_THREADS": "1"},
        "four threads": {"CORVANE_NUM_THREADS": "4"},
        "CHOLMOD's OpenMP teams": {"CORVANE_CHOLMOD_OPENMP": "1"},
    }
    results = {}
    for name, extra in settings.items():
        out = tmp_path / f"{len(results)}.npy"
        env = dict(os.environ, **extra)
        script = WIDE.format(tests=os.path.dirname(__file__), out=str(out), supernodal=supernodal)
        subprocess.run([sys.executable, "-c", script], env=env, check=True)
        results[name] = np.load(out)
    for name, result in results.items():
        np.testing.assert_array_equal(result, results["default"], err_msg=name)
    a = laplacian_2d(30)
    b = np.random.default_rng(5).standard_normal((a.shape[0], 200))
    x = results["default"][:-1].reshape(b.shape)
    np.testing.assert_allclose(a @ x, b, atol=1e-10)
    np.testing.assert_allclose(results["default"][-1], np.linalg.slogdet(a.toarray())[1],
                               rtol=1e-12)


def test_batched_solves():
    rng = np.random.default_rng(2)
    values = np.stack([VALS, 2.0 * VALS, VALS])
    b = rng.standard_normal((3, N, 2))
    before = corvane_cpp.factorization_count()
    x = solve_batched(values, b)
    # The repeated value set reuses its factor.
    assert corvane_cpp.factorization_count() - before == 2
    for k in range(3):
        np.testing.assert_allclose(x[k], solve(b[k], values=values[k]), rtol=1e-12)
    x1 = solve_batched(values, b[:, :, 0])
    np.testing.assert_allclose(x1, x[:, :, 0], rtol=1e-12)


def test_empty_batch_factorizes_nothing():
    before = corvane_cpp.factorization_count()
    x = solve_batched(np.zeros((0, len(VALS))), np.zeros((0, N)))
    assert x.shape == (0, N)
    assert corvane_cpp.factorization_count() == before


def test_batched_stops_at_the_indefinite_item():
    values = np.stack([VALS, -VALS, VALS])
    with pytest.raises(Exception) as info:
        solve_batched(values, np.ones((3, N)))
    assert str(info.value).startswith("INTERNAL: corvane: matrix is not positive definite")


B1 = np.ones(N)
ERRORS = [
    # (name, handler, kwargs) -> text ; all INVALID_ARGUMENT
    ("b 3-D", lambda: solve(np.ones((N, 1, 1))), "corvane: b must be 1D or 2D"),
    ("b 0-D", lambda: solve(np.float64(1.0)), "corvane: b must be 1D or 2D"),
    ("Ax short", lambda: solve(B1, values=VALS[:-1]), "corvane: Ai, Aj, Ax must have the same length"),
    ("mode 9", lambda: solve(B1, 9), "corvane: invalid solve mode"),
    ("mode -1", lambda: solve(B1, -1), "corvane: invalid solve mode"),
    ("index beyond b's n", lambda: solve(np.ones(N - 1)),
     f"corvane: COO index out of range for matrix dimension {N - 1}"),
    ("batched b 1-D", lambda: solve_batched(VALS[None], B1), "corvane: batched b must be 2D or 3D"),
    ("batched Ax 1-D", lambda: solve_batched(VALS, B1[None]),
     "corvane: batched Ax must have shape (batch, nnz) matching b"),
    ("batched Ax other batch", lambda: solve_batched(np.stack([VALS, VALS]), B1[None]),
     "corvane: batched Ax must have shape (batch, nnz) matching b"),
    ("batched Aj short", lambda: np.asarray(ffi("solve_batched_f64", f64_result((1, N)), ROWS,
                                                COLS[:-1], VALS[None], B1[None], mode=0)),
     "corvane: Ai, Aj must have the same length"),
    ("batched mode 9", lambda: solve_batched(VALS[None], B1[None], 9), "corvane: invalid solve mode"),
]


@pytest.mark.parametrize("name, call, text", ERRORS, ids=[e[0] for e in ERRORS])
def test_errors(name, call, text):
    before = corvane_cpp.factorization_count()
    expect_error("INVALID_ARGUMENT", text, call)
    assert corvane_cpp.factorization_count() == before


def test_mode_checked_before_the_pattern():
    bad_rows = ROWS.copy()
    bad_rows[0] = -5
    expect_error("INVALID_ARGUMENT", "corvane: invalid solve mode",
                 solve, B1, 9, VALS, bad_rows)
