"""The Python front end as users meet it: what it refuses before any custom call
runs, how it reads a symmetric matrix, the spellings of trans, throw=False,
derivatives (and the ones it does not provide), dtypes, and the package-level
controls."""

import jax
import jax.numpy as jnp
import numpy as np
import pytest
import scipy.sparse as sp
from jax.experimental import sparse as jsparse

import corvane
from corvane import Triplets, cholesky, lu
from support import coo, ffi, laplacian_2d, random_general, random_spd

pytestmark = pytest.mark.usefixtures("fresh_caches")

SPD = random_spd(36, 0.15, seed=5)
GEN = random_general(36, 0.15, seed=6)
N = 36
UPPER = coo(sp.triu(SPD))
LOWER = coo(sp.tril(SPD))
FULL = coo(SPD)
B = np.random.default_rng(7).standard_normal(N)
ROWS, COLS, VALS = FULL


def _triplets(t, values=None):
    r, c, v = t
    return (r, c, v if values is None else values, N)


# --- what is refused, and how --------------------------------------------------

def _chol_factor_solve(b):
    return cholesky.factor(SPD).solve(b)


def _lu_factor_solve(b):
    return lu.factor(GEN, method="umfpack").solve(b)


def _traced_tuple():
    return jax.jit(cholesky.logdet)((ROWS, COLS, VALS, N))


NONSYMMETRIC = (np.array([0, 0, 1, 1]), np.array([0, 1, 0, 1]), np.array([4.0, 1.0, 2.0, 4.0]), 2)

BAD_INPUTS = [
    ("complex values, update/downdate", TypeError,
     "corvane.cholesky.updown_solve: the matrix's values are complex (complex128); complex "
     "values are not supported by corvane.cholesky.updown_solve",
     lambda: cholesky.updown_solve((ROWS, COLS, VALS + 0j, N), np.ones((N, 1)), B)),
    ("complex b, update/downdate", TypeError, "b's values are complex (complex64)",
     lambda: cholesky.updown_solve(SPD, np.ones((N, 1)), B.astype(np.complex64))),
    ("complex SciPy values, chained solves", TypeError,
     "the matrix's values are complex (complex128); complex values are not supported",
     lambda: cholesky.solve_chains(SPD.astype(complex), [B], [["A"]])),
    ("complex b, chained solves", TypeError, "b's values are complex (complex128)",
     lambda: cholesky.solve_chains(SPD, [B + 1j], [["A"]])),
    ("trans spelled 'X'", ValueError, "trans must be False/True, 0/1 or 'N'/'T'/'H', got 'X'",
     lambda: lu.solve(GEN, B, trans="X")),
    ("trans 2", ValueError, "got 2", lambda: lu.solve(GEN, B, trans=2)),
    ("trans 1.0", ValueError, "got 1.0", lambda: lu.factor(GEN).solve(B, trans=1.0)),
    ("b with too few rows", ValueError, "corvane.cholesky.solve: b has 35 rows; the matrix is "
     "36 × 36", lambda: cholesky.solve(SPD, B[:35])),
    ("b with too many rows", ValueError, "corvane.lu.solve: b has 37 rows; the matrix is 36 × 36",
     lambda: lu.solve(GEN, np.ones((37, 2)))),
    ("b of rank 3", ValueError, "b must have shape (36,) or (36, k), got shape (36, 2, 1)",
     lambda: lu.solve(GEN, np.ones((N, 2, 1)))),
    ("b scalar", ValueError, "got shape ()", lambda: cholesky.solve(SPD, 1.0)),
    ("b without the values' batch axes", ValueError,
     "b must have shape (2, 36) or (2, 36, k), got shape (36,)",
     lambda: cholesky.solve(_triplets(FULL, np.stack([VALS, VALS])), B)),
    ("b with other batch axes", ValueError,
     "b's leading axes (3,) must match the batch axes (2,) of the values",
     lambda: lu.solve(_triplets(FULL, np.stack([VALS, VALS])), np.ones((3, N)))),
    ("values not nnz long", ValueError,
     f"values must have one entry per index (nnz = {len(ROWS)}) in their last axis, got shape "
     f"({len(ROWS) - 1},)", lambda: cholesky.logdet(_triplets(FULL, VALS[:-1]))),
    ("kept Cholesky factor, b of another dimension", ValueError,
     "corvane.CholeskyFactor.solve: b has 35 rows; the factor's matrix is 36 × 36",
     lambda: _chol_factor_solve(B[:35])),
    ("kept LU factor, b of another dimension", ValueError,
     "corvane.LUFactor.solve: b has 37 rows; the factor's matrix is 36 × 36",
     lambda: _lu_factor_solve(np.ones(37))),
    ("nonsymmetric matrix", ValueError,
     "corvane.cholesky.logdet: the matrix is not symmetric: A[0, 1] = 1.0 but A[1, 0] = 2.0",
     lambda: cholesky.logdet(NONSYMMETRIC)),
    ("nonsymmetric value set of a batch", ValueError, "not symmetric (value set (1,))",
     lambda: cholesky.selinv(NONSYMMETRIC[:2] + (np.array([[4.0, 1, 1, 4], [4, 1, 3, 4]]), 2))),
    ("an entry below the diagonal without its mirror", ValueError,
     "A[2, 0] = 1.0 but A[0, 2] = 0.0",
     lambda: cholesky.factor((np.array([0, 1, 2, 0, 1, 2]), np.array([0, 1, 2, 1, 0, 0]),
                              np.array([4.0, 4.0, 4.0, 1.0, 1.0, 1.0]), 3))),
    ("plain tuple passed to jit", TypeError,
     "Pass corvane.Triplets(rows, cols, values, n), whose n is static", _traced_tuple),
    ("n not an int", TypeError, "the dimension n of COO triplets must be a Python int, got float",
     lambda: lu.solve((ROWS, COLS, VALS, 36.0), B)),
    ("float indices", TypeError, "row and column indices must be integers, got float64",
     lambda: lu.solve((ROWS.astype(float), COLS, VALS, N), B)),
    ("rectangular matrix", ValueError, "corvane needs a square matrix, got shape (3, 4)",
     lambda: cholesky.logdet(sp.random(3, 4, density=0.5, format="csr"))),
    ("unknown method", ValueError, "unknown LU method 'superlu'",
     lambda: lu.slogdet(GEN, method="superlu")),
    ("unknown mode", ValueError, "unknown solve mode 'X'",
     lambda: cholesky.factor(SPD).solve(B, mode="X")),
    ("mode out of range", ValueError, "solve mode 9 is outside 0..8",
     lambda: cholesky.solve(SPD, B, mode=9)),
    ("negative cache size", ValueError,
     "corvane.set_lu_cache_size: the size must be at least 1, got -1",
     lambda: corvane.set_lu_cache_size(-1)),
    ("zero token cache size", ValueError, "at least 1, got 0",
     lambda: corvane.set_token_cache_size(0)),
    ("fractional cache size", TypeError, "the size must be an int, got float",
     lambda: corvane.set_num_cache_size(2.5)),
    ("supernodal mode 3", ValueError,
     "corvane.set_supernodal: the mode must be 0 (simplicial), 1 (CHOLMOD chooses) or 2 "
     "(supernodal), got 3", lambda: corvane.set_supernodal(3)),
]


