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
from support import coo, counted_factorizations, expect_error, f64_result, ffi, random_general


A = random_general(25, 0.15, seed=71)
N = A.shape[0]
ROWS, COLS, VALS = coo(A)
DENSE = A.toarray()
TOKEN = jax.ShapeDtypeStruct((2,), np.int64)


def umf_solve(b, trans=0, values=VALS, rows=ROWS, cols=COLS):
    b = np.asarray(b, np.float64)
    return np.asarray(ffi("umf_solve_f64", f64_result(b.shape), rows, cols, values, b, trans=trans))


def umf_solve_batched(values, b, trans=0):
    return np.asarray(ffi("umf_solve_batched_f64", f64_result(b.shape), ROWS, COLS, values, b,
                          trans=trans))


def umf_logdet(values=VALS, rows=ROWS, cols=COLS, n=N):
    return float(ffi("umf_logdet_f64", f64_result(), rows, cols, values, n=n))


def umf_logdet_batched(values):
    return np.asarray(ffi("umf_logdet_batched_f64", f64_result((values.shape[0],)), ROWS, COLS,
                          values, n=N))


def umf_factor(values=VALS, rows=ROWS, cols=COLS, n=N):
    return np.asarray(ffi("umf_factor_f64", TOKEN, rows, cols, values, n=n))


def solve_factor(token, b, trans=0):
    b = np.asarray(b, np.float64)
    return np.asarray(ffi("umf_solve_factor_f64", f64_result(b.shape), np.asarray(token, np.int64),
                          b, trans=trans))


def solve_factor_batched(token, b, trans=0):
    b = np.asarray(b, np.float64)
    return np.asarray(ffi("umf_solve_factor_batched_f64", f64_result(b.shape),
                          np.asarray(token, np.int64), b, trans=trans))


def logdet_factor(token):
    return float(ffi("umf_logdet_factor_f64", f64_result(), np.asarray(token, np.int64)))


def logdet_factor_batched(tokens):
    tokens = np.asarray(tokens, np.int64)
    return np.asarray(ffi("umf_logdet_factor_batched_f64", f64_result((tokens.shape[0],)), tokens))


@pytest.fixture(autouse=True)
def fresh_state():
    corvane_cpp.clear_cache()
    yield
    corvane_cpp.set_umf_cache_size(32)
    corvane_cpp.set_token_cache_size(64)
    corvane_cpp.clear_cache()


# --- factorization and log-determinant ---------------------------------------

I2 = np.array([0, 1], np.int32)
LOGDETS = [
    ("random nonsymmetric", ROWS, COLS, VALS, N),
    ("negative determinant", ROWS, COLS, -VALS, N),  # N is odd: only |det| is reported
    ("duplicates summed", np.array([0, 0, 1], np.int32), np.array([0, 0, 1], np.int32),
     np.array([1.0, 2.0, 4.0]), 2),
    ("determinant overflows a double", I2, I2, np.array([1e200, 1e200]), 2),
    ("determinant underflows a double", I2, I2, np.array([1e-200, 1e-200]), 2),
    ("permutation", np.array([0, 1, 2], np.int32), np.array([2, 0, 1], np.int32),
     np.array([2.0, -3.0, 5.0]), 3),
]


@pytest.mark.parametrize("name, rows, cols, values, n", LOGDETS, ids=[c[0] for c in LOGDETS])
def test_logdet_against_slogdet(name, rows, cols, values, n):
    dense = sp.coo_matrix((values, (rows, cols)), shape=(n, n)).toarray()  # sums duplicates
    expected = np.linalg.slogdet(dense)[1]
    assert np.isfinite(expected)
    assert umf_logdet(values, rows, cols, n) == pytest.approx(expected, rel=1e-13)


def test_batched_logdet_per_item():
    values = np.stack([VALS, 3 * VALS, -VALS])
    np.testing.assert_allclose(umf_logdet_batched(values),
                               [np.linalg.slogdet(s * DENSE)[1] for s in (1, 3, -1)], rtol=1e-13)


