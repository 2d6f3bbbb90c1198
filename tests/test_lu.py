"""KLU and UMFPACK through the handlers that take a COO matrix: one table over
the two LU back ends. Answers against SciPy and NumPy, the numeric cache, the
panel paths and the exact error texts; kept factors are in test_tokens.py."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import corvane_cpp
from support import coo, expect_error, f64_result, ffi, random_general, restore_default_settings

A = random_general(25, 0.15, seed=71)
N = A.shape[0]  # odd, so det(-A) = -det(A)
ROWS, COLS, VALS = coo(A)
DENSE = A.toarray()

# Handler-name prefix, the numeric cache's size setter, and the text of a
# factorization that finds the matrix singular.
BACKENDS = {
    "klu": ("lu", corvane_cpp.set_lu_cache_size,
            "corvane(klu): klu_factor failed (status 1; matrix may be singular)"),
    "umfpack": ("umf", corvane_cpp.set_umf_cache_size,
                "corvane(umfpack): umfpack_di_numeric failed (status 1; matrix may be singular)"),
}
each_backend = pytest.mark.parametrize("backend", BACKENDS)


def handler(backend, name):
    return f"{BACKENDS[backend][0]}_{name}_f64"


def singular(backend):
    return BACKENDS[backend][2]


def solve(backend, b, trans=0, values=VALS, rows=ROWS, cols=COLS):
    b = np.asarray(b, np.float64)
    return np.asarray(ffi(handler(backend, "solve"), f64_result(b.shape), rows, cols, values, b,
                          trans=trans))


def solve_batched(backend, values, b, trans=0):
    return np.asarray(ffi(handler(backend, "solve_batched"), f64_result(b.shape), ROWS, COLS,
                          values, b, trans=trans))


def logdet(backend, values=VALS, rows=ROWS, cols=COLS, n=N):
    return float(ffi(handler(backend, "logdet"), f64_result(), rows, cols, values, n=n))


def logdet_batched(backend, values):
    return np.asarray(ffi(handler(backend, "logdet_batched"), f64_result((values.shape[0],)),
                          ROWS, COLS, values, n=N))


def with_duplicates(rows, cols, vals):
    """Every entry split in two, scrambled: the matrix is unchanged."""
    order = np.random.default_rng(0).permutation(2 * len(rows))
    return (np.tile(rows, 2)[order], np.tile(cols, 2)[order],
            np.concatenate([0.25 * vals, 0.75 * vals])[order])


@pytest.fixture(autouse=True)
def fresh_state():
    corvane_cpp.clear_cache()
    yield
    restore_default_settings()


# --- solves --------------------------------------------------------------------

@each_backend
@pytest.mark.parametrize("trans", [0, 1])  # any other trans is refused (test_hostile_inputs.py)
@pytest.mark.parametrize("shape", [(N,), (N, 3), (N, 130)], ids=["n", "n-3", "n-130"])
def test_solves_against_scipy(backend, trans, shape):
    b = np.random.default_rng(shape[-1] + trans).standard_normal(shape)
    expected = spla.spsolve((A if trans == 0 else A.T).tocsc(), b).reshape(shape)
    x = solve(backend, b, trans)
    np.testing.assert_allclose(x, expected, rtol=1e-10, atol=1e-12)
    rows, cols, vals = with_duplicates(ROWS, COLS, VALS)
    np.testing.assert_allclose(solve(backend, b, trans, vals, rows, cols), expected, rtol=1e-10,
                               atol=1e-12)
    if x.ndim == 2:
        np.testing.assert_allclose(solve(backend, b[:, 0], trans), x[:, 0], rtol=1e-12)


SCALES = (1.0, 2.0, 1.0, -1.0, 3.0)


@each_backend
def test_batched_solves_per_item(backend):
    values = np.stack([s * VALS for s in SCALES])
    b = np.random.default_rng(4).standard_normal((len(SCALES), N, 2))
    for trans, op in ((0, DENSE), (1, DENSE.T)):
        x = solve_batched(backend, values, b, trans)
        for k, s in enumerate(SCALES):
            np.testing.assert_allclose(s * op @ x[k], b[k], atol=1e-10)
        # (batch, n) solves in place, (batch, n, nrhs) column by column: the same numbers.
        np.testing.assert_array_equal(solve_batched(backend, values, b[:, :, 1], trans), x[:, :, 1])


WIDE = textwrap.dedent("""
    import sys
    import numpy as np
    sys.path.insert(0, {tests!r})
    import conftest
    from test_lu import solve, N
    rng = np.random.default_rng(9)
    out = {{}}
    for ncols in (127, 128, 200):
        b = rng.standard_normal((N, ncols))
        out["b%d" % ncols] = b
        for trans in (0, 1):
            out["%d-%d" % (trans, ncols)] = solve({backend!r}, b, trans)
    np.savez({out!r}, **out)
