"""LU accuracy through the public API: iterative refinement where a
threshold-pivoted solve leaves a large backward error (a saddle-point
system), and nowhere else; the pivot tolerance and the numeric cache; a kept
LU factor's rcond and slogdet."""

import re
import sys
from pathlib import Path

import jax
import numpy as np
import pytest
import scipy.sparse as sp

import corvane
from corvane import lu
from support import random_general, restore_default_settings

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "bench"))
import suite_matrices  # noqa: E402

METHODS = ["klu", "umfpack"]


def saddle_point(n1=30, m=15, seed=1):
    """[[H, Bᵀ], [B, 0]] with H tridiagonal, indefinite and weak on its
    diagonal: KLU's default threshold pivoting leaves a backward error near
    1e-12 here (condition number about 160)."""
    rng = np.random.default_rng(seed)
    h = sp.diags([np.ones(n1 - 1), 0.01 * rng.uniform(1.05, 1.5, n1), np.ones(n1 - 1)],
                 [-1, 0, 1])
    b = sp.random(m, n1, 0.3, random_state=rng) + sp.eye(m, n1)
    return sp.bmat([[h, b.T], [b, None]]).tocsr()


KKT = saddle_point()


def backward_error(a, x, b):
    """max |b − A x| / max (|A| |x| + |b|), per column, the largest."""
    a = a.toarray()
    x, b = np.asarray(x).reshape(len(b), -1), np.asarray(b).reshape(len(b), -1)
    r = b - a @ x
    return float(np.max(np.abs(r).max(0) / (np.abs(a) @ np.abs(x) + np.abs(b)).max(0)))


@pytest.fixture(autouse=True)
def fresh_state():
    corvane.clear_cache()
    yield
    restore_default_settings()


SOLVERS = {
    "solve": lambda a, b, trans, method: jax.jit(
        lambda v, b: lu.solve(corvane.Triplets(*_coo(a)[:2], v, a.shape[0]), b, trans, method)
    )(_coo(a)[2], b),
    "factor": lambda a, b, trans, method: jax.jit(
        lambda f, b: f.solve(b, trans))(lu.factor(a, method), b),
}


def _coo(a):
    c = a.tocoo()
    return c.row.astype(np.int32), c.col.astype(np.int32), c.data


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("trans", [False, True])
@pytest.mark.parametrize("path", SOLVERS)
@pytest.mark.parametrize("cols", [None, 3, 130], ids=["vector", "block", "panels"])
def test_saddle_point_solves_reach_rounding(method, trans, path, cols):
    rng = np.random.default_rng(5)
    b = rng.standard_normal(KKT.shape[0] if cols is None else (KKT.shape[0], cols))
    x = SOLVERS[path](KKT, b, trans, method)
    assert backward_error(KKT.T if trans else KKT, x, b) <= 1e-14


def test_a_factor_that_needed_refinement_is_refined_at_every_solve():
    f = lu.factor(KKT)
    for seed in range(3):
        b = np.random.default_rng(seed).standard_normal(KKT.shape[0])
        before = corvane.refinement_count()
        x = f.solve(b, trans=seed == 1)
        assert corvane.refinement_count() > before
        assert backward_error(KKT.T if seed == 1 else KKT, x, b) <= 1e-14


# The benchmark suite's families, at small sizes.
ORDINARY = {f"{family} {size}": suite_matrices.make(family, size).tocsr()
            for family, size in [("lap2d", 32), ("lap3d", 10), ("convdiff", 32),
                                 ("circuit", 1000)]}
GENERAL = random_general(60, 0.1, seed=3)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("name", ORDINARY)
def test_ordinary_solves_are_not_refined(method, name):
    """A backward-stable solve is left as the library gave it, bit for bit."""
    a = ORDINARY[name]
    rng = np.random.default_rng(9)
    before = corvane.refinement_count()
    f = lu.factor(a, method)
    for trans in (False, True):
        for b in (rng.standard_normal(a.shape[0]), rng.standard_normal((a.shape[0], 4))):
            x = lu.solve(a, b, trans, method)
            np.testing.assert_array_equal(f.solve(b, trans), x)
    assert corvane.refinement_count() == before