def test_singular_matrix_fails_and_caches_no_factor():
    singular = VALS.copy()
    singular[COLS == 0] = 0.0  # column 0 all zero, structure unchanged
    before = corvane_cpp.factorization_count()
    for _ in range(2):  # a cached failure would answer differently the second time
        expect_error("INTERNAL",
                     "corvane(umfpack): umfpack_di_numeric failed (status 1; matrix may be singular)",
                     umf_logdet, singular)
    assert corvane_cpp.factorization_count() == before
    assert corvane_cpp.cache_size() == 1  # the analysis alone
    assert umf_logdet() == pytest.approx(np.linalg.slogdet(DENSE)[1], rel=1e-13)


@pytest.mark.parametrize("capacity, expected", [(32, 2), (1, 4)])
def test_numeric_cache_capacity(capacity, expected):
    """Alternating two value sets: factorized once each, or on every call
    when only one factor fits."""
    corvane_cpp.set_umf_cache_size(capacity)
    before = corvane_cpp.factorization_count()
    results = [umf_logdet(v) for v in (VALS, 2 * VALS, VALS, 2 * VALS)]
    assert corvane_cpp.factorization_count() - before == expected
    assert results[2] == results[0]
    assert results[1] == pytest.approx(np.linalg.slogdet(2 * DENSE)[1], rel=1e-13)


# --- solves --------------------------------------------------------------------

@pytest.mark.parametrize("trans, op", [(0, lambda m: m), (1, lambda m: m.T), (-3, lambda m: m.T)])
@pytest.mark.parametrize("shape", [(N,), (N, 3), (N, 130)])
def test_solves_against_scipy(trans, op, shape):
    b = np.random.default_rng(shape[-1]).standard_normal(shape)
    expected = spla.spsolve(op(A).tocsc(), b)
    np.testing.assert_allclose(umf_solve(b, trans), expected.reshape(shape), rtol=1e-10,
                               atol=1e-12)


def test_batched_solves_per_item():
    values = np.stack([VALS, 2 * VALS, VALS])
    b = np.random.default_rng(4).standard_normal((3, N, 2))
    for trans, op in ((0, lambda m: m), (1, lambda m: m.T)):
        x = umf_solve_batched(values, b, trans)
        for k, s in enumerate((1.0, 2.0, 1.0)):
            np.testing.assert_allclose(op(s * DENSE) @ x[k], b[k], atol=1e-10)
    # (batch, n) solves in place, (batch, n, nrhs) column by column: the same numbers.
    np.testing.assert_array_equal(umf_solve_batched(values, b[:, :, 1], 1), x[:, :, 1])


WIDE = textwrap.dedent("""
    import sys
    import numpy as np
    sys.path.insert(0, {tests!r})
    import conftest
    from test_umfpack import umf_solve, N
    rng = np.random.default_rng(9)
    out = {{}}
    for ncols in (127, 128, 200):
        b = rng.standard_normal((N, ncols))
        out[str(ncols)] = umf_solve(b, 1)
        out["b" + str(ncols)] = b
    np.savez({out!r}, **out)
""")


def test_panel_paths_agree(tmp_path):
    """127 columns run on the calling thread, 128+ on panel workers: the
    same numbers, column for column, and the right ones."""
    results = {}
    for threads in ("4", "1"):
        path = tmp_path / f"x{threads}.npz"
        env = dict(os.environ, CORVANE_NUM_THREADS=threads)
        subprocess.run([sys.executable, "-c", WIDE.format(tests=os.path.dirname(__file__),
                                                          out=str(path))], env=env, check=True)
        results[threads] = np.load(path)
    for ncols in ("127", "128", "200"):
        np.testing.assert_array_equal(results["4"][ncols], results["1"][ncols])
        np.testing.assert_allclose(DENSE.T @ results["4"][ncols], results["4"]["b" + ncols],
                                   atol=1e-10)


# --- kept factors -------------------------------------------------------------

STALE = ("corvane(umfpack): stale factor token -- more than set_token_cache_size() newer tokens "
         "were created since this one (or clear_cache ran); refactor, or raise the token cache "
         "size")