@pytest.mark.parametrize("kind, words, call", [c[1:] for c in BAD_INPUTS],
                         ids=[c[0] for c in BAD_INPUTS])
def test_bad_input_is_refused_before_any_custom_call(kind, words, call):
    before = corvane.factorization_count()
    with pytest.raises(kind) as info:
        call()
    assert words in str(info.value)
    # The kept-factor cases factorize before their solve is refused.
    assert corvane.factorization_count() - before <= 1


# --- which triangle is read --------------------------------------------------

def _chol_results(t):
    r, c, v = t
    a = Triplets(jnp.asarray(r), jnp.asarray(c), jnp.asarray(v), N)

    def f(a):
        x = cholesky.solve(a, B)
        return x, cholesky.logdet(a), cholesky.selinv(a), cholesky.factor(a).solve(B)

    grad = jax.grad(lambda v: cholesky.logdet(a._replace(values=v))
                    + cholesky.solve(a._replace(values=v), B) @ B)
    return {"eager": f(a), "jit": jax.jit(f)(a), "grad": grad(a.values),
            "jit grad": jax.jit(grad)(a.values)}


def test_lower_triangle_reads_as_the_full_matrix():
    dense = SPD.toarray()
    upper, lower = _chol_results(UPPER), _chol_results(LOWER)
    x, ld, inv, xf = upper["eager"]
    np.testing.assert_allclose(x, np.linalg.solve(dense, B), rtol=1e-10)
    np.testing.assert_allclose(ld, np.linalg.slogdet(dense)[1], rtol=1e-12)
    for how in ("eager", "jit"):
        got = lower[how]
        np.testing.assert_allclose(got[0], x, rtol=1e-12)
        np.testing.assert_allclose(got[1], ld, rtol=1e-12)
        np.testing.assert_allclose(got[2], np.linalg.inv(dense)[LOWER[0], LOWER[1]], rtol=1e-9)
        np.testing.assert_allclose(got[3], x, rtol=1e-12)
    # The lower entry (j, i) stands where the upper entry (i, j) stood.
    mirror = {(i, j): k for k, (i, j) in enumerate(zip(UPPER[0], UPPER[1]))}
    order = np.array([mirror[(j, i)] for i, j in zip(LOWER[0], LOWER[1])])
    for how in ("grad", "jit grad"):
        np.testing.assert_allclose(lower[how], upper["grad"][order], rtol=1e-10)
    # Both triangles: the lower entries are not read, and their gradient is zero.
    full = _chol_results(FULL)
    np.testing.assert_allclose(full["jit"][0], x, rtol=1e-12)
    g = full["grad"]
    assert np.all(g[ROWS > COLS] == 0.0)
    np.testing.assert_allclose(g[ROWS <= COLS], upper["grad"], rtol=1e-10)


