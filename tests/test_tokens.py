"""Kept factors: a factor handler hands out a token, and the token handlers
solve with it and report its log-determinant. One table over CHOLMOD, KLU and
UMFPACK; where a back end answers differently, its row of BACKENDS says how."""

from dataclasses import dataclass
from typing import Callable

import jax
import numpy as np
import pytest
import scipy.sparse as sp

import corvane_cpp
from support import (coo, counted_factorizations, expect_error, f64_result, ffi, random_general,
                     random_spd, restore_default_settings)

N = 25
I2 = np.array([0, 1], np.int32)
INVALID = "INVALID_ARGUMENT"
DIMENSION = "b has {rows} rows but the kept factor has dimension {n}"


@dataclass(frozen=True)
class Backend:
    name: str
    prefix: str  # of the handler names
    op: str  # the solve attribute: CHOLMOD's mode, the LU back ends' trans
    transposes: bool  # whether op=1 solves with A' (for CHOLMOD it selects a factor solve)
    matrix: sp.csr_matrix
    set_cache_size: Callable[[int], None]
    failing_scale: float  # values times this make the factorization fail ...
    failure: str  # ... with this INTERNAL text
    too_few_rows: tuple  # (code, text) when b has fewer rows than the kept factor
    too_many_rows: tuple  # (code, text) when b has more

    @property
    def error(self):
        return "corvane" if self.name == "cholmod" else f"corvane({self.name})"

    @property
    def stale(self):
        return (f"{self.error}: stale factor token -- more than set_token_cache_size() newer "
                "tokens were created since this one (or clear_cache ran); refactor, or raise the "
                "token cache size")

    @property
    def vals(self):
        return coo(self.matrix)[2]

    @property
    def dense(self):
        return self.matrix.toarray()

    def ops(self):
        """(attribute value, the matrix that solve inverts)."""
        return [(0, self.dense)] + ([(1, self.dense.T)] if self.transposes else [])

    def factor(self, values=None, rows=None, cols=None, n=N):
        r, c, v = coo(self.matrix)
        return np.asarray(ffi(f"{self.prefix}factor_f64", jax.ShapeDtypeStruct((2,), np.int64),
                              r if rows is None else rows, c if cols is None else cols,
                              v if values is None else values, n=n))

    def logdet(self, values=None):
        r, c, v = coo(self.matrix)
        return float(ffi(f"{self.prefix}logdet_f64", f64_result(), r, c,
                         v if values is None else values, n=N))

    def solve_factor(self, token, b, op=0):
        b = np.asarray(b, np.float64)
        return np.asarray(ffi(f"{self.prefix}solve_factor_f64", f64_result(b.shape),
                              np.asarray(token, np.int64), b, **{self.op: op}))

    def solve_factor_batched(self, token, b, op=0):
        b = np.asarray(b, np.float64)
        return np.asarray(ffi(f"{self.prefix}solve_factor_batched_f64", f64_result(b.shape),
                              np.asarray(token, np.int64), b, **{self.op: op}))

    def logdet_factor(self, token):
        return float(ffi(f"{self.prefix}logdet_factor_f64", f64_result(),
                         np.asarray(token, np.int64)))

    def logdet_factor_batched(self, tokens):
        tokens = np.asarray(tokens, np.int64)
        return np.asarray(ffi(f"{self.prefix}logdet_factor_batched_f64",
                              f64_result((tokens.shape[0],)), tokens))


GENERAL = random_general(N, 0.15, seed=71)
BACKENDS = {
    "cholmod": Backend(
        "cholmod", "", "mode", False, random_spd(N, 0.2, seed=21), corvane_cpp.set_num_cache_size,
        -1.0, "corvane: matrix is not positive definite (failure at column 0)",
        # CHOLMOD itself refuses a block of another dimension.
        ("INTERNAL", "corvane: cholmod_solve failed (status -4)"),
        ("INTERNAL", "corvane: cholmod_solve failed (status -4)")),
    "klu": Backend(
        "klu", "lu_", "trans", True, GENERAL, corvane_cpp.set_lu_cache_size,
        0.0, "corvane(klu): klu_factor failed (status 1; matrix may be singular)",
        # Only a larger b is caught before klu_solve, which refuses a smaller one.
        ("INTERNAL", "corvane(klu): klu_solve failed (status -3)"),
        (INVALID, "corvane(klu): " + DIMENSION)),
    "umfpack": Backend(
        "umfpack", "umf_", "trans", True, GENERAL, corvane_cpp.set_umf_cache_size,
        0.0, "corvane(umfpack): umfpack_di_numeric failed (status 1; matrix may be singular)",
        (INVALID, "corvane(umfpack): " + DIMENSION),
        (INVALID, "corvane(umfpack): " + DIMENSION)),
}
each_backend = pytest.mark.parametrize("be", BACKENDS.values(), ids=BACKENDS.keys())