def test_kept_factor_solves_and_logdets():
    token = umf_factor()
    assert token[1] == 0
    assert logdet_factor(token) == umf_logdet()
    b = np.random.default_rng(5).standard_normal((N, 2))
    for trans, op in ((0, DENSE), (1, DENSE.T)):
        np.testing.assert_allclose(op @ solve_factor(token, b, trans), b, atol=1e-10)
    # One shared (2,) token for four blocks, or one token per block.
    other = umf_factor(2 * VALS)
    bs = np.random.default_rng(6).standard_normal((4, N))
    xs = solve_factor_batched(token, bs)
    np.testing.assert_allclose(xs @ DENSE.T, bs, atol=1e-10)
    xs = solve_factor_batched(np.stack([token, other, token, other]), bs, trans=1)
    for k, s in enumerate((1, 2, 1, 2)):
        np.testing.assert_allclose(s * DENSE.T @ xs[k], bs[k], atol=1e-10)
    np.testing.assert_allclose(logdet_factor_batched([other, token]),
                               [np.linalg.slogdet(2 * DENSE)[1], np.linalg.slogdet(DENSE)[1]],
                               rtol=1e-13)
    assert logdet_factor(umf_factor(np.array([3.0, 4.0]), I2, I2, 2)) == pytest.approx(np.log(12.0))


def test_token_ids_count_per_back_end():
    first = umf_factor()
    klu = [np.asarray(ffi("lu_factor_f64", TOKEN, ROWS, COLS, VALS, n=N)) for _ in range(3)]
    second = umf_factor()
    assert second[0] == first[0] + 1  # the KLU tokens took no UMFPACK ids
    assert klu[2][0] == klu[0][0] + 2


def test_factor_reuses_the_cached_factor():
    assert counted_factorizations(umf_factor)[1] == 1
    assert counted_factorizations(umf_factor)[1] == 0
    assert counted_factorizations(umf_logdet)[1] == 0


def test_stale_after_newer_tokens_and_after_clear_cache():
    corvane_cpp.set_token_cache_size(2)
    tokens = [umf_factor(VALS * (1 + k)) for k in range(3)]
    expect_error("INVALID_ARGUMENT", STALE, logdet_factor, tokens[0])
    assert logdet_factor(tokens[1]) == pytest.approx(np.linalg.slogdet(2 * DENSE)[1], rel=1e-13)
    corvane_cpp.clear_cache()
    expect_error("INVALID_ARGUMENT", STALE, solve_factor, tokens[2], np.ones(N))
    assert umf_factor()[0] == tokens[2][0] + 1


def test_kept_factor_outlives_its_cache_entry():
    corvane_cpp.set_umf_cache_size(1)
    token = umf_factor()
    umf_logdet(3 * VALS)  # overwrites the only cache entry
    b = np.ones(N)
    np.testing.assert_allclose(DENSE @ solve_factor(token, b), b, atol=1e-10)
    assert counted_factorizations(umf_logdet)[1] == 1  # the kept factor is no longer in the cache


MISMATCHES = [
    ("fewer rows", lambda t: solve_factor(t, np.ones(N - 1)), N - 1),
    ("more rows, 2-D", lambda t: solve_factor(t, np.ones((N + 1, 3))), N + 1),
    ("batched, shared token", lambda t: solve_factor_batched(t, np.ones((2, N + 5))), N + 5),
    ("batched, token per item", lambda t: solve_factor_batched(np.stack([t, t]),
                                                               np.ones((2, 1, 4))), 1),
]


@pytest.mark.parametrize("name, call, rows", MISMATCHES, ids=[m[0] for m in MISMATCHES])
def test_b_must_have_the_kept_factors_dimension(name, call, rows):
    expect_error("INVALID_ARGUMENT",
                 f"corvane(umfpack): b has {rows} rows but the kept factor has dimension {N}",
                 call, umf_factor())


# --- error texts --------------------------------------------------------------

