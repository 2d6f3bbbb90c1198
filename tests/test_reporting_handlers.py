"""The try_ handlers, which report a failed factorization as NaN in the
failing item (or as the failed-factor token {0, 1}) where their base handlers
fail the call, and the LU sign-and-log-determinant handlers (slogdet)."""

import jax
import numpy as np
import pytest

from support import f64_result, ffi

pytestmark = pytest.mark.usefixtures("fresh_caches")

PREFIX = {"cholmod": "corvane: ", "klu": "corvane(klu): ", "umfpack": "corvane(umfpack): "}
HANDLER_PREFIX = {"cholmod": "", "klu": "lu_", "umfpack": "umf_"}
OP = {"cholmod": "mode", "klu": "trans", "umfpack": "trans"}
FAILURES = {"cholmod": ["indefinite", "nan"], "klu": ["singular", "nan"],
            "umfpack": ["singular", "nan"]}
FAILED_TOKEN = np.array([0, 1], np.int64)

# One pattern for every value set: a tridiagonal 5 x 5 matrix and a corner pair.
N = 5
_D = np.arange(N)
ROWS = np.concatenate([_D, _D[:-1], _D[1:], [0, N - 1]]).astype(np.int32)
COLS = np.concatenate([_D, _D[1:], _D[:-1], [N - 1, 0]]).astype(np.int32)
NNZ = ROWS.size
B = np.random.default_rng(3).standard_normal((N, 2))


def good_values(seed):
    """Diagonally dominant values: SPD as CHOLMOD reads them (the upper
    triangle), nonsymmetric for the LU back ends."""
    rng = np.random.default_rng(seed)
    return np.where(ROWS == COLS, 5.0 + rng.uniform(0.0, 1.0, NNZ), rng.uniform(-1.0, 1.0, NNZ))


def failing_values(failure):
    values = good_values(99)
    if failure == "indefinite":
        values[2] = -10.0  # a diagonal entry
    elif failure == "singular":
        values[ROWS == 2] = 0.0  # row 2 vanishes; its entries stay in the pattern
    else:
        values[NNZ - 2] = np.nan  # the upper corner entry, which CHOLMOD reads too
    return values


def batch(failure):
    """Three value sets, the middle one failing."""
    return np.stack([good_values(1), failing_values(failure), good_values(2)])


def error_text(fn, *args):
    with pytest.raises(jax.errors.JaxRuntimeError) as info:
        jax.block_until_ready(fn(*args))
    return str(info.value)


# --- handlers on triplets: each runner takes (handler, backend, values of shape (k, nnz))
# and gives the k items' results stacked, calling a single-item handler once an item.

def solve(handler, backend, values, rows=ROWS, cols=COLS):
    return np.stack([ffi(handler, f64_result(B.shape), rows, cols, v, B, **{OP[backend]: 0})
                     for v in values])


def solve_batched(handler, backend, values, rows=ROWS, cols=COLS):
    b = np.stack([B[:, 0]] * len(values))
    return np.asarray(ffi(handler, f64_result(b.shape), rows, cols, values, b,
                          **{OP[backend]: 1}))


def logdet(handler, backend, values, rows=ROWS, cols=COLS):
    return np.stack([ffi(handler, f64_result(), rows, cols, v, n=N) for v in values])


def logdet_batched(handler, backend, values, rows=ROWS, cols=COLS):
    return np.asarray(ffi(handler, f64_result((len(values),)), rows, cols, values, n=N))


def selinv(handler, backend, values, rows=ROWS, cols=COLS):
    return np.stack([ffi(handler, f64_result((NNZ,)), rows, cols, v, n=N) for v in values])


def slogdet(handler, backend, values, rows=ROWS, cols=COLS):
    return np.asarray(ffi(handler, f64_result((len(values), 2)), rows, cols, values, n=N))


# (backend, handler without "try_", runner, base handler and runner where they differ)
TRIPLET_KINDS = [
    ("cholmod", "solve_f64", solve, None),
    ("cholmod", "solve_batched_f64", solve_batched, None),
    ("cholmod", "logdet_f64", logdet, None),
    # CHOLMOD has no plain batched log-determinant: its twin answers as logdet_f64 does.
    ("cholmod", "logdet_batched_f64", logdet_batched, ("logdet_f64", logdet)),
    ("cholmod", "selinv_f64", selinv, None),
] + [(backend, HANDLER_PREFIX[backend] + name, runner, None)
     for backend in ("klu", "umfpack")
     for name, runner in [("solve_f64", solve), ("solve_batched_f64", solve_batched),
                          ("logdet_f64", logdet), ("logdet_batched_f64", logdet_batched),
                          ("slogdet_f64", slogdet)]]
