import numpy as np
import pytest

import corvane_cpp
from support import coo, expect_error, f64_result, ffi, random_spd

A = random_spd(30, 0.1, seed=7)
ROWS, COLS, VALS = coo(A)
N = A.shape[0]


def logdet(values, rows=ROWS, cols=COLS, n=N):
    return float(ffi("logdet_f64", f64_result(), rows, cols, values, n=n))


def count_factorizations(*value_sets):
    """Factorizations made while computing the log-determinant of each value set in turn."""
    before = corvane_cpp.factorization_count()
    for values in value_sets:
        logdet(values)
    return corvane_cpp.factorization_count() - before


def scaled(k):
    return VALS * (1.0 + 0.125 * k)


@pytest.fixture(autouse=True)
def fresh_caches():
    corvane_cpp.clear_cache()
    yield
    corvane_cpp.set_num_cache_size(8)
    corvane_cpp.clear_cache()


def test_repeated_values_factorize_once():
    assert count_factorizations(VALS, VALS, VALS.copy()) == 1


def test_keys_are_exact_values():
    upper = ROWS < COLS
    lower = ROWS > COLS
    zeroed = VALS.copy()
    zeroed[np.flatnonzero(upper)[0]] = 0.0
    negative_zero = zeroed.copy()
    negative_zero[np.flatnonzero(upper)[0]] = -0.0
    lower_changed = VALS.copy()
    lower_changed[np.flatnonzero(lower)[0]] += 1.0
    # 0.0 and -0.0 are different keys, and so is a change CHOLMOD never reads.
    assert count_factorizations(VALS, zeroed, negative_zero, lower_changed) == 4
    assert logdet(lower_changed) == logdet(VALS)


def test_cycle_overwrites_slot_0_then_slot_1():
    assert count_factorizations(*[scaled(k) for k in range(9)]) == 9
    # The ninth set replaced the first; bringing the first back replaces the second.
    assert count_factorizations(scaled(2)) == 0
    assert count_factorizations(scaled(0)) == 1
    assert count_factorizations(scaled(2)) == 0
    assert count_factorizations(scaled(1)) == 1


def test_capacity_one_alternates():
    corvane_cpp.set_num_cache_size(1)
    assert count_factorizations(scaled(0), scaled(1), scaled(0), scaled(1)) == 4
    assert count_factorizations(scaled(1)) == 0


def test_lowering_capacity_trims_at_once():
    assert count_factorizations(*[scaled(k) for k in range(8)]) == 8
    corvane_cpp.set_num_cache_size(2)
    assert count_factorizations(scaled(0), scaled(1)) == 0
    assert count_factorizations(scaled(2)) == 1


def test_zero_capacity_behaves_as_one():
    corvane_cpp.set_num_cache_size(0)
    assert count_factorizations(scaled(0), scaled(0), scaled(1), scaled(0)) == 3


def test_clear_cache_forces_a_rebuild_even_after_a_last_hit():
    logdet(VALS)
    assert corvane_cpp.cache_size() == 1
    before = corvane_cpp.factorization_count()
    corvane_cpp.clear_cache()
    # clear_cache does not reset the count.
    assert corvane_cpp.factorization_count() == before
    assert corvane_cpp.cache_size() == 0
    # This thread's last hit is the cleared pattern; it must not be used.
    assert count_factorizations(VALS) == 1
    assert corvane_cpp.cache_size() == 1


def test_failing_build_caches_nothing():
    logdet(VALS)
    bad_rows = ROWS.copy()
    bad_rows[0] = N
    for _ in range(2):
        expect_error("INVALID_ARGUMENT",
                     f"corvane: COO index out of range for matrix dimension {N}",
                     logdet, VALS, rows=bad_rows)
    assert corvane_cpp.cache_size() == 1
    assert count_factorizations(VALS) == 0


def test_failing_factorization_caches_nothing():
    indefinite = -VALS
    for _ in range(2):
        before = corvane_cpp.factorization_count()
        with pytest.raises(Exception, match="not positive definite"):
            logdet(indefinite)
        assert corvane_cpp.factorization_count() == before
    assert corvane_cpp.cache_size() == 1


def test_cache_size_counts_patterns():
    logdet(VALS)
    logdet(scaled(1))  # same pattern
    # Same indices, other dimension: another pattern (singular, but the pattern stays cached).
    expect_error("INTERNAL", f"corvane: matrix is not positive definite (failure at column {N})",
                 logdet, VALS, n=N + 1)
    empty = np.zeros(0, np.int32)
    logdet(np.zeros(0), rows=empty, cols=empty, n=0)
    assert corvane_cpp.cache_size() == 3


@pytest.mark.parametrize("setter", ["set_lu_cache_size", "set_umf_cache_size",
                                    "set_token_cache_size", "set_num_cache_size"])
@pytest.mark.parametrize("bad", [-1, 2**64, 1.0])
def test_capacity_setters_reject_what_uint64_cannot_hold(setter, bad):
    with pytest.raises(TypeError):
        getattr(corvane_cpp, setter)(bad)


def test_set_supernodal_stores_any_int32():
    corvane_cpp.clear_cache()
    corvane_cpp.set_supernodal(7)
    try:
        # CHOLMOD reads values above 2 as "supernodal".
        assert logdet(VALS) == pytest.approx(np.linalg.slogdet(A.toarray())[1], rel=1e-10)
    finally:
        corvane_cpp.set_supernodal(1)
        corvane_cpp.clear_cache()
