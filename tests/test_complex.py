"""Complex values: complex matrices through the complex twins, and real
matrices with complex right-hand sides through one real solve of the real and
imaginary parts, against NumPy and dense JAX."""

import jax
import jax.numpy as jnp
import numpy as np
import pytest
import scipy.sparse as sp

import corvane
import corvane_cpp
from corvane import cholesky, lu
from support import laplacian_2d

K = 5
N = K * K


def _helmholtz():
    """A complex-shifted Helmholtz operator, Laplacian − (k² + iσ) I, with a
    convection term so that A, Aᵀ and Aᴴ differ: complex, nonsymmetric, with a
    determinant off the real axis."""
    convection = sp.kron(sp.identity(K), sp.diags([0.3], [1], shape=(K, K)))
    return (laplacian_2d(K) + convection - (0.7 + 0.4j) * sp.identity(N)).tocoo()


def _hermitian():
    """Laplacian + I plus i times an antisymmetric sparse matrix: Hermitian,
    positive definite (the imaginary part's norm is below 1)."""
    rng = np.random.default_rng(3)
    upper = sp.triu(sp.random(N, N, density=0.15, random_state=rng), 1) * 0.3
    return (laplacian_2d(K) + sp.identity(N) + 1j * (upper - upper.T)).tocoo()


HELMHOLTZ, HERMITIAN = _helmholtz(), _hermitian()
REAL_GENERAL = (laplacian_2d(K) + sp.diags([0.5], [1], shape=(N, N))).tocoo()
REAL_SPD = laplacian_2d(K).tocoo()
_rng = np.random.default_rng(4)
B = _rng.standard_normal((N, 3)) + 1j * _rng.standard_normal((N, 3))


def _triplets(m, values=None):
    return corvane.Triplets(jnp.asarray(m.row, jnp.int32), jnp.asarray(m.col, jnp.int32),
                            jnp.asarray(m.data if values is None else values), N)


def _upper(m):
    return sp.triu(m).tocoo()


def _dense_general(t, values):
    return jnp.zeros((N, N), values.dtype).at[t.rows, t.cols].add(values)


def _dense_hermitian(t, values):
    """The Hermitian matrix an upper triangle stands for: upper + conj(strict upper)ᵀ."""
    upper = jnp.zeros((N, N), values.dtype).at[t.rows, t.cols].add(values)
    return upper + jnp.conj(jnp.triu(upper, 1)).T


# The two kinds of system: a complex matrix, and a real one with a complex b.
GENERAL = {"complex matrix": HELMHOLTZ, "real matrix, complex b": REAL_GENERAL}
POSITIVE = {"complex matrix": HERMITIAN, "real matrix, complex b": REAL_SPD}
OP = {"N": lambda m: m, "T": lambda m: m.T, "H": lambda m: m.conj().T}


# --- solves and determinants against NumPy --------------------------------------

@pytest.mark.parametrize("kind", GENERAL)
@pytest.mark.parametrize("method", ["klu", "umfpack"])
@pytest.mark.parametrize("trans", ["N", "T", "H"])
def test_lu_solves_match_numpy(kind, method, trans):
    m = GENERAL[kind]
    want = np.linalg.solve(OP[trans](m.toarray()), B)
    got = jax.jit(lambda t, b: lu.solve(t, b, trans=trans, method=method))(_triplets(m), B)
    assert got.dtype == np.complex128
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12)
    factor = lu.factor(_triplets(m), method=method)
    np.testing.assert_allclose(factor.solve(B[:, 0], trans=trans), want[:, 0], rtol=1e-12,
                               atol=1e-12)


# Every input the Cholesky functions read a Hermitian matrix from.
TRIANGLES = {
    "upper": lambda m: (_upper(m), None),
    "lower alone": lambda m: (sp.tril(m).tocoo(), None),
    "both": lambda m: (m, None),
    "lower=True over both": lambda m: (m, True),
}