def test_symmetric_gradient_of_a_full_matrix_by_the_readme_line():
    """G_sym = (G + Gᵀ) / 2 of the gradient on both triangles gives A⁻¹ at
    every entry, as the dense gradient of log det A does."""
    a = jsparse.BCOO.from_scipy_sparse(SPD)
    g = jax.grad(lambda v: cholesky.logdet(jsparse.BCOO((v, a.indices), shape=a.shape)))(a.data)
    G = jsparse.BCOO((g, a.indices), shape=a.shape)
    G_sym = 0.5 * (G + G.T)
    np.testing.assert_allclose(G_sym.todense(), np.linalg.inv(SPD.toarray()) * (SPD.toarray() != 0),
                               rtol=1e-9, atol=1e-14)


def test_lower_triangle_as_bcoo_and_diagonal_matrices():
    lower = jsparse.BCOO.from_scipy_sparse(sp.tril(SPD).tocsr())
    np.testing.assert_allclose(jax.jit(cholesky.logdet)(lower),
                               np.linalg.slogdet(SPD.toarray())[1], rtol=1e-12)
    diagonal = (np.arange(3), np.arange(3), np.array([2.0, 3.0, 4.0]), 3)
    assert float(cholesky.logdet(diagonal)) == pytest.approx(np.log(24.0))


def _sides_case(kind):
    """Indices of a kind, large enough that the scan runs over several blocks."""
    lower = coo(sp.tril(laplacian_2d(40)))  # 4 680 entries
    r, c = lower[0], lower[1]
    return {"empty": (r[:0], c[:0]), "diagonal": (r[r == c], c[r == c]),
            "lower only": (r, c), "upper only": (c, r),
            "both, the upper entry last": (np.append(r, 0), np.append(c, 5))}[kind]


@pytest.mark.parametrize("kind, sides", [("empty", 0), ("diagonal", 0), ("lower only", 1),
                                         ("upper only", 2), ("both, the upper entry last", 3)])
def test_triangle_sides_handler(kind, sides):
    rows, cols = _sides_case(kind)
    out = ffi("triangle_sides_s32", jax.ShapeDtypeStruct((), np.int32), rows.astype(np.int32),
              cols.astype(np.int32))
    assert int(out) == sides


def test_traced_lower_triangle_needs_no_copy_of_the_indices():
    """Under jit with traced indices the orientation is a conditional around
    the handler, not an element-wise selection of the indices."""
    r, c, v = map(jnp.asarray, LOWER)
    hlo = jax.jit(cholesky.solve).lower(Triplets(r, c, v, N), B).as_text()
    assert "triangle_check_f64" in hlo and "select" not in hlo


# --- trans -------------------------------------------------------------------

@pytest.mark.parametrize("method", lu.METHODS)
def test_trans_spellings(method):
    dense = GEN.toarray()
    plain, transposed = np.linalg.solve(dense, B), np.linalg.solve(dense.T, B)
    f = lu.factor(GEN, method=method)
    for trans, want in [(False, plain), (0, plain), ("N", plain), (np.bool_(False), plain),
                        (True, transposed), (1, transposed), ("T", transposed),
                        ("H", transposed)]:
        np.testing.assert_allclose(lu.solve(GEN, B, trans=trans, method=method), want,
                                   rtol=1e-10, err_msg=repr(trans))
        np.testing.assert_allclose(f.solve(B, trans=trans), want, rtol=1e-10, err_msg=repr(trans))