TRIPLET_CASES = [pytest.param(backend, name, runner, base, failure, id=f"{name}-{failure}")
                 for backend, name, runner, base in TRIPLET_KINDS
                 for failure in FAILURES[backend]]


@pytest.mark.parametrize("backend, name, runner, base, failure", TRIPLET_CASES)
def test_a_failing_item_is_nan_and_the_others_are_the_base_answers(backend, name, runner, base,
                                                                    failure):
    base_name, base_runner = base or (name, runner)
    values = batch(failure)
    got = runner("try_" + name, backend, values)
    assert got.shape[0] == 3
    assert np.isnan(got[1]).all()
    np.testing.assert_array_equal(got[[0, 2]], base_runner(base_name, backend, values[[0, 2]]))
    # The base handler fails the call on the same items.
    text = error_text(base_runner, base_name, backend, values)
    assert text.startswith("INTERNAL: " + PREFIX[backend]), text


BAD_INPUTS = {
    "index out of range": lambda rows, cols: (rows, np.where(cols == N - 1, N, cols)),
    "Aj shorter than Ai": lambda rows, cols: (rows, cols[:-1]),
}


def bad_input_text(backend, batched, bad):
    if bad == "index out of range":
        return f"INVALID_ARGUMENT: {PREFIX[backend]}COO index out of range for matrix dimension {N}"
    lengths = "Ai, Aj" if batched else "Ai, Aj, Ax"
    return f"INVALID_ARGUMENT: {PREFIX[backend]}{lengths} must have the same length"


@pytest.mark.parametrize("bad", BAD_INPUTS)
@pytest.mark.parametrize("backend, name, runner, base",
                         [pytest.param(*k, id=k[1]) for k in TRIPLET_KINDS])
def test_invalid_input_keeps_the_base_handlers_error(backend, name, runner, base, bad):
    rows, cols = BAD_INPUTS[bad](ROWS, COLS)
    values = batch(FAILURES[backend][0])  # a failing item changes nothing here

    batched = runner in (solve_batched, logdet_batched, slogdet)
    expected = bad_input_text(backend, batched, bad)
    assert error_text(runner, "try_" + name, backend, values, rows, cols) == expected
    if base is None:
        assert error_text(runner, name, backend, values, rows, cols) == expected


# --- factor tokens

def factor(handler, values):
    return np.asarray(ffi(handler, jax.ShapeDtypeStruct((2,), np.int64), ROWS, COLS, values, n=N))


def solve_factor(handler, backend, token):
    return np.asarray(ffi(handler, f64_result(B.shape), np.asarray(token, np.int64), B,
                          **{OP[backend]: 0}))


def solve_factor_batched(handler, backend, tokens):
    tokens = np.asarray(tokens, np.int64)
    b = np.stack([B] * 3)
    return np.asarray(ffi(handler, f64_result(b.shape), tokens, b, **{OP[backend]: 1}))


def logdet_factor(handler, backend, token):
    return np.asarray(ffi(handler, f64_result(), np.asarray(token, np.int64)))


def logdet_factor_batched(handler, backend, tokens):
    tokens = np.asarray(tokens, np.int64)
    return np.asarray(ffi(handler, f64_result((len(tokens),)), tokens))


@pytest.mark.parametrize("backend, failure",
                         [(b, f) for b in PREFIX for f in FAILURES[b]])
