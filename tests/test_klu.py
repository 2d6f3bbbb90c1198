import os
import subprocess
import sys
import textwrap

import jax
import numpy as np
import pytest
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import corvane_cpp
from support import random_general, coo, expect_error, f64_result, ffi


A = random_general(40, 0.1, seed=61)
N = A.shape[0]
ROWS, COLS, VALS = coo(A)
DENSE = A.toarray()


def with_duplicates(rows, cols, vals):
    """Every entry split in two, scrambled: the matrix is unchanged."""
    order = np.random.default_rng(0).permutation(2 * len(rows))
    return (np.tile(rows, 2)[order], np.tile(cols, 2)[order],
            np.concatenate([0.25 * vals, 0.75 * vals])[order])


def lu_solve(b, trans=0, values=VALS, rows=ROWS, cols=COLS):
    b = np.asarray(b, np.float64)
    return np.asarray(ffi("lu_solve_f64", f64_result(b.shape), rows, cols, values, b, trans=trans))


def lu_solve_batched(values, b, trans=0):
    return np.asarray(ffi("lu_solve_batched_f64", f64_result(b.shape), ROWS, COLS, values, b,
                          trans=trans))


def lu_logdet(values=VALS, rows=ROWS, cols=COLS, n=N):
    return float(ffi("lu_logdet_f64", f64_result(), rows, cols, values, n=n))


def lu_logdet_batched(values):
    return np.asarray(ffi("lu_logdet_batched_f64", f64_result((values.shape[0],)), ROWS, COLS,
                          values, n=N))


def lu_factor(values=VALS):
    return np.asarray(ffi("lu_factor_f64", jax.ShapeDtypeStruct((2,), np.int64), ROWS, COLS,
                          values, n=N))


@pytest.fixture(autouse=True)
def fresh_state():
    corvane_cpp.clear_cache()
    yield
    corvane_cpp.set_lu_cache_size(32)
    corvane_cpp.set_token_cache_size(64)
    corvane_cpp.clear_cache()


@pytest.mark.parametrize("trans, op", [(0, lambda m: m), (1, lambda m: m.T), (2, lambda m: m.T),
                                       (-1, lambda m: m.T)])
def test_solves_against_scipy(trans, op):
    rng = np.random.default_rng(trans + 5)
    b = rng.standard_normal((N, 3))
    rows, cols, vals = with_duplicates(ROWS, COLS, VALS)
    x = lu_solve(b, trans, vals, rows, cols)
    np.testing.assert_allclose(x, spla.spsolve(op(A).tocsc(), b), rtol=1e-10)
    np.testing.assert_allclose(lu_solve(b[:, 0], trans), x[:, 0], rtol=1e-12)


def test_logdet_against_slogdet():
    assert lu_logdet() == pytest.approx(np.linalg.slogdet(DENSE)[1], rel=1e-12)
    negative = -VALS  # the sign is not reported
    assert lu_logdet(negative) == pytest.approx(np.linalg.slogdet(-DENSE)[1], rel=1e-12)
    rows = np.array([0, 0, 1], np.int32)
    assert lu_logdet(np.array([1.0, 2.0, 4.0]), rows, rows, 2) == pytest.approx(np.log(12.0))


def test_singular_matrix_caches_nothing():
    rows = np.array([0, 1, 0], np.int32)
    cols = np.array([0, 0, 0], np.int32)  # column 1 is empty
    before = corvane_cpp.factorization_count()
    for _ in range(2):
        expect_error("INTERNAL", "corvane(klu): klu_factor failed (status 1; matrix may be singular)",
                     lu_logdet, np.array([1.0, 1.0, 1.0]), rows, cols, 2)
    assert corvane_cpp.factorization_count() == before
    assert corvane_cpp.cache_size() == 1  # the pattern alone


def test_capacity_one_refactorizes_every_call():
    corvane_cpp.set_lu_cache_size(1)
    sets = [VALS, 1.5 * VALS, VALS, 1.5 * VALS]
    before = corvane_cpp.factorization_count()
    results = [lu_logdet(v) for v in sets]
    assert corvane_cpp.factorization_count() - before == 4
    assert results[0] == pytest.approx(np.linalg.slogdet(DENSE)[1], rel=1e-12)
    assert results[1] == pytest.approx(np.linalg.slogdet(1.5 * DENSE)[1], rel=1e-12)
    assert results[2] == results[0]
    lu_logdet(1.5 * VALS)
    assert corvane_cpp.factorization_count() - before == 4


def test_batched_solve_and_logdet():
    values = np.stack([VALS, 2 * VALS, VALS])
    b = np.random.default_rng(3).standard_normal((3, N, 2))
    x = lu_solve_batched(values, b, trans=1)
    for k, s in enumerate((1.0, 2.0, 1.0)):
        np.testing.assert_allclose(s * DENSE.T @ x[k], b[k], atol=1e-10)
    np.testing.assert_allclose(lu_logdet_batched(values),
                               [np.linalg.slogdet(s * DENSE)[1] for s in (1, 2, 1)], rtol=1e-12)


WIDE = textwrap.dedent("""
    import sys
    import numpy as np
    sys.path.insert(0, {tests!r})
    import conftest
    from support import ffi, f64_result
    from test_klu import ROWS, COLS, VALS, N
    rng = np.random.default_rng(7)
    out = {{}}
    for ncols in (127, 128, 200):
        b = rng.standard_normal((N, ncols))
        out[str(ncols)] = np.asarray(ffi("lu_solve_f64", f64_result(b.shape), ROWS, COLS, VALS, b,
                                         trans=0))
    np.savez({out!r}, **out)
""")


