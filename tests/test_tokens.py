import jax
import numpy as np
import pytest
import scipy.sparse as sp

import corvane_cpp
from support import coo, expect_error, f64_result, ffi, random_spd

A = random_spd(25, 0.2, seed=21)
N = A.shape[0]
ROWS, COLS, VALS = coo(A)

STALE = ("corvane: stale factor token -- more than set_token_cache_size() newer tokens were "
         "created since this one (or clear_cache ran); refactor, or raise the token cache size")


def factor(values=VALS, rows=ROWS, cols=COLS, n=N):
    return np.asarray(ffi("factor_f64", jax.ShapeDtypeStruct((2,), np.int64), rows, cols, values,
                          n=n))


def solve_factor(token, b, mode=0):
    b = np.asarray(b, np.float64)
    return np.asarray(ffi("solve_factor_f64", f64_result(b.shape), np.asarray(token, np.int64), b,
                          mode=mode))


def solve_factor_batched(token, b, mode=0):
    return np.asarray(ffi("solve_factor_batched_f64", f64_result(b.shape),
                          np.asarray(token, np.int64), b, mode=mode))


def logdet_factor(token):
    return float(ffi("logdet_factor_f64", f64_result(), np.asarray(token, np.int64)))


def logdet_factor_batched(tokens):
    tokens = np.asarray(tokens, np.int64)
    return np.asarray(ffi("logdet_factor_batched_f64", f64_result((tokens.shape[0],)), tokens))


def logdet(values=VALS):
    return float(ffi("logdet_f64", f64_result(), ROWS, COLS, values, n=N))


@pytest.fixture(autouse=True)
def fresh_state():
    corvane_cpp.clear_cache()
    yield
    corvane_cpp.set_token_cache_size(64)
    corvane_cpp.clear_cache()


def test_factor_then_use():
    token = factor()
    assert token[0] > 0 and token[1] == 0
    assert logdet_factor(token) == logdet()
    b = np.random.default_rng(0).standard_normal((N, 2))
    np.testing.assert_allclose(A @ solve_factor(token, b), b, atol=1e-10)
    # Any shape holding two words is a token.
    np.testing.assert_array_equal(solve_factor(token.reshape(1, 2), b), solve_factor(token, b))


def test_ids_count_up_and_reuse_the_cached_factor():
    before = corvane_cpp.factorization_count()
    first, second = factor(), factor()
    assert second[0] == first[0] + 1
    assert corvane_cpp.factorization_count() - before == 1


def test_eviction_after_bound():
    tokens = [factor(VALS * (1 + k % 3)) for k in range(65)]
    expect_error("INVALID_ARGUMENT", STALE, logdet_factor, tokens[0])
    assert logdet_factor(tokens[1]) == pytest.approx(logdet(VALS * 2))


def test_zero_bound_behaves_as_one():
    corvane_cpp.set_token_cache_size(0)
    first, second = factor(), factor()
    expect_error("INVALID_ARGUMENT", STALE, logdet_factor, first)
    assert logdet_factor(second) == logdet()


def test_lowered_bound_applies_at_next_insertion():
    tokens = [factor() for _ in range(5)]
    corvane_cpp.set_token_cache_size(2)
    assert logdet_factor(tokens[0]) == logdet()  # nothing evicted yet
    newest = factor()
    for old in tokens[:4]:
        expect_error("INVALID_ARGUMENT", STALE, logdet_factor, old)
    assert logdet_factor(tokens[4]) == logdet_factor(newest)


def test_clear_cache_makes_tokens_stale_and_numbering_continues():
    token = factor()
    corvane_cpp.clear_cache()
    b = np.ones(N)
    for call in (lambda: logdet_factor(token), lambda: solve_factor(token, b),
                 lambda: solve_factor_batched(token, b[None]),
                 lambda: logdet_factor_batched(token[None])):
        expect_error("INVALID_ARGUMENT", STALE, call)
    again = factor()
    assert again[0] > token[0]