# --- throw=False -------------------------------------------------------------

def _batch_with_failures(base):
    """Five value sets of one pattern: good, indefinite (row and column 3's
    diagonal negative), good, singular (row and column 3 zero), a NaN value."""
    r, c, v = base
    indefinite, singular, nan = v.copy(), v.copy(), v.copy()
    indefinite[(r == 3) & (c == 3)] = -1.0
    singular[(r == 3) | (c == 3)] = 0.0
    nan[0] = np.nan
    return r, c, np.stack([v, indefinite, 1.5 * v, singular, nan])


def _assert_nan_only_at(got, want_good):
    """NaN in every item not in want_good; the reference values elsewhere."""
    for k, item in enumerate(got):
        if k in want_good:
            np.testing.assert_allclose(item, want_good[k], rtol=1e-9, atol=1e-13,
                                       err_msg=str(k))
        else:
            assert np.all(np.isnan(item)), k


def test_cholesky_throw_false_under_vmap():
    r, c, values = _batch_with_failures(UPPER)
    bs = np.stack([(k + 1) * B for k in range(len(values))])
    a = lambda v: (r, c, v, N)  # noqa: E731
    dense = [sp.coo_matrix((v, (r, c)), shape=(N, N)).toarray() for v in values]
    dense = [d + np.triu(d, 1).T for d in dense]
    good = (0, 2)
    inverse = {k: np.linalg.inv(dense[k]) for k in good}
    solved = {k: np.linalg.solve(dense[k], bs[k]) for k in good}
    logdets = {k: np.linalg.slogdet(dense[k])[1] for k in good}
    cases = {  # op of (values, b) -> expected value of a good item k
        "solve": (lambda v, b: cholesky.solve(a(v), b, throw=False), solved.get),
        "logdet": (lambda v, b: cholesky.logdet(a(v), throw=False), logdets.get),
        "selinv": (lambda v, b: cholesky.selinv(a(v), throw=False),
                   lambda k: inverse[k][r, c]),
        "gradient": (lambda v, b: jax.grad(lambda v: cholesky.logdet(a(v), throw=False))(v),
                     lambda k: np.where(r < c, 2.0, 1.0) * inverse[k][r, c]),
        "factor solve": (lambda v, b: cholesky.factor(a(v), throw=False).solve(b), solved.get),
        "factor logdet": (lambda v, b: cholesky.factor(a(v), throw=False).logdet(), logdets.get),
    }
    for name, (op, want) in cases.items():
        got = jax.jit(jax.vmap(op))(values, bs)
        _assert_nan_only_at(got, {k: want(k) for k in good})
    # Leading batch axes take the batched handlers' road: the same answers.
    _assert_nan_only_at(cholesky.logdet(a(values), throw=False), logdets)
    _assert_nan_only_at(cholesky.solve(a(values), bs, throw=False), solved)
    with pytest.raises(jax.errors.JaxRuntimeError, match="matrix is not positive definite"):
        jax.block_until_ready(jax.jit(jax.vmap(lambda v: cholesky.logdet(a(v))))(values))


@pytest.mark.parametrize("method", lu.METHODS)
def test_lu_throw_false_under_vmap(method):
    """The indefinite item is an ordinary matrix to LU: only the singular and
    the NaN items fail."""
    r, c, values = _batch_with_failures(coo(GEN))
    bs = np.stack([(k + 1) * B for k in range(len(values))])
    dense = [sp.coo_matrix((v, (r, c)), shape=(N, N)).toarray() for v in values]
    good = (0, 1, 2)
    solved = {k: np.linalg.solve(dense[k], bs[k]) for k in good}
    solved_t = {k: np.linalg.solve(dense[k].T, bs[k]) for k in good}
    signs = {k: np.linalg.slogdet(dense[k])[0] for k in good}
    logdets = {k: np.linalg.slogdet(dense[k])[1] for k in good}
    a = lambda v: (r, c, v, N)  # noqa: E731
    x = jax.jit(jax.vmap(lambda v, b: lu.solve(a(v), b, trans="T", method=method,
                                                throw=False)))(values, bs)
    _assert_nan_only_at(x, solved_t)
    sign, logabs = lu.slogdet(a(values), method=method, throw=False)
    _assert_nan_only_at(sign, signs)
    _assert_nan_only_at(logabs, logdets)
    _assert_nan_only_at(lu.logabsdet(a(values), method=method, throw=False), logdets)
    f = lu.factor(a(values), method=method, throw=False)
    _assert_nan_only_at(f.solve(bs), solved)
    _assert_nan_only_at(f.logabsdet(), logdets)
    # Invalid input still raises.
    out_of_range = (np.append(r, N), np.append(c, 0), np.append(values, values[:, :1], 1), N)
    with pytest.raises(ValueError, match="index out of range: entry 225 is at row 36"):
        jax.block_until_ready(lu.solve(out_of_range, bs, method=method, throw=False))


