"""JAX's defaults (x64 off): float32 in, float32 out, for every operation.

With x64 off corvane calls the handlers' float32 twins, which compute in
float64 and round only their results. Inputs here are exact in float32, so a
handler's result must be the float64 result rounded: the same operation with
x64 on and float64 inputs, cast to float32. Gradients add float32 arithmetic
of JAX's own around the handlers, so they are compared to a tolerance.
"""

import subprocess
import sys

import jax
import jax.numpy as jnp
import numpy as np
import pytest
import scipy.sparse as sp

import corvane
from support import coo

N = 30


def _exact_in_float32(matrix):
    """The matrix with values on a grid of 1/64, exact in float32."""
    m = matrix.tocoo()
    return sp.coo_matrix((np.round(m.data * 64) / 64, (m.row, m.col)), shape=m.shape)


def _spd():
    t = sp.diags([-1.0, 2.5, -1.0], [-1, 0, 1], shape=(6, 6))
    return _exact_in_float32(sp.kron(sp.identity(5), t) + sp.kron(t, sp.identity(5))
                             + sp.diags(np.linspace(0, 1, N)))


def _general():
    rng = np.random.default_rng(5)
    extra = sp.random(N, N, density=0.1, random_state=rng)
    return _exact_in_float32(_spd() + extra - 0.5 * extra.T)


SPD, GEN = _spd(), _general()
B = np.round(np.random.default_rng(6).standard_normal((N, 2)) * 64) / 64


def _triplets(matrix, dtype):
    r, c, v = coo(sp.triu(matrix) if matrix is SPD else matrix)
    return corvane.Triplets(jnp.asarray(r), jnp.asarray(c), jnp.asarray(v, dtype), N)


def _bad(t):
    """A value set that is not positive definite."""
    return t._replace(values=t.values.at[0].set(-100.0))


# (name, operation of (spd triplets, general triplets, b) giving an array or a
# tuple of arrays). Each runs under jit.
OPERATIONS = [
    ("cholesky.solve", lambda a, g, b: corvane.cholesky.solve(a, b)),
    ("cholesky.logdet", lambda a, g, b: corvane.cholesky.logdet(a)),
    ("cholesky.selinv", lambda a, g, b: corvane.cholesky.selinv(a)),
    ("cholesky.updown_solve", lambda a, g, b: corvane.cholesky.updown_solve(a, b, b[:, 0])),
    ("cholesky.solve_chains",
     lambda a, g, b: tuple(corvane.cholesky.solve_chains(a, [b, b[:, 0]], ["A", "L"]))),
    ("CholeskyFactor solve, logdet",
     lambda a, g, b: (corvane.cholesky.factor(a).solve(b), corvane.cholesky.factor(a).logdet())),
    ("lu.solve (klu, transposed)", lambda a, g, b: corvane.lu.solve(g, b, trans="T")),
    ("lu.solve (umfpack)", lambda a, g, b: corvane.lu.solve(g, b, method="umfpack")),
    ("lu.slogdet, logabsdet", lambda a, g, b: (*corvane.lu.slogdet(g), corvane.lu.logabsdet(g))),
    ("LUFactor solve, slogdet, rcond",
     lambda a, g, b: (corvane.lu.factor(g).solve(b), *corvane.lu.factor(g).slogdet(),
                      corvane.lu.factor(g, method="umfpack").rcond())),
    ("vmap over value sets",
     lambda a, g, b: (jax.vmap(lambda v: corvane.cholesky.logdet(a._replace(values=v)))(
         jnp.stack([a.values, 2 * a.values])),
         jax.vmap(lambda v: corvane.lu.solve(g._replace(values=v), b[:, 0]))(
         jnp.stack([g.values, 2 * g.values])))),
    ("vmap over right-hand sides", lambda a, g, b: jax.vmap(
        lambda c: corvane.cholesky.factor(a).solve(c))(b.T)),
    ("throw=False marks the failing item",
     lambda a, g, b: (corvane.cholesky.logdet(_bad(a), throw=False),
                      corvane.cholesky.factor(_bad(a), throw=False).solve(b),
                      corvane.cholesky.solve(a, b, throw=False))),
]