@pytest.mark.parametrize("method", METHODS)
def test_pivot_tolerance_is_part_of_the_cache_key(method):
    b = np.ones(KKT.shape[0])
    count = corvane.factorization_count
    x_default = np.asarray(lu.solve(KKT, b, method=method))
    made = count()
    corvane.set_lu_pivot_tolerance(1.0)
    # Partial pivoting: a new factor, accurate without refinement.
    before = corvane.refinement_count()
    x_partial = np.asarray(lu.solve(KKT, b, method=method))
    assert count() == made + 1
    assert corvane.refinement_count() == before
    assert backward_error(KKT, x_partial, b) <= 1e-14
    corvane.set_lu_pivot_tolerance(None)
    # Back to the default: the first factor again, from the cache.
    np.testing.assert_array_equal(lu.solve(KKT, b, method=method), x_default)
    assert count() == made + 1


def test_a_kept_factor_keeps_its_tolerance():
    b = np.ones(KKT.shape[0])
    corvane.set_lu_pivot_tolerance(1.0)
    f = lu.factor(KKT)
    x = np.asarray(f.solve(b))
    corvane.set_lu_pivot_tolerance(0.0)
    np.testing.assert_array_equal(f.solve(b), x)


@pytest.mark.parametrize("bad, error, words", [
    (1.5, ValueError, "the tolerance must lie in [0, 1], got 1.5"),
    (-0.1, ValueError, "the tolerance must lie in [0, 1], got -0.1"),
    (float("nan"), ValueError, "the tolerance must lie in [0, 1], got nan"),
    (True, TypeError, "the tolerance must be a number or None, got bool"),
    ("0.1", TypeError, "the tolerance must be a number or None, got str"),
])
def test_pivot_tolerance_refuses(bad, error, words):
    with pytest.raises(error, match=r"^corvane\.set_lu_pivot_tolerance: " + re.escape(words)):
        corvane.set_lu_pivot_tolerance(bad)


# --- a kept factor's rcond and slogdet -------------------------------------------

NEGATIVE = sp.diags([-2.0, 3.0, 0.5]).tocsr() + sp.csr_matrix(
    ([1.0, 1.0], ([0, 2], [1, 0])), shape=(3, 3))


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("a", [GENERAL, NEGATIVE, KKT],
                         ids=["general", "negative det", "saddle point"])
def test_kept_slogdet_matches_the_dense_one(method, a):
    f = lu.factor(a, method)
    sign, logabs = jax.jit(lambda f: f.slogdet())(f)
    want = np.linalg.slogdet(a.toarray())
    assert float(sign) == want[0]
    assert float(logabs) == pytest.approx(want[1], rel=1e-12)
    assert float(f.logabsdet()) == float(logabs)


@pytest.mark.parametrize("method", METHODS)
def test_kept_factor_results_over_a_batch(method):
    a = GENERAL
    c = a.tocoo()
    values = np.stack([c.data, -c.data, 2.0 * c.data])
    t = corvane.Triplets(c.row.astype(np.int32), c.col.astype(np.int32), values, a.shape[0])
    f = lu.factor(t, method)
    sign, logabs = f.slogdet()
    want = [np.linalg.slogdet(s * a.toarray()) for s in (1.0, -1.0, 2.0)]
    np.testing.assert_array_equal(sign, [w[0] for w in want])
    np.testing.assert_allclose(logabs, [w[1] for w in want], rtol=1e-12)
    rcond = f.rcond()
    assert rcond.shape == (3,)
    # Scaling A by a constant leaves the pivots' ratio alone.
    np.testing.assert_allclose(rcond, rcond[0], rtol=1e-12)
    np.testing.assert_array_equal(jax.vmap(lambda f: f.rcond())(f), rcond)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("a, low, high", [
    (sp.eye(4).tocsr(), 1.0, 1.0),
    (GENERAL, 1e-3, 1.0),
    (sp.csr_matrix(np.array([[1.0, 1.0], [1.0, 1.0 + 1e-12]])), 0.0, 1e-10),
], ids=["identity", "general", "nearly singular"])
def test_rcond_is_the_pivots_ratio(method, a, low, high):
    rcond = float(lu.factor(a, method).rcond())
    assert low <= rcond <= high


@pytest.mark.parametrize("method", METHODS)
def test_failed_factor_gives_nan_rcond_and_slogdet(method):
    f = lu.factor(sp.csr_matrix(([1.0], ([0], [0])), shape=(3, 3)), method, throw=False)
    assert np.isnan(float(f.rcond()))
    assert all(np.isnan(float(v)) for v in f.slogdet())


def test_the_empty_factor():
    f = lu.factor(corvane.Triplets(np.zeros(0, np.int32), np.zeros(0, np.int32),
                                   np.zeros(0), 0))
    assert float(f.rcond()) == 1.0
    assert tuple(map(float, f.slogdet())) == (1.0, 0.0)