@pytest.mark.parametrize("word0, text", [
    (0, "corvane: invalid factor token (empty)"),
    (-1, STALE),  # a huge unsigned id, never issued: stale, not empty
    (2**62, STALE),
])
def test_bad_ids(word0, text):
    expect_error("INVALID_ARGUMENT", text, logdet_factor, [word0, 0])


def test_word_1_is_ignored():
    token = factor()
    assert logdet_factor([token[0], -12345]) == logdet()


def test_batched_solve_with_shared_and_per_item_tokens():
    rng = np.random.default_rng(3)
    b = rng.standard_normal((3, N, 2))
    shared = factor()
    x = solve_factor_batched(shared, b)
    for k in range(3):
        np.testing.assert_allclose(A @ x[k], b[k], atol=1e-10)
    per_item = np.stack([factor(VALS * s) for s in (1.0, 2.0, 4.0)])
    x = solve_factor_batched(per_item, b[:, :, 0])
    for k, s in enumerate((1.0, 2.0, 4.0)):
        np.testing.assert_allclose(s * (A @ x[k]), b[k, :, 0], atol=1e-10)


def test_batched_logdets():
    tokens = np.stack([factor(VALS * s) for s in (1.0, 3.0)])
    np.testing.assert_allclose(logdet_factor_batched(tokens),
                               [logdet(), logdet(VALS * 3.0)], rtol=1e-14)
    stale = tokens.copy()
    corvane_cpp.set_token_cache_size(1)
    factor()
    expect_error("INVALID_ARGUMENT", STALE, logdet_factor_batched, stale)


def test_indefinite_matrix_creates_no_token():
    first = factor()
    expect_error("INTERNAL", "corvane: matrix is not positive definite (failure at column 0)",
                 factor, -VALS)
    assert factor()[0] == first[0] + 1


def test_solve_with_a_dimension_mismatch_fails_in_cholmod():
    token = factor()
    with pytest.raises(Exception) as info:
        solve_factor(token, np.ones(N + 1))
    assert str(info.value).startswith("INTERNAL: corvane: cholmod_solve failed (status ")


TOKEN = np.array([1, 0], np.int64)
ERRORS = [
    ("b 3-D", lambda: solve_factor(TOKEN, np.ones((N, 1, 1))), "corvane: b must be 1D or 2D"),
    ("token of 3 words", lambda: solve_factor(np.ones(3), np.ones(N)),
     "corvane: factor token must be int64[2]"),
    ("mode 9", lambda: solve_factor(TOKEN, np.ones(N), 9), "corvane: invalid solve mode"),
    ("logdet token of 4 words", lambda: logdet_factor(np.ones(4)),
     "corvane: factor token must be int64[2]"),
    ("batched b 1-D", lambda: solve_factor_batched(TOKEN, np.ones(N)),
     "corvane: batched b must be 2D or 3D"),
    ("batched token (1, 2) for batch 2", lambda: solve_factor_batched(TOKEN[None], np.ones((2, N))),
     "corvane: token must be int64[2] or (batch, 2) matching b"),
    ("batched token (2, 1)", lambda: solve_factor_batched(np.ones((2, 1)), np.ones((2, N))),
     "corvane: token must be int64[2] or (batch, 2) matching b"),
    ("batched mode -1", lambda: solve_factor_batched(TOKEN, np.ones((1, N)), -1),
     "corvane: invalid solve mode"),
    ("batched logdet token (2)", lambda: logdet_factor_batched(TOKEN),
     "corvane: batched token must be (batch, 2)"),
    ("batched logdet token (1, 3)", lambda: logdet_factor_batched(np.ones((1, 3))),
     "corvane: batched token must be (batch, 2)"),
]


@pytest.mark.parametrize("name, call, text", ERRORS, ids=[e[0] for e in ERRORS])
def test_errors(name, call, text):
    expect_error("INVALID_ARGUMENT", text, call)