@pytest.fixture(autouse=True)
def fresh_state():
    corvane_cpp.clear_cache()
    yield
    restore_default_settings()


def every_token_handler(be, token):
    b = np.ones(N)
    return [lambda: be.logdet_factor(token), lambda: be.solve_factor(token, b),
            lambda: be.solve_factor_batched(token, b[None]),
            lambda: be.logdet_factor_batched(np.asarray(token)[None])]


# --- making and using tokens ---------------------------------------------------

@each_backend
def test_factor_then_use(be):
    token = be.factor()
    assert token[0] > 0 and token[1] == 0
    assert be.logdet_factor(token) == be.logdet()
    b = np.random.default_rng(0).standard_normal((N, 2))
    for op, matrix in be.ops():
        x = be.solve_factor(token, b, op)
        np.testing.assert_allclose(matrix @ x, b, atol=1e-10)
        # Any shape holding two words is a token.
        np.testing.assert_array_equal(be.solve_factor(token.reshape(1, 2), b, op), x)
    small = be.factor(np.array([3.0, 4.0]), I2, I2, 2)
    assert be.logdet_factor(small) == pytest.approx(np.log(12.0))


@each_backend
def test_ids_count_up_and_reuse_the_cached_factor(be):
    first, made = counted_factorizations(be.factor)
    assert made == 1
    second, made = counted_factorizations(be.factor)
    assert made == 0 and second[0] == first[0] + 1
    assert counted_factorizations(be.logdet)[1] == 0


@each_backend
def test_ids_count_per_back_end(be):
    first = be.factor()
    others = [[other.factor() for _ in range(3)] for other in BACKENDS.values() if other is not be]
    assert be.factor()[0] == first[0] + 1  # the other back ends' tokens took none of its ids
    for tokens in others:
        assert tokens[2][0] == tokens[0][0] + 2


@each_backend
def test_word_1_is_ignored(be):
    token = be.factor()
    assert be.logdet_factor([token[0], -12345]) == be.logdet()


@each_backend
def test_batched_solve_with_shared_and_per_item_tokens(be):
    b = np.random.default_rng(3).standard_normal((4, N, 2))
    shared = be.factor()
    scales = (1.0, 2.0, 1.0, 4.0)  # the first token twice
    per_item = np.stack([shared, be.factor(2 * be.vals), shared, be.factor(4 * be.vals)])
    for op, matrix in be.ops():
        for tokens, item_scales in ((shared, (1.0,) * 4), (per_item, scales)):
            for block in (b, b[:, :, 0]):
                x = be.solve_factor_batched(tokens, block, op)
                for k, s in enumerate(item_scales):
                    np.testing.assert_allclose(s * (matrix @ x[k]), block[k], atol=1e-10)


@each_backend
def test_batched_logdets(be):
    tokens = np.stack([be.factor(be.vals * s) for s in (1.0, 3.0)])
    logdets = be.logdet_factor_batched(tokens)
    np.testing.assert_allclose(logdets, [be.logdet(), be.logdet(3 * be.vals)], rtol=1e-14)
    np.testing.assert_allclose(logdets, [np.linalg.slogdet(s * be.dense)[1] for s in (1.0, 3.0)],
                               rtol=1e-13)
    corvane_cpp.set_token_cache_size(1)
    be.factor()
    expect_error(INVALID, be.stale, be.logdet_factor_batched, tokens)


@each_backend
def test_kept_factor_outlives_its_cache_entry(be):
    be.set_cache_size(1)
    token = be.factor()
    be.logdet(3 * be.vals)  # overwrites the only cache entry
    b = np.ones(N)
    np.testing.assert_allclose(be.dense @ be.solve_factor(token, b), b, atol=1e-10)
    assert counted_factorizations(be.logdet)[1] == 1  # the kept factor is no longer in the cache


@each_backend
def test_failed_factorization_creates_no_token(be):
    first = be.factor()
    expect_error("INTERNAL", be.failure, be.factor, be.failing_scale * be.vals)
    assert be.factor()[0] == first[0] + 1


# --- the token bound and staleness ---------------------------------------------

@each_backend
@pytest.mark.parametrize("bound", [None, 2], ids=["default 64", "2"])
def test_eviction_after_bound(be, bound):
    if bound is not None:
        corvane_cpp.set_token_cache_size(bound)
    tokens = [be.factor(be.vals * (1 + k % 3)) for k in range((bound or 64) + 1)]
    expect_error(INVALID, be.stale, be.logdet_factor, tokens[0])
    assert be.logdet_factor(tokens[1]) == pytest.approx(np.linalg.slogdet(2 * be.dense)[1],
                                                        rel=1e-13)


@each_backend
def test_zero_bound_behaves_as_one(be):
    corvane_cpp.set_token_cache_size(0)
    first, second = be.factor(), be.factor()
    expect_error(INVALID, be.stale, be.logdet_factor, first)
    assert be.logdet_factor(second) == be.logdet()