B1 = np.ones(N)
T = np.array([1, 0], np.int64)
SINGULAR = "corvane(umfpack): umfpack_di_numeric failed (status 1; matrix may be singular)"
ERRORS = [
    ("b 3-D", lambda: umf_solve(np.ones((N, 1, 1))), "corvane(umfpack): b must be 1D or 2D"),
    ("Ax short", lambda: umf_solve(B1, values=VALS[:-1]),
     "corvane(umfpack): Ai, Aj, Ax must have the same length"),
    ("index equal to b's n", lambda: umf_solve(np.ones(N - 1)),
     f"corvane(umfpack): COO index out of range for matrix dimension {N - 1}"),
    ("x too small", lambda: ffi("umf_solve_f64", f64_result((N - 1,)), ROWS, COLS, VALS, B1,
                                trans=0),
     f"corvane(umfpack): result buffer x holds {N - 1} elements, {N} needed"),
    ("batched b 1-D", lambda: umf_solve_batched(VALS[None], B1),
     "corvane(umfpack): batched b must be 2D or 3D"),
    ("batched Ax of another batch", lambda: umf_solve_batched(np.stack([VALS, VALS]), B1[None]),
     "corvane(umfpack): batched Ax must have shape (batch, nnz) matching b"),
    ("batched Aj short", lambda: ffi("umf_solve_batched_f64", f64_result((1, N)), ROWS, COLS[:-1],
                                     VALS[None], B1[None], trans=0),
     "corvane(umfpack): Ai, Aj must have the same length"),
    ("logdet Aj short", lambda: umf_logdet(cols=COLS[:-1]),
     "corvane(umfpack): Ai, Aj, Ax must have the same length"),
    ("analysis of an empty matrix", lambda: umf_logdet(np.zeros(0), np.zeros(0, np.int32),
                                                       np.zeros(0, np.int32), 0),
     "corvane(umfpack): umfpack_di_symbolic failed (status -6)"),
    ("batched logdet Ax 1-D", lambda: umf_logdet_batched(VALS),
     "corvane(umfpack): batched Ax must have shape (batch, nnz)"),
    ("batched logdet Aj short", lambda: ffi("umf_logdet_batched_f64", f64_result((1,)), ROWS,
                                            COLS[:-1], VALS[None], n=N),
     "corvane(umfpack): Ai, Aj must have the same length"),
    ("factor Ax short", lambda: umf_factor(VALS[:-1]),
     "corvane(umfpack): Ai, Aj, Ax must have the same length"),
    ("factor index out of range", lambda: umf_factor(n=N - 1),
     f"corvane(umfpack): COO index out of range for matrix dimension {N - 1}"),
    ("kept b 3-D", lambda: solve_factor(T, np.ones((N, 1, 1))),
     "corvane(umfpack): b must be 1D or 2D"),
    ("token of 3", lambda: solve_factor(np.ones(3), B1),
     "corvane(umfpack): factor token must be int64[2]"),
    ("kept batched b 1-D", lambda: solve_factor_batched(T, B1),
     "corvane(umfpack): batched b must be 2D or 3D"),
    ("tokens (3, 2) for batch 4", lambda: solve_factor_batched(np.ones((3, 2)), np.ones((4, N))),
     "corvane(umfpack): token must be int64[2] or (batch, 2) matching b"),
    ("logdet token of 4", lambda: logdet_factor(np.ones(4)),
     "corvane(umfpack): factor token must be int64[2]"),
    ("batched logdet token (2)", lambda: logdet_factor_batched(T),
     "corvane(umfpack): batched token must be (batch, 2)"),
    ("empty token", lambda: logdet_factor(np.zeros(2)),
     "corvane(umfpack): invalid factor token (empty)"),
    ("never issued", lambda: solve_factor([2 ** 62, 0], B1), STALE),
    ("negative id", lambda: logdet_factor_batched([[-1, 0]]), STALE),
]
INTERNAL_ERRORS = [
    ("singular logdet", lambda: umf_logdet(np.zeros_like(VALS)), SINGULAR),
    ("singular solve", lambda: umf_solve(B1, values=np.zeros_like(VALS)), SINGULAR),
    ("singular factor", lambda: umf_factor(np.zeros_like(VALS)), SINGULAR),
    ("singular batch item", lambda: umf_logdet_batched(np.stack([VALS, 0 * VALS])), SINGULAR),
]


@pytest.mark.parametrize("name, call, text", ERRORS, ids=[e[0] for e in ERRORS])
def test_invalid_argument_texts(name, call, text):
    expect_error("INVALID_ARGUMENT", text, call)


@pytest.mark.parametrize("name, call, text", INTERNAL_ERRORS, ids=[e[0] for e in INTERNAL_ERRORS])
def test_internal_texts(name, call, text):
    expect_error("INTERNAL", text, call)