@pytest.mark.parametrize("kind", POSITIVE)
@pytest.mark.parametrize("triangle", TRIANGLES)
@pytest.mark.parametrize("traced", [False, True], ids=["concrete", "jit"])
def test_cholesky_solve_logdet_selinv_match_numpy(kind, triangle, traced):
    m = POSITIVE[kind]
    given, lower = TRIANGLES[triangle](m)
    dense = m.toarray()
    wrap = jax.jit if traced else (lambda f: f)
    t = _triplets(given)
    x = wrap(lambda t, b: cholesky.solve(t, b, lower=lower))(t, B)
    assert x.dtype == np.complex128
    np.testing.assert_allclose(x, np.linalg.solve(dense, B), rtol=1e-12, atol=1e-12)
    factor = cholesky.factor(t, lower=lower)
    np.testing.assert_allclose(factor.solve(B), np.linalg.solve(dense, B), rtol=1e-12,
                               atol=1e-12)
    if kind == "complex matrix":
        _, want = np.linalg.slogdet(dense)
        ld = wrap(lambda t: cholesky.logdet(t, lower=lower))(t)
        assert ld.dtype == np.float64 and factor.logdet().dtype == np.float64
        np.testing.assert_allclose([ld, factor.logdet()], [want, want], rtol=1e-13)
        # A⁻¹ at every entry given, below the diagonal too (A⁻¹ is Hermitian).
        z = wrap(lambda t: cholesky.selinv(t, lower=lower))(t)
        assert z.dtype == np.complex128
        np.testing.assert_allclose(z, np.linalg.inv(dense)[given.row, given.col], rtol=1e-11,
                                   atol=1e-13)


def test_cholesky_modes_of_a_hermitian_factor():
    """The factor's solves with L and Lᴴ compose to A⁻¹, and each mode's transpose
    (which the reverse pass solves with) is its conjugate's mode."""
    t = _triplets(_upper(HERMITIAN))
    chain = cholesky.solve(t, cholesky.solve(t, cholesky.solve(t, cholesky.solve(
        t, B, "P"), "L"), "Lt"), "Pt")
    np.testing.assert_allclose(chain, np.linalg.solve(HERMITIAN.toarray(), B), rtol=1e-12)
    factor = cholesky.factor(t)
    for mode in ["L", "Lt", "P"]:
        w = jnp.asarray(B[:, 1])
        f = lambda b: jnp.sum(factor.solve(b, mode) * w)  # complex-linear in b
        _, vjp = jax.vjp(f, jnp.asarray(B[:, 0]))
        # The transpose of b ↦ M b paired with w: Mᵀ w.
        m_dense = np.stack([factor.solve(e, mode) for e in np.eye(N, dtype=complex)], axis=1)
        np.testing.assert_allclose(vjp(jnp.ones((), complex))[0], m_dense.T @ B[:, 1],
                                   rtol=1e-11, atol=1e-12)


@pytest.mark.parametrize("method", ["klu", "umfpack"])
def test_lu_determinants_match_numpy(method):
    sign, logabs = np.linalg.slogdet(HELMHOLTZ.toarray())
    assert abs(sign.imag) > 0.1  # off the real axis
    t = _triplets(HELMHOLTZ)
    factor = lu.factor(t, method=method)
    got_sign, got_log = jax.jit(lambda t: lu.slogdet(t, method=method))(t)
    kept_sign, kept_log = factor.slogdet()
    assert got_sign.dtype == kept_sign.dtype == np.complex128
    assert got_log.dtype == kept_log.dtype == factor.rcond().dtype == np.float64
    np.testing.assert_allclose([got_sign, kept_sign], [sign, sign], rtol=1e-12)
    np.testing.assert_allclose([got_log, kept_log, lu.logabsdet(t, method=method),
                                factor.logabsdet()], [logabs] * 4, rtol=1e-13)
    assert 0 < factor.rcond() <= 1


# --- batches and failures --------------------------------------------------------

