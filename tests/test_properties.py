"""Properties of every operation, called through JAX, against dense NumPy.

Matrices are random COO triplets: entries split into duplicates and shuffled,
explicit zeros, entries below the diagonal that CHOLMOD ignores, empty rows
and columns, n = 0 and 1. Well-conditioned matrices must give the dense
answers within a tolerance scaled by the condition number; singular ones the
back end's singular text; non-finite values a corvane error or a non-finite
result (never a finite one), without spoiling the caches for later calls.

The regular run is derandomized with a small budget; HYPOTHESIS_PROFILE=long
(scripts/properties.sh) explores new examples with a much larger one.
"""

from __future__ import annotations

import contextlib
import functools
import os
import re
from typing import NamedTuple

import jax
import jax.numpy as jnp
import numpy as np
import pytest
from hypothesis import HealthCheck, assume, given, note, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import corvane_cpp
from corvane import Triplets, cholesky, lu

settings.register_profile(
    "ci", max_examples=12, deadline=None, derandomize=True, database=None, print_blob=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
settings.register_profile(
    "long", max_examples=200, deadline=None, print_blob=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
PROFILE = os.environ.get("HYPOTHESIS_PROFILE", "ci")
settings.load_profile(PROFILE)

MAX_N = 14 if PROFILE == "long" else 7
EPS = np.finfo(np.float64).eps
NONFINITE = [np.nan, np.inf, -np.inf]
LU_METHODS = ("klu", "umfpack")

NOT_POSDEF = "INTERNAL: corvane: matrix is not positive definite..."
SINGULAR = {
    "klu": ("INTERNAL: corvane(klu): klu_factor failed (status 1; matrix may be singular)",
            "INTERNAL: corvane(klu): matrix is singular"),
    "umfpack": ("INTERNAL: corvane(umfpack): umfpack_di_numeric failed (status 1; matrix may "
                "be singular)", "INTERNAL: corvane(umfpack): matrix is singular"),
}
CHOL_NON_FINITE_TEXT = "INTERNAL: corvane: matrix has a NaN or infinite value"
NON_FINITE_TEXT = {m: f"INTERNAL: corvane({m}): matrix has a NaN or infinite value"
                   for m in LU_METHODS}


# --- matrices ---------------------------------------------------------------

class Case(NamedTuple):
    """COO triplets and the dense matrix the back end sees in them."""

    n: int
    rows: np.ndarray    # int32
    cols: np.ndarray    # int32
    values: np.ndarray  # float64
    dense: np.ndarray
    cond: float         # of dense (1 for n = 0)

    def triplets(self, values=None):
        return (self.rows, self.cols, self.values if values is None else values, self.n)


def upper_dense(rows, cols, values, n):
    """The symmetric matrix CHOLMOD reads: upper entries summed, mirrored."""
    a = np.zeros((n, n))
    upper = rows <= cols
    np.add.at(a, (rows[upper], cols[upper]), values[upper])
    return a + np.triu(a, 1).T


def general_dense(rows, cols, values, n):
    a = np.zeros((n, n))
    np.add.at(a, (rows, cols), values)
    return a


def condition(a):
    return float(np.linalg.cond(a)) if a.shape[0] else 1.0


@st.composite
def split_entries(draw, entries):
    """Each (row, col, value) as 1-3 duplicates summing to about the value, in
    a shuffled order."""
    out = []
    for r, c, v in entries:
        parts = draw(st.integers(1, 3))
        fractions = draw(st.lists(st.floats(-1.0, 2.0), min_size=parts - 1, max_size=parts - 1))
        for f in fractions:
            out.append((r, c, v * f))
        out.append((r, c, v - sum(v * f for f in fractions)))
    order = draw(st.permutations(range(len(out))))
    return [out[k] for k in order]


def as_arrays(entries):
    rows = np.array([e[0] for e in entries], np.int32)
    cols = np.array([e[1] for e in entries], np.int32)
    values = np.array([e[2] for e in entries], np.float64)
    return rows, cols, values


def small_floats(lo=-1.0, hi=1.0):
    return st.floats(lo, hi, allow_nan=False, allow_infinity=False)


@st.composite
def spd_cases(draw, min_n=0, max_n=MAX_N):
    """An SPD matrix: diagonally dominant, or B B' + d I with sparse B. Given
    as its upper triangle, both triangles, or with extra entries below the
    diagonal of any value (NaN included), which CHOLMOD ignores."""
    n = draw(st.integers(min_n, max_n))
    off = [(i, j) for i in range(n) for j in range(n) if i != j]
    if draw(st.sampled_from(["dominant", "gram"])) == "dominant":
        chosen = draw(st.lists(st.sampled_from(off), unique=True)) if off else []
        a = np.zeros((n, n))
        for (i, j) in chosen:
            a[i, j] = a[j, i] = draw(small_floats())
        margin = draw(st.floats(0.1, 2.0))
        a[np.diag_indices(n)] = np.abs(a).sum(axis=1) + margin
        structure = a != 0
    else:
        chosen = draw(st.lists(st.sampled_from(off), unique=True)) if off else []
        bmat = np.eye(n) * draw(st.floats(0.5, 2.0))
        for (i, j) in chosen:
            bmat[i, j] = draw(small_floats(-2.0, 2.0))
        a = bmat @ bmat.T + draw(st.floats(0.1, 2.0)) * np.eye(n)
        structure = (bmat != 0).astype(int) @ (bmat != 0).astype(int).T > 0
        structure |= np.eye(n, dtype=bool)
    entries = [(i, j, a[i, j]) for i in range(n) for j in range(i, n) if structure[i, j]]
    free = [(i, j) for i in range(n) for j in range(i + 1, n) if not structure[i, j]]
    if free:  # explicit zeros
        entries += [(i, j, 0.0) for (i, j) in draw(st.lists(st.sampled_from(free), unique=True,
                                                            max_size=3))]
    lower = draw(st.sampled_from(["none", "mirror", "junk"]))
    if lower == "mirror":
        entries += [(j, i, v) for (i, j, v) in entries if i < j]
    elif lower == "junk" and any(i < j for (i, j, _) in entries):
        # Values below the diagonal that do not mirror those above are
        # ignored only where they cannot be checked (traced values under
        # jit), and only beside entries above the diagonal: alone, they would
        # be the lower triangle of the matrix. Their positions mirror entries
        # above, as the pattern check under jit requires.
        below = sorted({(j, i) for (i, j, _) in entries if i < j})
        junk = draw(st.lists(st.tuples(st.sampled_from(below),
                                       st.one_of(small_floats(-1e3, 1e3),
                                                 st.sampled_from(NONFINITE))), max_size=4))
        entries += [(i, j, v) for ((i, j), v) in junk]
    rows, cols, values = as_arrays(draw(split_entries(entries)))
    dense = upper_dense(rows, cols, values, n)
    return Case(n, rows, cols, values, dense, condition(dense))


@st.composite
def general_cases(draw, min_n=1, max_n=MAX_N):
    """A nonsingular general matrix: rows diagonally dominant (pivots of either
    sign), then the rows permuted, so the dominant entries leave the diagonal."""
    n = draw(st.integers(min_n, max_n))
    off = [(i, j) for i in range(n) for j in range(n) if i != j]
    chosen = draw(st.lists(st.sampled_from(off), unique=True)) if off else []
    a = np.zeros((n, n))
    for (i, j) in chosen:
        a[i, j] = draw(small_floats())
    signs = np.array(draw(st.lists(st.sampled_from([-1.0, 1.0]), min_size=n, max_size=n)))
    a[np.diag_indices(n)] = signs * (np.abs(a).sum(axis=1) + draw(st.floats(0.1, 2.0)))
    perm = np.array(draw(st.permutations(range(n))), dtype=int)
    a = a[perm]
    entries = [(i, j, a[i, j]) for i in range(n) for j in range(n) if a[i, j] != 0]
    free = [(i, j) for i in range(n) for j in range(n) if a[i, j] == 0]
    if free:
        entries += [(i, j, 0.0) for (i, j) in draw(st.lists(st.sampled_from(free), unique=True,
                                                            max_size=3))]
    rows, cols, values = as_arrays(draw(split_entries(entries)))
    dense = general_dense(rows, cols, values, n)
    return Case(n, rows, cols, values, dense, condition(dense))


@st.composite
def singular_general_cases(draw):
    """A general matrix made singular in one row or column: its entries
    removed, set to explicit zeros, or cancelled by negated duplicates."""
    case = draw(general_cases())
    n, rows, cols, values = case.n, case.rows, case.cols, case.values.copy()
    k = draw(st.integers(0, n - 1))
    how = draw(st.sampled_from(["empty row", "empty column", "zero row", "cancelled row"]))
    note(f"singular by {how} {k}")
    if how == "empty row":
        keep = rows != k
        rows, cols, values = rows[keep], cols[keep], values[keep]
    elif how == "empty column":
        keep = cols != k
        rows, cols, values = rows[keep], cols[keep], values[keep]
    elif how == "zero row":
        values[rows == k] = 0.0
    else:
        # One entry and its negation per position: 0 + v - v is exactly 0 in
        # either order, which split parts would not be.
        dense_row = general_dense(rows, cols, values, n)[k]
        keep = rows != k
        pairs = [(k, j, s * dense_row[j]) for j in np.flatnonzero(dense_row) for s in (1.0, -1.0)]
        extra = as_arrays(draw(st.permutations(pairs))) if pairs else as_arrays([])
        rows = np.concatenate([rows[keep], extra[0]])
        cols = np.concatenate([cols[keep], extra[1]])
        values = np.concatenate([values[keep], extra[2]])
    return Case(n, rows, cols, values, general_dense(rows, cols, values, n), np.inf)


@st.composite
def with_nonfinite(draw, case, upper_only):
    """The case's values with a NaN or infinity where the back end reads it: in
    one entry, as an extra duplicate, or as two duplicates whose sum overflows."""
    rows, cols, values = case.rows, case.cols, case.values.copy()
    readable = np.flatnonzero(rows <= cols) if upper_only else np.arange(len(rows))
    assume(len(readable) > 0)
    k = int(draw(st.sampled_from(readable)))
    how = draw(st.sampled_from(["value", "duplicate", "overflow"]))
    bad = draw(st.sampled_from(NONFINITE))
    note(f"{how} at entry {k} ({rows[k]}, {cols[k]}): {bad}")
    if how == "value":
        values[k] = bad
        return rows, cols, values
    extra = [bad] if how == "duplicate" else [1.5e308, 1.5e308]
    m = len(extra)
    return (np.append(rows, [rows[k]] * m).astype(np.int32),
            np.append(cols, [cols[k]] * m).astype(np.int32), np.append(values, extra))


@st.composite
def rhs(draw, n, lead=(), min_cols=0, max_cols=3):
    """b of shape (*lead, n) or (*lead, n, k), k possibly 0."""
    shape = lead + (n,)
    if draw(st.booleans()):
        shape += (draw(st.integers(min_cols, max_cols)),)
    return draw(hnp.arrays(np.float64, shape, elements=small_floats(-10.0, 10.0)))


# --- checks -----------------------------------------------------------------

def tolerance(case):
    return 100.0 * (case.n + 1) * case.cond * EPS


def assert_close(actual, expected, case, what):
    actual, expected = np.asarray(actual), np.asarray(expected)
    assert actual.shape == expected.shape, what
    scale = max(1.0, float(np.max(np.abs(expected), initial=0.0)))
    np.testing.assert_allclose(actual, expected, rtol=0, atol=tolerance(case) * scale,
                               err_msg=what)


def dense_solve(a, b):
    """A^-1 b for b of shape (n,) or (n, k), also for n = 0 or k = 0."""
    if a.shape[0] == 0 or b.size == 0:
        return np.zeros(b.shape)
    return np.linalg.solve(a, b)


def solve_gradient(a, b, rows, cols, symmetric):
    """d/dvalues of sum(x) for x = A^-1 b: dA gets -A^-T 1 x'; an upper entry
    of a symmetric matrix stands at both of its positions, a lower one nowhere."""
    n = a.shape[0]
    if n == 0:
        return np.zeros(rows.shape)
    x = dense_solve(a, b).reshape(n, -1)
    g = -np.outer(dense_solve(a.T, np.ones(n)), x.sum(axis=1))
    if not symmetric:
        return g[rows, cols]
    return np.where(rows < cols, g[rows, cols] + g[cols, rows],
                    np.where(rows == cols, g[rows, cols], 0.0))


def logabsdet(a):
    return float(np.linalg.slogdet(a)[1]) if a.shape[0] else 0.0


def run(fn, *args):
    """(result, None) or (None, error text) of fn(*args), run to completion."""
    try:
        return jax.block_until_ready(fn(*args)), None
    # A jitted function that has run before fails through JAX's C++ dispatch,
    # which raises the handler's error as ValueError, with the same text.
    except (jax.errors.JaxRuntimeError, ValueError) as e:
        # A batch's failure names its item after the prefix; the item's own
        # text is what these properties compare.
        return None, re.sub(r"(corvane(\(\w+\))?: )value set \d+ of \d+: ", r"\1", str(e))


def refused_nonfinite(result, error):
    """A Cholesky call refused a NaN or infinite value: named as such by the
    calls that explain their failures, as not positive definite by the rest."""
    return (refused(result, error, NOT_POSDEF)
            or refused(result, error, CHOL_NON_FINITE_TEXT))


def refused(result, error, expected):
    """The call failed with the expected text (a prefix of it when expected
    ends with '...'), or had nothing to answer: XLA skips a custom call whose
    results are all empty, so such a call never sees its input."""
    if error is None:
        return all(np.size(x) == 0 for x in jax.tree.leaves(result))
    if expected.endswith("..."):
        return error.startswith(expected[:-3])
    return error == expected


@contextlib.contextmanager
def supernodal(mode):
    corvane_cpp.set_supernodal(mode)
    try:
        yield
    finally:
        corvane_cpp.set_supernodal(1)


@contextlib.contextmanager
def cache_capacities(chol=8, klu=32, umf=32):
    corvane_cpp.set_num_cache_size(chol)
    corvane_cpp.set_lu_cache_size(klu)
    corvane_cpp.set_umf_cache_size(umf)
    try:
        yield
    finally:
        corvane_cpp.set_num_cache_size(8)
        corvane_cpp.set_lu_cache_size(32)
        corvane_cpp.set_umf_cache_size(32)


# --- the operations under jit ----------------------------------------------

@functools.partial(jax.jit, static_argnums=3)
def chol_all(rows, cols, values, n, b):
    a = (rows, cols, values, n)
    f = cholesky.factor(a)
    return dict(solve=cholesky.solve(a, b), logdet=cholesky.logdet(a),
                selinv=cholesky.selinv(a), factor_solve=f.solve(b), factor_logdet=f.logdet())


@functools.partial(jax.jit, static_argnums=(3, 5))
def chol_mode(rows, cols, values, n, b, mode):
    return cholesky.solve((rows, cols, values, n), b, mode=mode)


@functools.partial(jax.jit, static_argnums=(3, 5))
def chol_factor_mode(rows, cols, values, n, b, mode):
    return cholesky.factor((rows, cols, values, n)).solve(b, mode=mode)


@functools.partial(jax.jit, static_argnums=(3, 5, 6))
def chol_chains(rows, cols, values, n, rhs_list, chains, with_logdet):
    return cholesky.solve_chains((rows, cols, values, n), rhs_list, chains, with_logdet)


@functools.partial(jax.jit, static_argnums=(3, 6, 7))
def chol_updown(rows, cols, values, n, c, b, downdate, mode):
    return cholesky.updown_solve((rows, cols, values, n), c, b, downdate=downdate, mode=mode)


@functools.partial(jax.jit, static_argnums=(3, 5))
def lu_all(rows, cols, values, n, b, method):
    a = (rows, cols, values, n)
    f = lu.factor(a, method=method)
    return dict(solve=lu.solve(a, b, method=method),
                solve_t=lu.solve(a, b, trans=True, method=method),
                logdet=lu.logabsdet(a, method=method),
                factor_solve=f.solve(b), factor_solve_t=f.solve(b, trans=True),
                factor_logdet=f.logabsdet())


# Triplets under jit: traced indices, so entries below the diagonal beside
# entries above it are ignored rather than checked.
chol_logdet = jax.jit(cholesky.logdet)
chol_selinv = jax.jit(cholesky.selinv)


def chol_ops(case_triplets, b):
    """Every Cholesky operation on one matrix, each on its own, by name."""
    rows, cols, values, n = case_triplets
    c = np.full((n, 1), 0.1)
    ops = {"solve": lambda: chol_mode(rows, cols, values, n, b, 0),
           "solve L": lambda: chol_mode(rows, cols, values, n, b, 4),
           "solve P": lambda: chol_mode(rows, cols, values, n, b, 7),
           "logdet": lambda: chol_logdet(Triplets(rows, cols, values, n)),
           "selinv": lambda: chol_selinv(Triplets(rows, cols, values, n)),
           "factor": lambda: chol_factor_mode(rows, cols, values, n, b, 0),
           "chains": lambda: chol_chains(rows, cols, values, n, [b], ((7, 1, 8),), True),
           "updown": lambda: chol_updown(rows, cols, values, n, c, b, False, 0),
           "batched solve": lambda: chol_mode(rows, cols, np.stack([values, values]), n,
                                              np.stack([b, b]), 0),
           "batched logdet": lambda: chol_logdet(Triplets(rows, cols, np.stack([values] * 2), n))}
    return ops


@functools.partial(jax.jit, static_argnums=(3, 5, 6))
def lu_solve(rows, cols, values, n, b, trans, method):
    return lu.solve((rows, cols, values, n), b, trans=trans, method=method)


def lu_ops(case_triplets, b, method):
    """Every LU operation on one matrix, each on its own, by name."""
    rows, cols, values, n = case_triplets
    a = (rows, cols, values, n)
    stacked = (rows, cols, np.stack([values, values]), n)
    return {"solve": lambda: lu_solve(rows, cols, values, n, b, False, method),
            "transposed solve": lambda: lu_solve(rows, cols, values, n, b, True, method),
            "logdet": lambda: lu.logabsdet(a, method=method),
            "factor": lambda: lu.factor(a, method=method).solve(b),
            "factor logdet": lambda: lu.factor(a, method=method).logabsdet(),
            "batched solve": lambda: lu.solve(stacked, np.stack([b, b]), method=method),
            "batched logdet": lambda: lu.logabsdet(stacked, method=method)}


# --- Cholesky ---------------------------------------------------------------

@given(case=spd_cases(), data=st.data(), kind=st.sampled_from([0, 1, 2]))
def test_cholesky_matches_dense(case, data, kind):
    """solve, logdet, selinv and a kept factor against NumPy, for any factor kind."""
    b = data.draw(rhs(case.n))
    with supernodal(kind):
        out = chol_all(*case.triplets()[:3], case.n, b)
    a = case.dense
    assert_close(out["solve"], dense_solve(a, b), case, "solve")
    assert_close(out["factor_solve"], dense_solve(a, b), case, "factor solve")
    assert_close(out["logdet"], logabsdet(a), case, "logdet")
    assert_close(out["factor_logdet"], logabsdet(a), case, "factor logdet")
    inverse = np.linalg.inv(a) if case.n else np.zeros((0, 0))
    assert_close(out["selinv"], inverse[case.rows, case.cols], case, "selinv")


def factor_pieces(p, a):
    """L, D of P A P' = L D L' with unit L, from the unique Cholesky factor."""
    chol = np.linalg.cholesky(p @ a @ p.T)
    d = np.diag(chol)
    return chol / d, d ** 2


def mode_operators(a, p, unit_l, d):
    """The matrix each CHOLMOD solve mode applies, for P A P' = L D L'."""
    inv = np.linalg.inv
    ld = unit_l * d
    dlt = d[:, None] * unit_l.T
    return {0: inv(a), 1: inv(ld @ unit_l.T), 2: inv(ld), 3: inv(dlt), 4: inv(unit_l),
            5: inv(unit_l.T), 6: np.diag(1.0 / d), 7: p, 8: p.T}


def permutation_of(rows, cols, values, n):
    """P as corvane's factor keeps it (mode 7 applied to the identity)."""
    p = np.asarray(chol_mode(rows, cols, values, n, np.eye(n), 7))
    assert set(np.unique(p)) <= {0.0, 1.0}
    np.testing.assert_array_equal(p @ p.T, np.eye(n))
    return p


@given(case=spd_cases(min_n=1), data=st.data(), kind=st.sampled_from([0, 2]))
def test_cholesky_modes_and_chains(case, data, kind):
    """Every solve mode and random chains of modes against the dense factor
    P A P' = L L' (D = I for the LL' factors kept); chains also return logdet."""
    rows, cols, values = case.triplets()[:3]
    n = case.n
    with supernodal(kind):
        p = permutation_of(rows, cols, values, n)
    unit_l, d = factor_pieces(p, case.dense)
    # corvane keeps LL' factors: L D L' with D = I means L is the Cholesky factor.
    operators = mode_operators(case.dense, p, unit_l * np.sqrt(d), np.ones(n))
    b = data.draw(rhs(n))
    for mode in range(9):
        assert_close(chol_mode(rows, cols, values, n, b, mode), operators[mode] @ b, case,
                     f"mode {mode}")
    mode = data.draw(st.integers(0, 8))
    assert_close(chol_factor_mode(rows, cols, values, n, b, mode), operators[mode] @ b, case,
                 f"kept factor, mode {mode}")
    chains = tuple(tuple(data.draw(st.lists(st.integers(0, 8), max_size=4)))
                   for _ in range(data.draw(st.integers(0, 3))))
    blocks = [data.draw(rhs(n)) for _ in chains]
    with_logdet = data.draw(st.booleans())
    out = chol_chains(rows, cols, values, n, blocks, chains, with_logdet)
    assert len(out) == len(chains) + with_logdet
    for chain, block, result in zip(chains, blocks, out):
        expected = block
        for mode in chain:
            expected = operators[mode] @ expected
        assert_close(result, expected, case, f"chain {chain}")
    if with_logdet:
        assert_close(out[-1], logabsdet(case.dense), case, "chain logdet")


@given(case=spd_cases(), data=st.data())
def test_updown_solve_matches_dense(case, data):
    """A ± C C' from A's factor, in every mode, against the LDL' factor of the
    modified matrix (unit L, the permutation of A's factor)."""
    n = case.n
    k = data.draw(st.integers(0, 2))
    c = data.draw(hnp.arrays(np.float64, (n, k), elements=small_floats()))
    downdate = data.draw(st.booleans())
    if downdate and n:
        # Keep A - C C' at least half as positive definite as A.
        lam = np.linalg.eigvalsh(case.dense)[0]
        c *= np.sqrt(lam / 2) / max(np.linalg.norm(c, 2), 1e-300) if c.size else 1.0
    modified = case.dense + (-1.0 if downdate else 1.0) * c @ c.T
    mcase = case._replace(dense=modified, cond=condition(modified))
    mode = data.draw(st.integers(0, 8))
    b = data.draw(rhs(n))
    rows, cols, values = case.triplets()[:3]
    x, ld = chol_updown(rows, cols, values, n, c, b, downdate, mode)
    assert_close(ld, logabsdet(modified), mcase, "logdet")
    if n:
        p = permutation_of(rows, cols, values, n)
        operators = mode_operators(modified, p, *factor_pieces(p, modified))
        assert_close(x, operators[mode] @ b, mcase, f"mode {mode}")
    else:
        assert x.shape == b.shape


@st.composite
def spd_batches(draw, min_n=0, min_size=0):
    """A case and a batch of value sets on its pattern: D A D with positive
    diagonal D per item (still SPD), one item possibly repeated."""
    case = draw(spd_cases(min_n=min_n))
    size = draw(st.integers(min_size, 3))
    sets = []
    for _ in range(size):
        if sets and draw(st.booleans()):
            sets.append(sets[-1])
            continue
        f = np.array(draw(st.lists(st.floats(0.5, 2.0), min_size=case.n, max_size=case.n)))
        sets.append(case.values * f[case.rows] * f[case.cols] if case.n else case.values)
    values = np.array(sets).reshape(size, len(case.values))
    return case, values


@given(batch=spd_batches(), data=st.data())
def test_cholesky_batches_match_items(batch, data):
    """Leading batch axes, vmap over values, over b alone, and batched tokens:
    each item equals the dense answer for its own value set, and so does the
    gradient through leading batch axes."""
    case, values = batch
    rows, cols, n = case.rows, case.cols, case.n
    size = values.shape[0]
    b = data.draw(rhs(n, lead=(size,)))

    def batched(values, b):
        a = (rows, cols, values, n)
        f = cholesky.factor(a)
        return dict(solve=cholesky.solve(a, b), logdet=cholesky.logdet(a),
                    vmapped=jax.vmap(lambda v, b: cholesky.solve((rows, cols, v, n), b))(values, b),
                    factor_solve=f.solve(b), factor_logdet=f.logdet(),
                    selinv=cholesky.selinv(a),
                    grad=jax.grad(lambda v: jnp.sum(cholesky.solve((rows, cols, v, n), b)))(values))

    out = jax.jit(batched)(values, b)
    for t in range(size):
        a = upper_dense(rows, cols, values[t], n)
        item = case._replace(dense=a, cond=condition(a))
        for name in ("solve", "vmapped", "factor_solve"):
            assert_close(out[name][t], dense_solve(a, b[t]), item, f"{name} item {t}")
        for name in ("logdet", "factor_logdet"):
            assert_close(out[name][t], logabsdet(a), item, f"{name} item {t}")
        inverse = np.linalg.inv(a) if n else np.zeros((0, 0))
        assert_close(out["selinv"][t], inverse[rows, cols], item, f"selinv item {t}")
        assert_close(out["grad"][t], solve_gradient(a, b[t], rows, cols, True),
                     item._replace(cond=item.cond ** 2), f"gradient item {t}")
    # A batch over b alone folds into columns of one solve.
    fold = jax.jit(jax.vmap(lambda b: cholesky.solve(case.triplets(), b)))(b)
    for t in range(size):
        assert_close(fold[t], dense_solve(case.dense, b[t]), case, f"folded item {t}")


# --- LU ---------------------------------------------------------------------

@given(case=general_cases(), data=st.data(), method=st.sampled_from(LU_METHODS))
def test_lu_matches_dense(case, data, method):
    b = data.draw(rhs(case.n))
    out = lu_all(*case.triplets()[:3], case.n, b, method)
    a = case.dense
    for name in ("solve", "factor_solve"):
        assert_close(out[name], dense_solve(a, b), case, name)
    for name in ("solve_t", "factor_solve_t"):
        assert_close(out[name], dense_solve(a.T, b), case, name)
    for name in ("logdet", "factor_logdet"):
        assert_close(out[name], logabsdet(a), case, name)


@st.composite
def general_batches(draw, min_size=0):
    """A case and value sets on its pattern: rows scaled by factors of either
    sign (still nonsingular), one item possibly repeated."""
    case = draw(general_cases())
    size = draw(st.integers(min_size, 3))
    sets = []
    for _ in range(size):
        if sets and draw(st.booleans()):
            sets.append(sets[-1])
            continue
        f = np.array(draw(st.lists(st.one_of(st.floats(0.5, 2.0), st.floats(-2.0, -0.5)),
                                   min_size=case.n, max_size=case.n)))
        sets.append(case.values * f[case.rows])
    return case, np.array(sets).reshape(size, len(case.values))


@given(batch=general_batches(), data=st.data(), method=st.sampled_from(LU_METHODS))
def test_lu_batches_match_items(batch, data, method):
    case, values = batch
    rows, cols, n = case.rows, case.cols, case.n
    size = values.shape[0]
    b = data.draw(rhs(n, lead=(size,)))

    def batched(values, b):
        a = (rows, cols, values, n)
        f = lu.factor(a, method=method)
        return dict(solve=lu.solve(a, b, method=method),
                    solve_t=jax.vmap(lambda v, b: lu.solve((rows, cols, v, n), b, trans=True,
                                                           method=method))(values, b),
                    logdet=lu.logabsdet(a, method=method),
                    factor_solve=f.solve(b), factor_logdet=f.logabsdet(),
                    grad=jax.grad(lambda v: jnp.sum(lu.solve((rows, cols, v, n), b,
                                                             method=method)))(values))

    out = jax.jit(batched)(values, b)
    for t in range(size):
        a = general_dense(rows, cols, values[t], n)
        item = case._replace(dense=a, cond=condition(a))
        assert_close(out["solve"][t], dense_solve(a, b[t]), item, f"solve item {t}")
        assert_close(out["factor_solve"][t], dense_solve(a, b[t]), item, f"factor item {t}")
        assert_close(out["solve_t"][t], dense_solve(a.T, b[t]), item, f"transposed item {t}")
        assert_close(out["logdet"][t], logabsdet(a), item, f"logdet item {t}")
        assert_close(out["factor_logdet"][t], logabsdet(a), item, f"factor logdet item {t}")
        assert_close(out["grad"][t], solve_gradient(a, b[t], rows, cols, False),
                     item._replace(cond=item.cond ** 2), f"gradient item {t}")


@given(case=singular_general_cases(), method=st.sampled_from(LU_METHODS))
def test_lu_singular_matrices_fail_with_the_singular_text(case, method):
    b = np.ones(case.n)
    for name, op in lu_ops(case.triplets(), b, method).items():
        result, error = run(op)
        assert error in SINGULAR[method], (name, result, error)


@given(case=spd_cases(min_n=1), data=st.data())
def test_cholesky_singular_matrices_are_not_positive_definite(case, data):
    """A row and column of the SPD matrix emptied or zeroed leaves a zero pivot."""
    k = data.draw(st.integers(0, case.n - 1))
    touched = (case.rows == k) | (case.cols == k)
    if data.draw(st.booleans()):
        keep = ~touched
        trip = (case.rows[keep], case.cols[keep], case.values[keep], case.n)
    else:
        trip = (case.rows, case.cols, np.where(touched, 0.0, case.values), case.n)
    for name, op in chol_ops(trip, np.ones(case.n)).items():
        result, error = run(op)
        assert refused(result, error, NOT_POSDEF), (name, result, error)


# --- non-finite values ------------------------------------------------------

@given(case=spd_cases(min_n=1), data=st.data(), kind=st.sampled_from([0, 2]))
def test_cholesky_nonfinite_matrix_is_not_positive_definite(case, data, kind):
    """NaN or infinity in an entry CHOLMOD reads fails every operation, for
    simplicial and supernodal factors alike; nothing is answered finite. The
    calls that explain their failures name the value."""
    trip = data.draw(with_nonfinite(case, upper_only=True)) + (case.n,)
    b = data.draw(rhs(case.n))
    with supernodal(kind):
        for name, op in chol_ops(trip, b).items():
            result, error = run(op)
            assert refused_nonfinite(result, error), (name, result, error)


@given(case=general_cases(), data=st.data(), method=st.sampled_from(LU_METHODS))
def test_lu_nonfinite_matrix_is_refused(case, data, method):
    """A NaN or infinite value (or a sum of duplicates that overflows) is
    refused before factorization: no operation returns a finite answer."""
    trip = data.draw(with_nonfinite(case, upper_only=False)) + (case.n,)
    b = data.draw(rhs(case.n))
    for name, op in lu_ops(trip, b, method).items():
        result, error = run(op)
        assert refused(result, error, NON_FINITE_TEXT[method]), (name, result, error)


def nonfinite_columns(b):
    """Whether each column of b (a vector is one column) holds a non-finite value."""
    return ~np.all(np.isfinite(b.reshape(b.shape[0], -1)), axis=0)


@st.composite
def rhs_with_nonfinite(draw, n):
    b = draw(rhs(n, min_cols=1))
    flat = b.reshape(n, -1)
    for _ in range(draw(st.integers(1, 2))):
        flat[draw(st.integers(0, n - 1)), draw(st.integers(0, flat.shape[1] - 1))] = \
            draw(st.sampled_from(NONFINITE))
    return b


def assert_columns(x, expected, b, case, what):
    """Columns of b with a non-finite value give a non-finite column; the others
    the dense answer."""
    bad = nonfinite_columns(b)
    xs = np.asarray(x).reshape(case.n, -1)
    es = np.asarray(expected).reshape(case.n, -1)
    for j in range(xs.shape[1]):
        if bad[j]:
            assert not np.all(np.isfinite(xs[:, j])), (what, j)
        else:
            assert_close(xs[:, j], es[:, j], case, f"{what} column {j}")


@given(case=spd_cases(min_n=1), data=st.data())
def test_cholesky_nonfinite_rhs_stays_in_its_column(case, data):
    b = data.draw(rhs_with_nonfinite(case.n))
    rows, cols, values, n = case.triplets()
    with np.errstate(invalid="ignore", over="ignore"):
        expected = np.linalg.solve(case.dense, b.reshape(n, -1)).reshape(b.shape)
    assert_columns(chol_mode(rows, cols, values, n, b, 0), expected, b, case, "solve")
    assert_columns(chol_factor_mode(rows, cols, values, n, b, 0), expected, b, case, "factor")
    (chained,) = chol_chains(rows, cols, values, n, [b], ((7, 4, 5, 8),), False)
    assert_columns(chained, expected, b, case, "chain")
    x, ld = chol_updown(rows, cols, values, n, np.zeros((n, 1)), b, False, 0)
    assert_columns(x, expected, b, case, "updown")
    assert_close(ld, logabsdet(case.dense), case, "updown logdet")


@given(case=general_cases(), data=st.data(), method=st.sampled_from(LU_METHODS))
def test_lu_nonfinite_rhs_stays_in_its_column(case, data, method):
    b = data.draw(rhs_with_nonfinite(case.n))
    out = lu_all(*case.triplets()[:3], case.n, b, method)
    with np.errstate(invalid="ignore", over="ignore"):
        expected = np.linalg.solve(case.dense, b.reshape(case.n, -1)).reshape(b.shape)
        expected_t = np.linalg.solve(case.dense.T, b.reshape(case.n, -1)).reshape(b.shape)
    assert_columns(out["solve"], expected, b, case, "solve")
    assert_columns(out["factor_solve"], expected, b, case, "factor")
    assert_columns(out["solve_t"], expected_t, b, case, "transposed")
    assert_columns(out["factor_solve_t"], expected_t, b, case, "factor transposed")


@given(case=spd_cases(min_n=1), data=st.data())
def test_updown_nonfinite_c_fails(case, data):
    n = case.n
    k = data.draw(st.integers(1, 2))
    c = np.zeros((n, k))
    c[data.draw(st.integers(0, n - 1)), data.draw(st.integers(0, k - 1))] = \
        data.draw(st.sampled_from(NONFINITE))
    downdate = data.draw(st.booleans())
    result, error = run(chol_updown, *case.triplets()[:3], n, c, np.ones(n), downdate, 0)
    assert error == "INTERNAL: corvane: updated matrix A ± C C' is not positive definite", \
        (result, error)


# --- the caches after non-finite values -------------------------------------

@st.composite
def value_sequences(draw, case, pool, upper_only):
    """Calls on one pattern: the value sets of pool, some spoiled with a
    non-finite value, in an order with repeats."""
    sets = [(v, True) for v in pool]
    for _ in range(draw(st.integers(1, 2))):
        k = draw(st.integers(0, len(sets) - 1))
        spoiled = draw(with_nonfinite(case._replace(values=sets[k][0]), upper_only=upper_only))
        if len(spoiled[2]) == len(case.values):  # same pattern only
            sets.append((spoiled[2], False))
    return [sets[k] for k in draw(st.lists(st.integers(0, len(sets) - 1), min_size=2,
                                           max_size=7))]


@given(data=st.data(), capacity=st.sampled_from([1, 2, 8]), kind=st.sampled_from([0, 2]))
def test_cholesky_caches_survive_nonfinite_calls(data, capacity, kind):
    """Interleaved good and non-finite value sets on one pattern, with small
    numeric caches (recycled factors): good calls are always right, spoiled
    ones always fail, whatever came before."""
    case, pool = data.draw(spd_batches(min_n=1, min_size=1))
    calls = data.draw(value_sequences(case, pool, upper_only=True))
    corvane_cpp.clear_cache()
    b = np.linspace(-1.0, 1.0, case.n)
    with cache_capacities(chol=capacity), supernodal(kind):
        for values, good in calls:
            result, error = run(chol_all, case.rows, case.cols, values, case.n, b)
            if good:
                a = upper_dense(case.rows, case.cols, values, case.n)
                item = case._replace(dense=a, cond=condition(a))
                assert error is None, error
                assert_close(result["solve"], dense_solve(a, b), item, "solve")
                assert_close(result["logdet"], logabsdet(a), item, "logdet")
            else:
                assert refused_nonfinite(result, error), (result, error)


@given(data=st.data(), capacity=st.sampled_from([1, 2, 32]),
       method=st.sampled_from(LU_METHODS))
def test_lu_caches_survive_nonfinite_calls(data, capacity, method):
    """As for CHOLMOD; for UMFPACK a spoiled first call also seeds the
    pattern's analysis, which must still serve the good calls."""
    case, pool = data.draw(general_batches(min_size=1))
    calls = data.draw(value_sequences(case, pool, upper_only=False))
    corvane_cpp.clear_cache()
    b = np.linspace(-1.0, 1.0, case.n)
    with cache_capacities(klu=capacity, umf=capacity):
        for values, good in calls:
            result, error = run(lu_all, case.rows, case.cols, values, case.n, b, method)
            if good:
                a = general_dense(case.rows, case.cols, values, case.n)
                item = case._replace(dense=a, cond=condition(a))
                assert error is None, error
                assert_close(result["solve"], dense_solve(a, b), item, "solve")
                assert_close(result["solve_t"], dense_solve(a.T, b), item, "transposed")
                assert_close(result["logdet"], logabsdet(a), item, "logdet")
            else:
                assert error == NON_FINITE_TEXT[method], (result, error)


# --- n = 0 ------------------------------------------------------------------

E = np.zeros(0, np.int32)
EMPTY = (E, E, np.zeros(0), 0)


def empty_chol_outcomes():
    b = np.zeros(0)
    return {
        "solve": (lambda: cholesky.solve(EMPTY, b), np.zeros(0)),
        "solve (0, 2)": (lambda: cholesky.solve(EMPTY, np.zeros((0, 2))), np.zeros((0, 2))),
        "solve mode L": (lambda: cholesky.solve(EMPTY, b, mode="L"), np.zeros(0)),
        "logdet": (lambda: cholesky.logdet(EMPTY), 0.0),
        "selinv": (lambda: cholesky.selinv(EMPTY), np.zeros(0)),
        "factor solve": (lambda: cholesky.factor(EMPTY).solve(b), np.zeros(0)),
        "factor logdet": (lambda: cholesky.factor(EMPTY).logdet(), 0.0),
        "chains with logdet": (lambda: cholesky.solve_chains(EMPTY, [b], [("P", "LDLt", "Pt")],
                                                             with_logdet=True),
                               [np.zeros(0), 0.0]),
        "updown": (lambda: cholesky.updown_solve(EMPTY, np.zeros((0, 1)), b), (np.zeros(0), 0.0)),
        "batched solve": (lambda: cholesky.solve((E, E, np.zeros((2, 0)), 0), np.zeros((2, 0))),
                          np.zeros((2, 0))),
        "batched logdet": (lambda: cholesky.logdet((E, E, np.zeros((2, 0)), 0)), np.zeros(2)),
    }


@pytest.mark.parametrize("name", list(empty_chol_outcomes()))
def test_cholesky_of_the_empty_matrix(name):
    """n = 0: empty results, log det = 0 (the empty product is 1)."""
    fn, expected = empty_chol_outcomes()[name]
    result = jax.jit(fn)()
    for got, want in zip(jax.tree.leaves(result), jax.tree.leaves(expected)):
        np.testing.assert_array_equal(got, want)
        assert np.shape(got) == np.shape(want)


@pytest.mark.parametrize("method", LU_METHODS)
def test_lu_of_the_empty_matrix(method):
    """n = 0: empty solves, log |det| = 0 and sign 1 (the empty product), and a
    usable empty factor. KLU and UMFPACK refuse to analyse an empty matrix, so
    none of this reaches a handler."""
    for shape in [(0,), (0, 2)]:
        assert lu.solve(EMPTY, np.zeros(shape), method=method).shape == shape
        assert lu.solve(EMPTY, np.zeros(shape), trans=True, method=method).shape == shape
    f = jax.jit(lambda: lu.factor(EMPTY, method=method))()
    outcomes = [(lu.logabsdet(EMPTY, method=method), 0.0),
                (lu.slogdet(EMPTY, method=method), (1.0, 0.0)),
                (lu.logabsdet((E, E, np.zeros((2, 0)), 0), method=method), np.zeros(2)),
                (f.logabsdet(), 0.0), (f.solve(np.zeros((0, 2)), trans="T"), np.zeros((0, 2)))]
    for got, want in outcomes:
        for g, w in zip(jax.tree.leaves(got), jax.tree.leaves(want)):
            np.testing.assert_array_equal(g, w)
            assert np.shape(g) == np.shape(w)


# --- n = 1 ------------------------------------------------------------------

ONE = np.zeros(1, np.int32)


@pytest.mark.parametrize("values", [[0.5, 1.5], [-2.0], [0.0], []],
                         ids=["2 as duplicates", "-2", "explicit zero", "no entries"])
def test_one_by_one(values):
    """n = 1: the number itself, or the back end's refusal of it."""
    values = np.array(values, np.float64)
    idx = ONE[:0] if values.size == 0 else np.zeros(values.size, np.int32)
    a = (idx, idx, values, 1)
    total = float(values.sum())
    b = np.array([3.0])
    chol = [lambda: chol_mode(idx, idx, values, 1, b, 0), lambda: cholesky.logdet(a),
            lambda: cholesky.selinv(a), lambda: cholesky.factor(a).logdet()]
    for op in chol:
        result, error = run(op)
        if total > 0:
            assert error is None
        else:
            assert refused(result, error, "INTERNAL: corvane: matrix is not positive definite "
                                          "(failure at column 0)"), (result, error)
    if total > 0:
        np.testing.assert_allclose(run(chol[0])[0], b / total, rtol=1e-15)
        np.testing.assert_allclose(run(chol[2])[0], np.full(values.size, 1 / total), rtol=1e-15)
    for method in LU_METHODS:
        for name, op in lu_ops(a, b, method).items():
            result, error = run(op)
            if total == 0:
                assert error in SINGULAR[method], (method, name, error)
            elif "logdet" in name:
                np.testing.assert_allclose(result, np.log(abs(total)), rtol=1e-15)
            else:
                np.testing.assert_allclose(np.asarray(result).reshape(-1, 1)[:, 0],
                                           b[0] / total, rtol=1e-15)


# Non-finite matrices that the LU back ends once answered with finite numbers:
# the NaN sat where the determinant of a triangular matrix, or a zero in the
# solution that UMFPACK skips, kept it out of the arithmetic.
UPPER3 = (np.array([0, 0, 1, 1, 2], np.int32), np.array([0, 1, 1, 2, 2], np.int32),
          np.array([4.0, np.nan, 5.0, 1.0, 6.0]), 3)
LOWER2 = (np.array([0, 1, 1], np.int32), np.array([0, 0, 1], np.int32),
          np.array([3.0, np.nan, 4.0]), 2)
SKIPPED = (np.array([0, 0, 1, 1, 1, 2], np.int32), np.array([0, 1, 0, 1, 2, 2], np.int32),
           np.array([2.0, 2.0, 3.0, 2.0, np.nan, 1.0]), 3)
ONCE_FINITE = [
    ("umfpack", "logdet", UPPER3, None),
    ("umfpack", "logdet", LOWER2, None),
    ("klu", "logdet", LOWER2, None),
    ("umfpack", "solve", SKIPPED, np.array([-2.0, -2.0, 0.0])),
]


@pytest.mark.parametrize("method, op, a, b", ONCE_FINITE,
                         ids=[f"{m} {o} {a[3]}x{a[3]}" for m, o, a, _ in ONCE_FINITE])
def test_lu_nonfinite_never_answered_finite(method, op, a, b):
    if op == "logdet":
        result, error = run(lu.logabsdet, a, method)
    else:
        result, error = run(lu_solve, *a, b, False, method)
    assert error == NON_FINITE_TEXT[method], result