def _run(op, dtype):
    a, g = _triplets(SPD, dtype), _triplets(GEN, dtype)
    out = jax.jit(op)(a, g, jnp.asarray(B, dtype))
    return out if isinstance(out, tuple) else (out,)


@pytest.mark.parametrize("name, op", OPERATIONS, ids=[name for name, _ in OPERATIONS])
def test_x64_off_gives_the_float64_result_rounded(name, op):
    wide = _run(op, np.float64)
    with jax.enable_x64(False):
        narrow = _run(op, np.float32)
    assert len(narrow) == len(wide)
    for got, want in zip(narrow, wide):
        assert got.dtype == np.float32
        np.testing.assert_array_equal(np.asarray(got), np.asarray(want).astype(np.float32))


# Gradients: (name, scalar function of (spd values, general values, b), the
# arguments it is differentiated in).
GRADIENTS = [
    ("cholesky.logdet", lambda a, g, b: corvane.cholesky.logdet(a), (0,)),
    ("cholesky.solve", lambda a, g, b: (corvane.cholesky.solve(a, b) ** 2).sum(), (0, 2)),
    ("lu.solve", lambda a, g, b: (corvane.lu.solve(g, b, method="umfpack") ** 2).sum(), (1, 2)),
    ("CholeskyFactor.solve", lambda a, g, b: (corvane.cholesky.factor(a).solve(b) ** 2).sum(),
     (2,)),
]


@pytest.mark.parametrize("name, f, argnums", GRADIENTS, ids=[case[0] for case in GRADIENTS])
def test_x64_off_gradients_match_float64(name, f, argnums):
    def grads(dtype):
        a, g = _triplets(SPD, dtype), _triplets(GEN, dtype)
        fn = lambda av, gv, b: f(a._replace(values=av), g._replace(values=gv), b)
        return jax.jit(jax.grad(fn, argnums=argnums))(a.values, g.values, jnp.asarray(B, dtype))

    wide = grads(np.float64)
    with jax.enable_x64(False):
        narrow = grads(np.float32)
    for got, want in zip(narrow, wide):
        assert got.dtype == np.float32
        np.testing.assert_allclose(got, want, rtol=2e-5, atol=2e-5 * np.abs(want).max())


def test_x64_off_tokens_and_failures():
    with jax.enable_x64(False):
        a = _triplets(SPD, np.float32)
        factor = corvane.cholesky.factor(a)
        assert factor.token.dtype == np.int32 and factor.token.shape == (4,)
        # The tag (n and back end) is in words 2 and 3, and is checked.
        with pytest.raises(ValueError, match="the token is a factor of CHOLMOD, not of KLU"):
            corvane.lu.LUFactor(factor.token, N, "klu")
        failed = corvane.cholesky.factor(_bad(a), throw=False)
        np.testing.assert_array_equal(failed.token, [0, 0, 1, 0])
        with pytest.raises(Exception, match="not positive definite"):
            corvane.cholesky.logdet(_bad(a)).block_until_ready()
    with pytest.raises(Exception, match="not positive definite"):
        corvane.cholesky.logdet(_bad(_triplets(SPD, np.float64))).block_until_ready()


def test_readme_example_runs_with_jax_defaults():
    """In a fresh process, without enabling x64: float32 results."""
    from pathlib import Path
    import re
    readme = (Path(__file__).resolve().parent.parent / "README.md").read_text()
    code = re.search(r"```python\n(import jax\n.*?)```", readme, re.S).group(1)
    code += ("\nimport numpy as np\n"
             "assert not jax.config.jax_enable_x64\n"
             "assert x.dtype == ld.dtype == grad.dtype == y.dtype == np.float32\n"
             "np.testing.assert_allclose(x2, x, rtol=1e-6)\n"
             "print('ok', float(ld))\n")
    env = {k: v for k, v in __import__("os").environ.items() if k != "JAX_ENABLE_X64"}
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                         timeout=300)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.startswith("ok")