def test_panel_paths_agree(tmp_path):
    """127 columns run on the caller under the factor's lock, 128+ on panel
    workers with private copies of the factor's record: same numbers."""
    results = {}
    for threads in ("4", "1"):
        path = tmp_path / f"x{threads}.npz"
        env = dict(os.environ, CORVANE_NUM_THREADS=threads)
        subprocess.run([sys.executable, "-c", WIDE.format(tests=os.path.dirname(__file__),
                                                          out=str(path))], env=env, check=True)
        results[threads] = np.load(path)
    for ncols in ("127", "128", "200"):
        np.testing.assert_array_equal(results["4"][ncols], results["1"][ncols])
        assert np.abs(DENSE @ results["4"][ncols]).max() > 0


STALE = ("corvane(klu): stale factor token -- more than set_token_cache_size() newer tokens "
         "were created since this one (or clear_cache ran); refactor, or raise the token cache size")


def test_tokens():
    first, second = lu_factor(), lu_factor()
    assert second[0] == first[0] + 1 and first[1] == 0
    b = np.random.default_rng(2).standard_normal((N, 2))
    x = np.asarray(ffi("lu_solve_factor_f64", f64_result(b.shape), first.reshape(1, 2), b,
                       trans=0))
    np.testing.assert_allclose(DENSE @ x, b, atol=1e-10)
    ld = float(ffi("lu_logdet_factor_f64", f64_result(), second))
    assert ld == lu_logdet()
    xs = np.asarray(ffi("lu_solve_factor_batched_f64", f64_result((4, N)), first,
                        np.tile(b[:, 0], (4, 1)), trans=1))
    np.testing.assert_allclose(DENSE.T @ xs[3], b[:, 0], atol=1e-10)
    corvane_cpp.set_token_cache_size(2)
    third = lu_factor(2 * VALS)
    expect_error("INVALID_ARGUMENT", STALE, ffi, "lu_logdet_factor_f64", f64_result(), first)
    both = np.asarray(ffi("lu_logdet_factor_batched_f64", f64_result((2,)), np.stack([second, third])))
    assert both[1] == pytest.approx(np.linalg.slogdet(2 * DENSE)[1], rel=1e-12)


def test_kept_factor_dimension():
    token = lu_factor()
    expect_error("INVALID_ARGUMENT",
                 f"corvane(klu): b has {N + 1} rows but the kept factor has dimension {N}",
                 ffi, "lu_solve_factor_f64", f64_result((N + 1,)), token, np.ones(N + 1), trans=0)
    expect_error("INTERNAL", "corvane(klu): klu_solve failed (status -3)",
                 ffi, "lu_solve_factor_f64", f64_result((N - 1,)), token, np.ones(N - 1), trans=0)


T = np.array([1, 0], np.int64)
B1 = np.ones(N)
ERRORS = [
    ("b 3-D", lambda: lu_solve(np.ones((N, 1, 1))), "corvane(klu): b must be 1D or 2D"),
    ("Ax short", lambda: lu_solve(B1, values=VALS[:-1]),
     "corvane(klu): Ai, Aj, Ax must have the same length"),
    ("index equal to b's n", lambda: lu_solve(np.ones(N - 1)),
     f"corvane(klu): COO index out of range for matrix dimension {N - 1}"),
    ("batched b 1-D", lambda: lu_solve_batched(VALS[None], B1), "corvane(klu): batched b must be 2D or 3D"),
    ("batched Ax of batch + 1", lambda: lu_solve_batched(np.stack([VALS, VALS]), B1[None]),
     "corvane(klu): batched Ax must have shape (batch, nnz) matching b"),
    ("batched Aj short", lambda: np.asarray(ffi("lu_solve_batched_f64", f64_result((1, N)), ROWS,
                                                COLS[:-1], VALS[None], B1[None], trans=0)),
     "corvane(klu): Ai, Aj must have the same length"),
    ("batched logdet Ax 1-D", lambda: lu_logdet_batched(VALS), "corvane(klu): batched Ax must have shape (batch, nnz)"),
    ("token of 3", lambda: ffi("lu_solve_factor_f64", f64_result((N,)), np.ones(3, np.int64), B1, trans=0),
     "corvane(klu): factor token must be int64[2]"),
    ("batched token (3, 2) for batch 4", lambda: ffi("lu_solve_factor_batched_f64", f64_result((4, N)),
                                                     np.ones((3, 2), np.int64), np.ones((4, N)), trans=0),
     "corvane(klu): token must be int64[2] or (batch, 2) matching b"),
    ("batched logdet token (2)", lambda: ffi("lu_logdet_factor_batched_f64", f64_result((2,)), T),
     "corvane(klu): batched token must be (batch, 2)"),
    ("empty token", lambda: ffi("lu_logdet_factor_f64", f64_result(), np.zeros(2, np.int64)),
     "corvane(klu): invalid factor token (empty)"),
]


@pytest.mark.parametrize("name, call, text", ERRORS, ids=[e[0] for e in ERRORS])
def test_errors(name, call, text):
    expect_error("INVALID_ARGUMENT", text, call)


def test_batched_logdet_stops_at_singular_item():
    values = np.stack([VALS, np.zeros_like(VALS)])
    with pytest.raises(jax.errors.JaxRuntimeError) as info:
        lu_logdet_batched(values)
    assert str(info.value).startswith("INTERNAL: corvane(klu): klu_factor failed (status 1")