# --- sign and log-determinant of LU matrices ---------------------------------

@pytest.mark.parametrize("method", lu.METHODS)
def test_slogdet_against_jax(method):
    """Value sets of either sign on one pattern, rows permuted so that the
    pivots leave the diagonal: batched, under jit, and one at a time."""
    rng = np.random.default_rng(9)
    r, c, v = coo(GEN)
    r = rng.permutation(N)[r].astype(np.int32)
    values = v * rng.choice([-1.0, 1.0], size=(6, v.size))
    dense = [jnp.zeros((N, N)).at[r, c].add(vs) for vs in values]
    want = [jnp.linalg.slogdet(d) for d in dense]
    assert {float(w[0]) for w in want} == {-1.0, 1.0}
    sign, logabs = jax.jit(lambda v: lu.slogdet(Triplets(r, c, v, N), method=method))(values)
    np.testing.assert_array_equal(sign, [w[0] for w in want])
    np.testing.assert_allclose(logabs, [w[1] for w in want], rtol=1e-12)
    one = lu.slogdet(sp.coo_matrix((values[0], (r, c)), shape=(N, N)), method=method)
    assert (float(one[0]), float(one[1])) == pytest.approx((float(want[0][0]), float(want[0][1])),
                                                           rel=1e-12)
    singular = values[0].copy()
    singular[r == 0] = 0.0
    with pytest.raises(jax.errors.JaxRuntimeError, match="singular"):
        jax.block_until_ready(jax.jit(lambda v: lu.slogdet((r, c, v, N), method=method))(singular))


# --- derivatives ---------------------------------------------------------------

def test_kept_factor_solves_are_differentiable_in_b():
    dense, gen = SPD.toarray(), GEN.toarray()
    chol, lu_f = cholesky.factor(SPD), lu.factor(GEN)
    w = np.random.default_rng(8).standard_normal(N)
    cases = [
        (lambda b: chol.solve(b), np.linalg.inv(dense)),
        (lambda b: lu_f.solve(b), np.linalg.inv(gen)),
        (lambda b: lu_f.solve(b, trans="T"), np.linalg.inv(gen.T)),
    ]
    for solve, inverse in cases:
        loss = lambda b: jnp.sum(w * solve(b))  # noqa: E731
        np.testing.assert_allclose(jax.jit(jax.grad(loss))(B), inverse.T @ w, rtol=1e-9)
        _, tangent = jax.jvp(solve, (B,), (w,))
        np.testing.assert_allclose(tangent, inverse @ w, rtol=1e-9)
    # Every mode is linear in b: the reverse pass solves with the transposed mode.
    eye = np.eye(N)
    for mode in cholesky.MODES:
        op = np.asarray(jax.vmap(lambda b: chol.solve(b, mode=mode))(eye)).T
        np.testing.assert_allclose(jax.grad(lambda b: jnp.sum(w * chol.solve(b, mode=mode)))(B),
                                   op.T @ w, rtol=1e-9, atol=1e-12, err_msg=mode)


def test_second_derivatives_of_solves():
    """The solves' derivatives are solves and matvecs, so they differentiate again."""
    r, c, v = UPPER

    def dense_of(values):
        a = jnp.zeros((N, N)).at[r, c].add(values)
        return a + jnp.triu(a, 1).T

    ours = lambda v: jnp.sum(cholesky.solve((r, c, v, N), B) ** 2)  # noqa: E731
    ref = lambda v: jnp.sum(jnp.linalg.solve(dense_of(v), B) ** 2)  # noqa: E731
    np.testing.assert_allclose(jax.hessian(ours)(v), jax.hessian(ref)(v), rtol=1e-7, atol=1e-12)