@pytest.mark.parametrize("kind", GENERAL)
def test_batches_leading_axes_and_vmap(kind):
    m, spd = GENERAL[kind], POSITIVE[kind]
    t, h = _triplets(m), _triplets(_upper(spd))
    scales = jnp.asarray([1.0, 2.0, 0.5])
    bs = jnp.asarray(B.T)  # three right-hand sides
    want = np.stack([np.linalg.solve(s * m.toarray(), b) for s, b in zip(scales, B.T)])
    want_h = np.stack([np.linalg.solve(s * spd.toarray(), b) for s, b in zip(scales, B.T)])
    values = scales[:, None] * t.values
    lead = lu.solve(t._replace(values=values), bs)
    mapped = jax.jit(jax.vmap(lambda v, b: lu.solve(t._replace(values=v), b)))(values, bs)
    over_b = jax.vmap(lambda b: cholesky.factor(h).solve(b))(bs)
    lead_h = cholesky.solve(h._replace(values=scales[:, None] * h.values), bs)
    for got, expected in [(lead, want), (mapped, want), (lead_h, want_h),
                          (over_b, np.linalg.solve(spd.toarray(), B).T)]:
        np.testing.assert_allclose(got, expected, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("kind", GENERAL)
def test_throw_false_marks_the_failing_item(kind):
    m, spd = GENERAL[kind], POSITIVE[kind]
    t, h = _triplets(m), _triplets(_upper(spd))
    values = jnp.stack([t.values, jnp.zeros_like(t.values)])  # the second is singular
    x = lu.solve(t._replace(values=values), jnp.asarray(B.T[:2]), throw=False)
    np.testing.assert_allclose(x[0], np.linalg.solve(m.toarray(), B[:, 0]), rtol=1e-12)
    assert np.all(np.isnan(x[1]))
    # Not positive definite: its negative.
    hv = jnp.stack([h.values, -h.values])
    x = cholesky.solve(h._replace(values=hv), jnp.asarray(B.T[:2]), throw=False)
    assert not np.any(np.isnan(x[0])) and np.all(np.isnan(x[1]))
    if kind == "complex matrix":
        assert np.isnan(cholesky.logdet(h._replace(values=hv), throw=False)[1])
        assert np.all(np.isnan(cholesky.factor(h._replace(values=-h.values),
                                               throw=False).solve(B)))


# --- gradients against dense JAX -------------------------------------------------

def _loss(x, w):
    """A real loss of a complex result, neither holomorphic nor real-linear."""
    return jnp.sum(jnp.abs(x) ** 2 * w) + jnp.sum(jnp.real(x) * jnp.imag(x))


def _same_derivatives(ours, dense, primals, tangents):
    """grad and jvp of ours and dense at primals (a tuple) agree."""
    argnums = tuple(range(len(primals)))
    for got, want in zip(jax.grad(ours, argnums)(*primals), jax.grad(dense, argnums)(*primals)):
        assert got.dtype == want.dtype
        np.testing.assert_allclose(got, want, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(jax.jvp(ours, primals, tangents)[1],
                               jax.jvp(dense, primals, tangents)[1], rtol=1e-10, atol=1e-12)


def _tangent_like(x, seed):
    rng = np.random.default_rng(seed)
    t = rng.standard_normal(np.shape(x))
    if np.iscomplexobj(x):
        t = t + 1j * rng.standard_normal(np.shape(x))
    return jnp.asarray(t, jnp.asarray(x).dtype)


@pytest.mark.parametrize("kind", GENERAL)
@pytest.mark.parametrize("operation", ["lu.solve", "lu.solve H", "cholesky.solve",
                                       "LUFactor.solve H", "CholeskyFactor.solve"])
def test_solve_gradients_match_dense_jax(kind, operation):
    w = jnp.asarray(np.random.default_rng(8).uniform(0.5, 2.0, (N, 3)))
    positive = operation.startswith("cholesky") or operation.startswith("Cholesky")
    m = _upper(POSITIVE[kind]) if positive else GENERAL[kind]
    t = _triplets(m)
    dense = _dense_hermitian if positive else _dense_general
    trans = "H" if operation.endswith(" H") else "N"
    op = {"N": lambda a: a, "H": lambda a: jnp.conj(a).T}[trans]
    solves = {
        "lu.solve": lambda v, b: lu.solve(t._replace(values=v), b),
        "lu.solve H": lambda v, b: lu.solve(t._replace(values=v), b, trans="H"),
        "cholesky.solve": lambda v, b: cholesky.solve(t._replace(values=v), b),
        "LUFactor.solve H": lambda v, b: lu.factor(t).solve(b, trans="H"),
        "CholeskyFactor.solve": lambda v, b: cholesky.factor(t).solve(b),
    }
    ours = lambda v, b: _loss(solves[operation](v, b), w)
    reference = lambda v, b: _loss(jnp.linalg.solve(op(dense(t, v)), b), w)
    primals = (t.values, jnp.asarray(B))
    if operation.endswith("Factor.solve") or operation.endswith("Factor.solve H"):
        # A kept factor is differentiable in b alone.
        ours_b, reference_b = (lambda b, f=f: f(t.values, b) for f in (ours, reference))
        _same_derivatives(ours_b, reference_b, primals[1:], (_tangent_like(B, 9),))
        return
    _same_derivatives(jax.jit(ours), reference, primals,
                      tuple(_tangent_like(p, 9 + i) for i, p in enumerate(primals)))


def test_hermitian_logdet_derivatives_match_dense_jax():
    for given, lower in [(_upper(HERMITIAN), None), (sp.tril(HERMITIAN).tocoo(), True)]:
        t = _triplets(given)
        if lower:  # lower + conj(strict lower)ᵀ
            build = lambda v: jnp.conj(_dense_hermitian(t._replace(rows=t.cols, cols=t.rows),
                                                        jnp.conj(v))).T
        else:
            build = lambda v: _dense_hermitian(t, v)
        ours = lambda v: cholesky.logdet(t._replace(values=v), lower=lower)
        reference = lambda v: jnp.linalg.slogdet(build(v))[1]
        # Tangents that keep the matrix Hermitian: real on the diagonal.
        tangent = _tangent_like(t.values, 10)
        tangent = jnp.where(t.rows == t.cols, jnp.real(tangent), tangent)
        _same_derivatives(jax.jit(ours), reference, (t.values,), (tangent,))


# --- complex64 with x64 off ------------------------------------------------------

def _exact_in_complex64(m):
    m = m.tocoo()
    data = np.round(m.data.real * 64) / 64 + 1j * np.round(m.data.imag * 64) / 64
    return sp.coo_matrix((data, (m.row, m.col)), shape=m.shape)


C64 = {
    "lu.solve H": lambda g, h, b: lu.solve(g, b, trans="H", method="umfpack"),
    "lu.slogdet": lambda g, h, b: lu.slogdet(g),
    "LUFactor": lambda g, h, b: (lu.factor(g).solve(b), lu.factor(g).rcond()),
    "cholesky.solve, logdet, selinv":
        lambda g, h, b: (cholesky.solve(h, b), cholesky.logdet(h), cholesky.selinv(h)),
    "CholeskyFactor": lambda g, h, b: (cholesky.factor(h).solve(b), cholesky.factor(h).logdet()),
    "real matrix, complex b": lambda g, h, b: (
        lu.solve(g._replace(values=jnp.real(g.values)), b, trans="H"),
        cholesky.factor(h._replace(values=jnp.real(h.values))).solve(b)),
}


@pytest.mark.parametrize("name", C64)
def test_x64_off_gives_the_complex128_result_rounded(name):
    g, h = _exact_in_complex64(HELMHOLTZ), _exact_in_complex64(_upper(HERMITIAN))
    b = np.round(B * 64) / 64

    def run(complex_dtype):
        out = jax.jit(C64[name])(_triplets(g, g.data.astype(complex_dtype)),
                                 _triplets(h, h.data.astype(complex_dtype)),
                                 jnp.asarray(b, complex_dtype))
        return jax.tree.leaves(out)

    wide = run(np.complex128)
    with jax.enable_x64(False):
        narrow = run(np.complex64)
    for got, want in zip(narrow, wide):
        assert got.dtype == np.dtype(want.dtype.name.replace("128", "64").replace(
            "float64", "float32"))
        np.testing.assert_array_equal(np.asarray(got), np.asarray(want).astype(got.dtype))


# --- what is refused -------------------------------------------------------------

def test_hermitian_input_and_tokens_are_checked():
    # Both triangles, A[1, 0] equal to A[0, 1] rather than its conjugate.
    symmetric = (np.array([0, 0, 1, 1]), np.array([0, 1, 0, 1]),
                 np.array([4, 1 + 1j, 1 + 1j, 4]), 2)
    with pytest.raises(ValueError) as info:
        cholesky.solve(symmetric, np.ones(2))
    assert str(info.value) == (
        "corvane.cholesky.solve: the matrix is not Hermitian: A[0, 1] = (1+1j) but A[1, 0] = "
        "(1+1j), not its conjugate. " + corvane_cpp.extended.SYMMETRY_ADVICE)
    factor = cholesky.factor(_triplets(_upper(HERMITIAN)))
    with pytest.raises(ValueError, match="the token is a complex factor of CHOLMOD, not a real "
                                         "factor of CHOLMOD"):
        cholesky.CholeskyFactor(factor.token, N)
    real = lu.factor(_triplets(REAL_GENERAL))
    with pytest.raises(ValueError, match="the token is a real factor of KLU, not a complex "
                                         "factor of KLU"):
        lu.LUFactor(real.token, N, "klu", dtype=np.complex128)
    with pytest.raises(ValueError, match="the token is a factor of KLU, not of UMFPACK"):
        lu.LUFactor(lu.factor(_triplets(HELMHOLTZ)).token, N, "umfpack", dtype=np.complex128)