""")


@each_backend
def test_panel_paths_agree(backend, tmp_path):
    """127 columns run on the calling thread (KLU: under the factor's lock),
    128+ on panel workers (KLU: with private copies of the factor's record):
    the same numbers, column for column, and the right ones."""
    results = {}
    for threads in ("4", "1"):
        path = tmp_path / f"x{threads}.npz"
        env = dict(os.environ, CORVANE_NUM_THREADS=threads)
        script = WIDE.format(tests=os.path.dirname(__file__), backend=backend, out=str(path))
        subprocess.run([sys.executable, "-c", script], env=env, check=True)
        results[threads] = np.load(path)
    for ncols in (127, 128, 200):
        for trans, op in ((0, DENSE), (1, DENSE.T)):
            key = f"{trans}-{ncols}"
            np.testing.assert_array_equal(results["4"][key], results["1"][key])
            np.testing.assert_allclose(op @ results["4"][key], results["4"][f"b{ncols}"],
                                       atol=1e-10)


# --- log-determinants and the numeric cache ------------------------------------

I2 = np.array([0, 1], np.int32)
LOGDETS = [
    ("random nonsymmetric", ROWS, COLS, VALS, N),
    ("negative determinant", ROWS, COLS, -VALS, N),  # only |det| is reported
    ("duplicates summed", np.array([0, 0, 1], np.int32), np.array([0, 0, 1], np.int32),
     np.array([1.0, 2.0, 4.0]), 2),
    ("determinant overflows a double", I2, I2, np.array([1e200, 1e200]), 2),
    ("determinant underflows a double", I2, I2, np.array([1e-200, 1e-200]), 2),
    ("permutation", np.array([0, 1, 2], np.int32), np.array([2, 0, 1], np.int32),
     np.array([2.0, -3.0, 5.0]), 3),
]


@each_backend
@pytest.mark.parametrize("name, rows, cols, values, n", LOGDETS, ids=[c[0] for c in LOGDETS])
def test_logdet_against_slogdet(backend, name, rows, cols, values, n):
    dense = sp.coo_matrix((values, (rows, cols)), shape=(n, n)).toarray()  # sums duplicates
    expected = np.linalg.slogdet(dense)[1]
    assert np.isfinite(expected)
    assert logdet(backend, values, rows, cols, n) == pytest.approx(expected, rel=1e-13)


@each_backend
def test_batched_logdet_per_item(backend):
    values = np.stack([s * VALS for s in SCALES])
    np.testing.assert_allclose(logdet_batched(backend, values),
                               [np.linalg.slogdet(s * DENSE)[1] for s in SCALES], rtol=1e-13)


ZERO_COLUMN = np.where(COLS == 0, 0.0, VALS)
SINGULAR_MATRICES = [
    ("column 1 empty", np.array([0, 1, 0], np.int32), np.array([0, 0, 0], np.int32),
     np.ones(3), 2),
    ("column 0 all zero, structure unchanged", ROWS, COLS, ZERO_COLUMN, N),
]


@each_backend
@pytest.mark.parametrize("name, rows, cols, values, n", SINGULAR_MATRICES,
                         ids=[c[0] for c in SINGULAR_MATRICES])
def test_singular_matrix_fails_and_caches_no_factor(backend, name, rows, cols, values, n):
    before = corvane_cpp.factorization_count()
    for _ in range(2):  # a cached failure would answer differently the second time
        expect_error("INTERNAL", singular(backend), logdet, backend, values, rows, cols, n)
    assert corvane_cpp.factorization_count() == before
    assert corvane_cpp.cache_size() == 1  # the pattern (analysis) alone
    assert logdet(backend) == pytest.approx(np.linalg.slogdet(DENSE)[1], rel=1e-13)


@each_backend
@pytest.mark.parametrize("capacity, made", [(32, 2), (1, 4)])
def test_numeric_cache_capacity(backend, capacity, made):
    """Alternating two value sets: factorized once each, or on every call
    when only one factor fits; the last one made is still found."""
    BACKENDS[backend][1](capacity)
    before = corvane_cpp.factorization_count()
    results = [logdet(backend, v) for v in (VALS, 2 * VALS, VALS, 2 * VALS)]
    assert corvane_cpp.factorization_count() - before == made
    assert results[0] == pytest.approx(np.linalg.slogdet(DENSE)[1], rel=1e-13)
    assert results[1] == pytest.approx(np.linalg.slogdet(2 * DENSE)[1], rel=1e-13)
    assert results[2] == results[0]
    logdet(backend, 2 * VALS)
    assert corvane_cpp.factorization_count() - before == made


# --- error texts --------------------------------------------------------------

B1 = np.ones(N)
# (name, call, text after "corvane(<back end>): "), for both back ends.
ERRORS = [
    ("b 3-D", lambda be: solve(be, np.ones((N, 1, 1))), "b must be 1D or 2D"),
    ("Ax short", lambda be: solve(be, B1, values=VALS[:-1]),
     "Ai, Aj, Ax must have the same length"),
    ("index equal to b's n", lambda be: solve(be, np.ones(N - 1)),
     f"COO index out of range for matrix dimension {N - 1}"),
    ("x too small", lambda be: ffi(handler(be, "solve"), f64_result((N - 1,)), ROWS, COLS, VALS,
                                   B1, trans=0),
     f"result buffer x holds {N - 1} elements, {N} needed"),
    ("batched b 1-D", lambda be: solve_batched(be, VALS[None], B1), "batched b must be 2D or 3D"),
    ("batched Ax of another batch", lambda be: solve_batched(be, np.stack([VALS, VALS]), B1[None]),
     "batched Ax must have shape (batch, nnz) matching b"),
    ("batched Aj short", lambda be: ffi(handler(be, "solve_batched"), f64_result((1, N)), ROWS,
                                        COLS[:-1], VALS[None], B1[None], trans=0),
     "Ai, Aj must have the same length"),
    ("logdet Aj short", lambda be: logdet(be, cols=COLS[:-1]),
     "Ai, Aj, Ax must have the same length"),
    ("batched logdet Ax 1-D", lambda be: logdet_batched(be, VALS),
     "batched Ax must have shape (batch, nnz)"),
    ("batched logdet Aj short", lambda be: ffi(handler(be, "logdet_batched"), f64_result((1,)),
                                               ROWS, COLS[:-1], VALS[None], n=N),
     "Ai, Aj must have the same length"),
]
UMFPACK_ERRORS = [
    ("analysis of an empty matrix", lambda be: logdet(be, np.zeros(0), np.zeros(0, np.int32),
                                                      np.zeros(0, np.int32), 0),
     "umfpack_di_symbolic failed (status -6)"),
]
ERROR_CASES = ([(be, *case) for be in BACKENDS for case in ERRORS]
               + [("umfpack", *case) for case in UMFPACK_ERRORS])


@pytest.mark.parametrize("backend, name, call, text", ERROR_CASES,
                         ids=[f"{c[0]}-{c[1]}" for c in ERROR_CASES])
def test_invalid_argument_texts(backend, name, call, text):
    expect_error("INVALID_ARGUMENT", f"corvane({backend}): {text}", call, backend)


SINGULAR_CALLS = [
    ("logdet", lambda be: logdet(be, np.zeros_like(VALS))),
    ("solve", lambda be: solve(be, B1, values=np.zeros_like(VALS))),
    ("batch item", lambda be: logdet_batched(be, np.stack([VALS, 0 * VALS]))),
]


@each_backend
@pytest.mark.parametrize("name, call", SINGULAR_CALLS, ids=[c[0] for c in SINGULAR_CALLS])
def test_singular_texts(backend, name, call):
    expect_error("INTERNAL", singular(backend), call, backend)
