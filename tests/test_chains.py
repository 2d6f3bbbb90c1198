import jax
import numpy as np
import pytest
import scipy.sparse as sp

import corvane_cpp
from support import coo, expect_error, f64_result, ffi, random_spd

A = random_spd(20, 0.2, seed=41)
N = A.shape[0]
ROWS, COLS, VALS = coo(sp.triu(A))
DENSE = A.toarray()
RNG = np.random.default_rng(4)


def chains(rhs, mode_chain, chain_lens, want_logdet=0, values=VALS, n=N, results=None):
    rhs = [np.asarray(b, np.float64) for b in rhs]
    if results is None:
        results = [f64_result(b.shape) for b in rhs] + ([f64_result(())] if want_logdet else [])
    call = jax.ffi.ffi_call("corvane_factor_solve_f64", results)
    out = jax.jit(lambda v, *bs: call(ROWS, COLS, v, *bs,
                                      mode_chain=np.array(mode_chain, np.int64),
                                      chain_lens=np.array(chain_lens, np.int64),
                                      want_logdet=np.int64(want_logdet), n=np.int64(n)))(values, *rhs)
    return [np.asarray(o) for o in out]


def chains_batched(values, rhs, mode_chain, chain_lens, want_logdet=0):
    rhs = [np.asarray(b, np.float64) for b in rhs]
    results = [f64_result(b.shape) for b in rhs]
    if want_logdet:
        results.append(f64_result((values.shape[0],)))
    call = jax.ffi.ffi_call("corvane_factor_solve_batched_f64", results)
    out = jax.jit(lambda v, *bs: call(ROWS, COLS, v, *bs,
                                      mode_chain=np.array(mode_chain, np.int64),
                                      chain_lens=np.array(chain_lens, np.int64),
                                      want_logdet=np.int64(want_logdet), n=np.int64(N)))(values, *rhs)
    return [np.asarray(o) for o in out]


pytestmark = pytest.mark.usefixtures("fresh_caches")


def test_chains_compose_solve_modes():
    b = RNG.standard_normal(N)
    b3 = RNG.standard_normal((N, 3))
    x_copy, x0, x718, x78, x3 = chains([b, b, b, b, b3], [0, 7, 1, 8, 7, 8, 0],
                                       [0, 1, 3, 2, 1], want_logdet=1)[:5]
    np.testing.assert_array_equal(x_copy, b)
    np.testing.assert_allclose(x0, np.linalg.solve(DENSE, b), rtol=1e-10)
    np.testing.assert_allclose(x718, x0, rtol=1e-12)
    np.testing.assert_array_equal(x78, b)
    np.testing.assert_allclose(x3, np.linalg.solve(DENSE, b3), rtol=1e-10)


def test_logdet_alone():
    (ld,) = chains([], [], [], want_logdet=1)
    assert float(ld) == pytest.approx(np.linalg.slogdet(DENSE)[1], rel=1e-12)


def test_three_step_chain():
    b = RNG.standard_normal((N, 2))
    (x,) = chains([b], [4, 6, 5], [3])
    (x1,) = chains([b], [1], [1])
    np.testing.assert_allclose(x, x1, rtol=1e-12)


def test_batched_writes_every_item_and_its_logdet():
    values = np.stack([VALS, 2 * VALS, 3 * VALS])
    b = RNG.standard_normal((3, N))
    b2 = RNG.standard_normal((3, N, 2))
    x, x2, ld = chains_batched(values, [b, b2], [0, 7, 1, 8], [1, 3], want_logdet=1)
    for t, s in enumerate((1.0, 2.0, 3.0)):
        np.testing.assert_allclose(x[t], np.linalg.solve(s * DENSE, b[t]), rtol=1e-10)
        np.testing.assert_allclose(x2[t], np.linalg.solve(s * DENSE, b2[t]), rtol=1e-10)
        assert ld[t] == pytest.approx(np.linalg.slogdet(s * DENSE)[1], rel=1e-12)


def test_batched_empty_batch_factorizes_nothing():
    before = corvane_cpp.factorization_count()
    (x,) = chains_batched(np.zeros((0, len(VALS))), [np.zeros((0, N))], [0], [1])
    assert x.shape == (0, N)
    assert corvane_cpp.factorization_count() == before


B = np.ones(N)
COUNTS = [
    # (name, call, text): every one fails before any factorization
    ("more rhs than chains", lambda: chains([B, B], [0], [1]),
     "corvane: number of right-hand sides must match chain_lens"),
    ("logdet result missing", lambda: chains([B], [0], [1], want_logdet=1, results=[f64_result((N,))]),
     "corvane: number of results must match rhs count (+ logdet)"),
    ("rhs of the wrong n", lambda: chains([np.ones(N + 1)], [0], [1]),
     "corvane: each rhs must be (n) or (n, nrhs) with matching n"),
    ("rhs 3-D", lambda: chains([np.ones((N, 1, 1))], [0], [1]),
     "corvane: each rhs must be (n) or (n, nrhs) with matching n"),
    ("negative chain length", lambda: chains([B, B], [0, 0], [2, -1]),
     "corvane: chain_lens entries must be non-negative and sum to at most the length of mode_chain"),
    ("chains past mode_chain", lambda: chains([B, B], [0, 0], [1, 2]),
     "corvane: chain_lens entries must be non-negative and sum to at most the length of mode_chain"),
    ("Ax short", lambda: chains([B], [0], [1], values=VALS[:-1]),
     "corvane: Ai, Aj, Ax must have the same length"),
    ("batched Ax 1-D", lambda: chains_batched(VALS, [B[None]], [0], [1]),
     "corvane: batched Ax must have shape (batch, nnz)"),
    ("batched rhs of another batch", lambda: chains_batched(VALS[None], [np.ones((2, N))], [0], [1]),
     "corvane: each batched rhs must be (batch, n[, nrhs])"),
]


@pytest.mark.parametrize("name, call, text", COUNTS, ids=[c[0] for c in COUNTS])
def test_checks_come_before_factorization(name, call, text):
    before = corvane_cpp.factorization_count()
    expect_error("INVALID_ARGUMENT", text, call)
    assert corvane_cpp.factorization_count() == before


def test_invalid_mode_is_found_when_its_chain_is_reached():
    before = corvane_cpp.factorization_count()
    expect_error("INVALID_ARGUMENT", "corvane: invalid solve mode", chains, [B, B], [0, 9], [1, 1])
    assert corvane_cpp.factorization_count() == before + 1