@each_backend
def test_lowered_bound_applies_at_next_insertion(be):
    tokens = [be.factor() for _ in range(5)]
    corvane_cpp.set_token_cache_size(2)
    assert be.logdet_factor(tokens[0]) == be.logdet()  # nothing evicted yet
    newest = be.factor()
    for old in tokens[:4]:
        expect_error(INVALID, be.stale, be.logdet_factor, old)
    assert be.logdet_factor(tokens[4]) == be.logdet_factor(newest)


@each_backend
def test_clear_cache_makes_tokens_stale_and_numbering_continues(be):
    token = be.factor()
    corvane_cpp.clear_cache()
    for call in every_token_handler(be, token):
        expect_error(INVALID, be.stale, call)
    assert be.factor()[0] == token[0] + 1


@each_backend
@pytest.mark.parametrize("word0, empty", [(0, True), (-1, False), (2**62, False)],
                         ids=["0 empty", "-1 huge unsigned", "2**62 never issued"])
def test_bad_ids(be, word0, empty):
    text = f"{be.error}: invalid factor token (empty)" if empty else be.stale
    for call in every_token_handler(be, np.array([word0, 0], np.int64)):
        expect_error(INVALID, text, call)


# --- b of another dimension, and error texts ---------------------------------

MISMATCHES = [
    ("fewer rows", lambda be, t: be.solve_factor(t, np.ones(N - 1)), N - 1),
    ("more rows", lambda be, t: be.solve_factor(t, np.ones(N + 1)), N + 1),
    ("more rows, 2-D", lambda be, t: be.solve_factor(t, np.ones((N + 1, 3))), N + 1),
    ("batched, shared token", lambda be, t: be.solve_factor_batched(t, np.ones((2, N + 5))), N + 5),
    ("batched, token per item",
     lambda be, t: be.solve_factor_batched(np.stack([t, t]), np.ones((2, 1, 4))), 1),
]


@each_backend
@pytest.mark.parametrize("name, call, rows", MISMATCHES, ids=[m[0] for m in MISMATCHES])
def test_b_of_another_dimension(be, name, call, rows):
    code, text = be.too_few_rows if rows < N else be.too_many_rows
    expect_error(code, text.format(rows=rows, n=N), call, be, be.factor())


T = np.array([1, 0], np.int64)
# (name, call, text after the back end's prefix), for every back end.
ERRORS = [
    ("b 3-D", lambda be: be.solve_factor(T, np.ones((N, 1, 1))), "b must be 1D or 2D"),
    ("token of 3 words", lambda be: be.solve_factor(np.ones(3), np.ones(N)),
     "factor token must be int64[2]"),
    ("logdet token of 4 words", lambda be: be.logdet_factor(np.ones(4)),
     "factor token must be int64[2]"),
    ("batched b 1-D", lambda be: be.solve_factor_batched(T, np.ones(N)),
     "batched b must be 2D or 3D"),
    ("batched token (1, 2) for batch 2",
     lambda be: be.solve_factor_batched(T[None], np.ones((2, N))),
     "token must be int64[2] or (batch, 2) matching b"),
    ("batched token (3, 2) for batch 4",
     lambda be: be.solve_factor_batched(np.ones((3, 2)), np.ones((4, N))),
     "token must be int64[2] or (batch, 2) matching b"),
    ("batched token (2, 1)", lambda be: be.solve_factor_batched(np.ones((2, 1)), np.ones((2, N))),
     "token must be int64[2] or (batch, 2) matching b"),
    ("batched logdet token (2)", lambda be: be.logdet_factor_batched(T),
     "batched token must be (batch, 2)"),
    ("batched logdet token (1, 3)", lambda be: be.logdet_factor_batched(np.ones((1, 3))),
     "batched token must be (batch, 2)"),
    ("factor Ax short", lambda be: be.factor(be.vals[:-1]),
     "Ai, Aj, Ax must have the same length"),
    ("factor index out of range", lambda be: be.factor(n=N - 1),
     f"COO index out of range for matrix dimension {N - 1}"),
]
CHOLMOD_ERRORS = [
    ("mode 9", lambda be: be.solve_factor(T, np.ones(N), 9), "invalid solve mode"),
    ("batched mode -1", lambda be: be.solve_factor_batched(T, np.ones((1, N)), -1),
     "invalid solve mode"),
]
ERROR_CASES = ([(be, *case) for be in BACKENDS.values() for case in ERRORS]
               + [(BACKENDS["cholmod"], *case) for case in CHOLMOD_ERRORS])


@pytest.mark.parametrize("be, name, call, text", ERROR_CASES,
                         ids=[f"{c[0].name}-{c[1]}" for c in ERROR_CASES])
def test_invalid_argument_texts(be, name, call, text):
    expect_error(INVALID, f"{be.error}: {text}", call, be)