NO_DERIVATIVE = [
    ("cholesky.logdet: second derivatives are not available",
     lambda v: jax.hessian(lambda v: cholesky.logdet((*UPPER[:2], v, N)))(v)),
    ("cholesky.selinv: the selected inverse is not differentiable",
     lambda v: jax.jacfwd(lambda v: cholesky.selinv((*UPPER[:2], v, N)))(v)),
    ("cholesky.solve: mode 'L' is not differentiable",
     lambda v: jax.grad(lambda v: cholesky.solve((*UPPER[:2], v, N), B, mode="L").sum())(v)),
    ("cholesky.updown_solve: the update/downdate solve is not differentiable",
     lambda v: jax.grad(lambda v: cholesky.updown_solve((*UPPER[:2], v, N), np.ones((N, 1)),
                                                         B)[1])(v)),
    ("cholesky.solve_chains: chained solves are not differentiable",
     lambda v: jax.grad(lambda v: cholesky.solve_chains((*UPPER[:2], v, N), [B], [["A"]])[0]
                        .sum())(v)),
    ("cholesky.factor: a kept factor is not differentiable with respect to the matrix's values",
     lambda v: jax.grad(lambda v: cholesky.factor((*UPPER[:2], v, N)).solve(B).sum())(v)),
    ("lu.logabsdet: the gradient is not available",
     lambda v: jax.grad(lambda v: lu.logabsdet((*UPPER[:2], v, N)))(v)),
    ("lu.slogdet: the gradient is not available",
     lambda v: jax.grad(lambda v: lu.slogdet((*UPPER[:2], v, N), method="umfpack")[1])(v)),
]


@pytest.mark.parametrize("words, call", NO_DERIVATIVE, ids=[w.split(":")[0] for w, _ in NO_DERIVATIVE])
def test_missing_derivatives_say_what_is_missing(words, call):
    with pytest.raises(NotImplementedError, match="^corvane." + words.replace("(", r"\(")):
        call(jnp.asarray(UPPER[2]))


# --- dtypes, pytrees, package surface -----------------------------------------

def test_float32_in_float32_out():
    r, c, v = UPPER
    v32, b32 = v.astype(np.float32), B.astype(np.float32)
    a = (r, c, v32, N)
    x = cholesky.solve(a, b32)
    assert x.dtype == jnp.float32
    np.testing.assert_allclose(x, cholesky.solve((r, c, v32.astype(np.float64), N),
                                                 b32.astype(np.float64)), rtol=1e-6)
    g = jax.grad(lambda v: cholesky.logdet((r, c, v, N)))(v32)
    assert g.dtype == jnp.float32 and cholesky.logdet(a).dtype == jnp.float32
    gb = jax.grad(lambda b: cholesky.factor(a).solve(b).sum())(b32)
    assert gb.dtype == jnp.float32
    assert lu.solve(GEN, b32).dtype == jnp.float64  # float64 values: float64 result
    sign, logabs = lu.slogdet((r, c, v32, N))
    assert sign.dtype == logabs.dtype == jnp.float32
    assert cholesky.solve(a, np.arange(N)).dtype == jnp.float32  # integer b takes the values' dtype


def test_triplets_is_a_pytree_with_static_n():
    r, c, v = map(jnp.asarray, UPPER)
    t = Triplets(r, c, v, N)
    assert jax.tree.leaves(t) == [r, c, v] or len(jax.tree.leaves(t)) == 3
    x = jax.jit(cholesky.solve)(t, B)
    np.testing.assert_allclose(x, np.linalg.solve(SPD.toarray(), B), rtol=1e-10)
    vs = jnp.stack([v, 2 * v])
    batched = jax.vmap(cholesky.logdet, in_axes=(Triplets(None, None, 0, N),))(t._replace(values=vs))
    np.testing.assert_allclose(batched, [cholesky.logdet(t), cholesky.logdet(t._replace(values=2 * v))],
                               rtol=1e-12)
    lead = jax.jit(lu.slogdet)(t._replace(values=vs))
    assert lead[0].shape == (2,)


def test_package_controls_and_version():
    laplacian = laplacian_2d(4)
    corvane.clear_cache()
    assert corvane.cache_size() == 0
    before = corvane.factorization_count()
    cholesky.logdet(laplacian)
    assert corvane.cache_size() == 1 and corvane.factorization_count() == before + 1
    for setter in (corvane.set_num_cache_size, corvane.set_lu_cache_size,
                   corvane.set_umf_cache_size, corvane.set_token_cache_size):
        assert setter.__doc__
    corvane.set_supernodal(0)
    corvane.set_supernodal(1)
    assert corvane.__version__ and corvane.__version__[0].isdigit()