def test_a_failed_factorization_travels_as_the_failed_token(backend, failure):
    h = HANDLER_PREFIX[backend]
    values = batch(failure)
    tokens = [factor(f"try_{h}factor_f64", v) for v in values]
    assert tokens[0][0] > 0 and tokens[0][1] == 0 and tokens[2][0] > tokens[0][0]
    np.testing.assert_array_equal(tokens[1], FAILED_TOKEN)
    text = error_text(factor, f"{h}factor_f64", values[1])
    assert text.startswith("INTERNAL: " + PREFIX[backend]), text

    good = [tokens[0], tokens[2]]
    nan_solve = np.full(B.shape, np.nan)
    np.testing.assert_array_equal(solve_factor(f"try_{h}solve_factor_f64", backend, tokens[1]),
                                  nan_solve)
    np.testing.assert_array_equal(solve_factor(f"try_{h}solve_factor_f64", backend, tokens[0]),
                                  solve_factor(f"{h}solve_factor_f64", backend, tokens[0]))
    assert np.isnan(logdet_factor(f"try_{h}logdet_factor_f64", backend, tokens[1]))
    assert (logdet_factor(f"try_{h}logdet_factor_f64", backend, tokens[2])
            == logdet_factor(f"{h}logdet_factor_f64", backend, tokens[2]))

    # Per-item tokens: NaN in the failed item only; a shared failed token: NaN everywhere.
    x = solve_factor_batched(f"try_{h}solve_factor_batched_f64", backend, tokens)
    assert np.isnan(x[1]).all()
    base = [solve_factor_batched(f"{h}solve_factor_batched_f64", backend, t) for t in good]
    np.testing.assert_array_equal(x[[0, 2]], [base[0][0], base[1][0]])
    np.testing.assert_array_equal(
        solve_factor_batched(f"try_{h}solve_factor_batched_f64", backend, tokens[1]),
        np.full((3,) + B.shape, np.nan))
    ld = logdet_factor_batched(f"try_{h}logdet_factor_batched_f64", backend, tokens)
    assert np.isnan(ld[1])
    np.testing.assert_array_equal(
        ld[[0, 2]], logdet_factor_batched(f"{h}logdet_factor_batched_f64", backend, good))

    # The base handlers take the failed token for what its id says: empty.
    empty = f"INVALID_ARGUMENT: {PREFIX[backend]}invalid factor token (empty)"
    assert error_text(solve_factor, f"{h}solve_factor_f64", backend, tokens[1]) == empty
    assert error_text(logdet_factor, f"{h}logdet_factor_f64", backend, tokens[1]) == empty
    assert error_text(logdet_factor_batched, f"{h}logdet_factor_batched_f64", backend,
                      tokens) == empty


STALE = ("stale factor token -- more than set_token_cache_size() newer tokens were created "
         "since this one (or clear_cache ran); refactor, or raise the token cache size")


@pytest.mark.parametrize("backend", PREFIX)
@pytest.mark.parametrize("token, text", [
    ([0, 0], "invalid factor token (empty)"),
    ([0, 2], "invalid factor token (empty)"),
    ([-1, 1], STALE),  # word 1 set, but an id that was never issued
], ids=["empty", "empty with word 1 = 2", "never issued"])
def test_any_other_token_keeps_the_base_handlers_error(backend, token, text):
    h = HANDLER_PREFIX[backend]
    expected = f"INVALID_ARGUMENT: {PREFIX[backend]}{text}"
    for kind, run in [("solve_factor_f64", solve_factor), ("logdet_factor_f64", logdet_factor),
                      ("solve_factor_batched_f64", solve_factor_batched),
                      ("logdet_factor_batched_f64", logdet_factor_batched)]:
        tokens = [token] * 3 if "batched" in kind else token
        assert error_text(run, f"try_{h}{kind}", backend, tokens) == expected, kind
        assert error_text(run, f"{h}{kind}", backend, tokens) == expected, kind


def test_checks_before_the_factor_still_come_first():
    """A failing matrix or the failed token is reported only once every check
    the base handler makes before it has passed."""
    bad_mode = "INVALID_ARGUMENT: corvane: invalid solve mode"
    indefinite = failing_values("indefinite")
    assert error_text(lambda: ffi("try_solve_f64", f64_result(B.shape), ROWS, COLS, indefinite, B,
                                  mode=9)) == bad_mode
    assert error_text(lambda: ffi("try_solve_factor_f64", f64_result(B.shape), FAILED_TOKEN, B,
                                  mode=9)) == bad_mode
    assert error_text(lambda: ffi("try_umf_solve_factor_batched_f64", f64_result((2, N)),
                                  FAILED_TOKEN, np.ones((3, N)), trans=0)) == (
        "INVALID_ARGUMENT: corvane(umfpack): result buffer x holds 10 elements, 15 needed")
    assert error_text(lambda: ffi("try_lu_logdet_factor_batched_f64", f64_result((2,)),
                                  FAILED_TOKEN)) == (
        "INVALID_ARGUMENT: corvane(klu): batched token must be (batch, 2)")


def test_a_kept_lu_factor_of_another_dimension_keeps_its_error():
    token = factor("try_lu_factor_f64", good_values(1))
    taller = np.ones((N + 1, 2))
    expected = (f"INVALID_ARGUMENT: corvane(klu): b has {N + 1} rows but the kept factor has "
                f"dimension {N}")
    for handler in ("lu_solve_factor_f64", "try_lu_solve_factor_f64"):
        assert error_text(lambda: ffi(handler, f64_result(taller.shape), token, taller,
                                      trans=0)) == expected


# --- slogdet against NumPy

def slogdet_of(backend, rows, cols, values, n, reporting=False):
    handler = ("try_" if reporting else "") + HANDLER_PREFIX[backend] + "slogdet_f64"
    return np.asarray(ffi(handler, f64_result((len(values), 2)), rows, cols, values, n=n))


def dense(rows, cols, values, n):
    a = np.zeros((n, n))
    np.add.at(a, (rows, cols), values)
    return a


def random_pattern(n, seed):
    rng = np.random.default_rng(seed)
    mask = rng.random((n, n)) < 0.35
    np.fill_diagonal(mask, True)
    return np.nonzero(mask)


def no_diagonal(n, seed):
    # Entries only off the diagonal: every factorization must permute.
    i = np.arange(n)
    return np.concatenate([i, i, i]), np.concatenate([(i + 1) % n, (i + 3) % n, (i + n - 2) % n])


def full(n, seed):
    return np.nonzero(np.ones((n, n)))


@pytest.mark.parametrize("backend", ["klu", "umfpack"])
@pytest.mark.parametrize("pattern, n, diagonal", [
    (random_pattern, 9, 1.0), (no_diagonal, 7, 1.0), (full, 4, 1.0),
    (full, 5, 1e-6),  # small diagonal entries: partial pivoting swaps rows
], ids=["random pattern", "no diagonal", "full", "full, row swaps"])
def test_slogdet_matches_numpy(backend, pattern, n, diagonal):
    rows, cols = (np.asarray(p, np.int32) for p in pattern(n, n))
    rng = np.random.default_rng(n)
    values = rng.standard_normal((6, rows.size))
    values[:, rows == cols] *= diagonal
    # Items alternate the sign of row 0, and so of the determinant.
    values[1::2, rows == 0] *= -1.0
    expected = np.array([np.linalg.slogdet(dense(rows, cols, v, n)) for v in values])
    assert set(expected[:, 0]) == {-1.0, 1.0}
    for reporting in (False, True):
        got = slogdet_of(backend, rows, cols, values, n, reporting)
        np.testing.assert_array_equal(got[:, 0], expected[:, 0])
        np.testing.assert_allclose(got[:, 1], expected[:, 1], rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("backend", ["klu", "umfpack"])
def test_a_singular_item_fails_slogdet_as_it_fails_the_log_determinant(backend):
    values = batch("singular")
    h = HANDLER_PREFIX[backend]
    assert (error_text(slogdet, h + "slogdet_f64", backend, values)
            == error_text(logdet_batched, h + "logdet_batched_f64", backend, values))


@pytest.mark.parametrize("backend", ["klu", "umfpack"])
def test_slogdet_of_the_empty_matrix_is_one(backend):
    empty = np.zeros(0, np.int32)
    for reporting in (False, True):
        np.testing.assert_array_equal(
            slogdet_of(backend, empty, empty, np.zeros((2, 0)), 0, reporting), [[1.0, 0.0]] * 2)


@pytest.mark.parametrize("backend", ["klu", "umfpack"])
def test_slogdet_takes_values_of_shape_batch_by_nnz_only(backend):
    h = HANDLER_PREFIX[backend]
    expected = f"INVALID_ARGUMENT: {PREFIX[backend]}batched Ax must have shape (batch, nnz)"
    values = good_values(1)
    for handler in (h + "slogdet_f64", "try_" + h + "slogdet_f64"):
        assert error_text(lambda: ffi(handler, f64_result((1, 2)), ROWS, COLS, values,
                                      n=N)) == expected
        short = f"INVALID_ARGUMENT: {PREFIX[backend]}result buffer out holds 3 elements, 4 needed"
        assert error_text(lambda: ffi(handler, f64_result((3,)), ROWS, COLS,
                                      np.stack([values] * 2), n=N)) == short
