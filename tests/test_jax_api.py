"""The corvane package as JAX users call it: jit, vmap and grad against dense JAX."""

import jax
import jax.numpy as jnp
import numpy as np
import pytest
import scipy.sparse as sp
from jax.experimental import sparse as jsparse
from jax.test_util import check_grads

import corvane
import corvane_cpp
from support import coo, random_general, random_spd

SPD = random_spd(12, 0.3, seed=81)
N = SPD.shape[0]
GEN = random_general(12, 0.3, seed=82)


def triplets(matrix, *, lower_extra=False, duplicates=False):
    """COO triplets of a matrix, optionally with an ignored lower entry or with
    entries split into duplicates."""
    r, c, v = coo(matrix)
    if duplicates:
        r, c, v = np.tile(r, 2), np.tile(c, 2), np.concatenate([0.3 * v, 0.7 * v])
    if lower_extra:
        r, c, v = np.append(r, N - 1), np.append(c, 0), np.append(v, 5.0)
    return jnp.asarray(r), jnp.asarray(c), jnp.asarray(v)


def spd_dense(rows, cols, values, n=N):
    """The symmetric matrix CHOLMOD sees: the upper entries, mirrored."""
    upper = jnp.where(rows <= cols, values, 0.0)
    a = jnp.zeros((n, n)).at[rows, cols].add(upper)
    return a + jnp.triu(a, 1).T


def general_dense(rows, cols, values, n=N):
    return jnp.zeros((n, n)).at[rows, cols].add(values)


pytestmark = pytest.mark.usefixtures("fresh_caches")


LAYOUTS = [dict(), dict(lower_extra=True), dict(duplicates=True)]


@pytest.mark.parametrize("layout", LAYOUTS, ids=["plain", "lower entry", "duplicates"])
def test_cholesky_against_dense_jax(layout):
    rows, cols, values = triplets(SPD, **layout)
    b = jnp.asarray(np.random.default_rng(1).standard_normal((N, 2)))

    def ours(values, b):
        a = (rows, cols, values, N)
        return corvane.cholesky.solve(a, b), corvane.cholesky.logdet(a)

    def dense(values, b):
        a = spd_dense(rows, cols, values)
        return jnp.linalg.solve(a, b), jnp.linalg.slogdet(a)[1]

    x, ld = jax.jit(ours)(values, b)
    xd, ldd = dense(values, b)
    np.testing.assert_allclose(x, xd, rtol=1e-10)
    np.testing.assert_allclose(ld, ldd, rtol=1e-12)
    # Reverse mode against dense JAX: gradients through selinv and the transposed solve.
    loss = lambda f: (lambda v, b: jnp.sum(f(v, b)[0] ** 2) + f(v, b)[1])  # noqa: E731
    g = jax.grad(loss(ours), argnums=(0, 1))(values, b)
    gd = jax.grad(loss(dense), argnums=(0, 1))(values, b)
    np.testing.assert_allclose(g[0], gd[0], rtol=1e-8, atol=1e-12)
    np.testing.assert_allclose(g[1], gd[1], rtol=1e-8, atol=1e-12)


@pytest.mark.parametrize("fn, layout", [
    (lambda r, c: lambda v, b: corvane.cholesky.solve((r, c, v, N), b), "upper"),
    (lambda r, c: lambda v, b: corvane.cholesky.logdet((r, c, v, N)) * jnp.sum(b), "upper"),
    (lambda r, c: lambda v, b: corvane.lu.solve((r, c, v, N), b, method="klu"), "extra"),
    (lambda r, c: lambda v, b: corvane.lu.solve((r, c, v, N), b, trans=True, method="umfpack"),
     "extra"),
], ids=["cholesky solve", "cholesky logdet", "klu solve", "umfpack transposed solve"])
def test_check_grads(fn, layout):
    # Finite differences move one entry at a time, so the Cholesky cases give
    # the upper triangle (moving one of two mirrored entries would make the
    # concrete matrix nonsymmetric, which is refused). The LU solves take the
    # SPD matrix with an extra entry below the diagonal: a nonsymmetric matrix.
    if layout == "upper":
        rows, cols, values = map(jnp.asarray, coo(sp.triu(SPD)))
    else:
        rows, cols, values = triplets(SPD, lower_extra=True)
    b = jnp.asarray(np.random.default_rng(2).standard_normal(N))
    check_grads(fn(rows, cols), (values, b), order=1, modes=("fwd", "rev"), atol=1e-6, rtol=1e-6)


def test_lu_against_dense_jax():
    rows, cols, values = triplets(GEN, duplicates=True)
    b = jnp.asarray(np.random.default_rng(3).standard_normal((N, 3)))
    for method in corvane.lu.METHODS:
        for trans in (False, True):
            x = jax.jit(lambda v, b: corvane.lu.solve((rows, cols, v, N), b, trans=trans,
                                                      method=method))(values, b)
            a = general_dense(rows, cols, values)
            np.testing.assert_allclose(x, jnp.linalg.solve(a.T if trans else a, b), rtol=1e-10)
        assert float(corvane.lu.logabsdet((rows, cols, values, N), method=method)) == \
            pytest.approx(float(jnp.linalg.slogdet(general_dense(rows, cols, values))[1]), rel=1e-12)
    with pytest.raises(NotImplementedError, match="lu.logabsdet: the gradient is not available"):
        jax.grad(lambda v: corvane.lu.logabsdet((rows, cols, v, N)))(values)


def _loop(fn, *batched):
    return jnp.stack([fn(*items) for items in zip(*batched)])


def test_vmap_over_values_b_and_both():
    rows, cols, values = triplets(SPD)
    rng = np.random.default_rng(4)
    vs = jnp.stack([values, 2 * values, 3 * values])
    bs = jnp.asarray(rng.standard_normal((3, N)))
    b = bs[0]
    solve = lambda v, b: corvane.cholesky.solve((rows, cols, v, N), b)  # noqa: E731
    cases = [
        (jax.vmap(solve, (0, None)), (vs, b), lambda: _loop(lambda v: solve(v, b), vs)),
        (jax.vmap(solve, (None, 0)), (values, bs), lambda: _loop(lambda b: solve(values, b), bs)),
        (jax.vmap(solve), (vs, bs), lambda: _loop(solve, vs, bs)),
        (jax.jit(jax.vmap(jax.vmap(solve, (None, 0)), (0, None))),
         (vs, bs), lambda: jnp.stack([_loop(lambda b: solve(v, b), bs) for v in vs])),
    ]
    for batched, args, reference in cases:
        np.testing.assert_allclose(batched(*args), reference(), rtol=1e-12)
    logdet = lambda v: corvane.cholesky.logdet((rows, cols, v, N))  # noqa: E731
    np.testing.assert_allclose(jax.vmap(logdet)(vs), _loop(logdet, vs), rtol=1e-13)
    for method in corvane.lu.METHODS:
        lsolve = lambda v, b: corvane.lu.solve((rows, cols, v, N), b, method=method)  # noqa: E731
        np.testing.assert_allclose(jax.vmap(lsolve)(vs, bs), _loop(lsolve, vs, bs), rtol=1e-12)


def test_vmap_over_b_factorizes_once():
    rows, cols, values = triplets(SPD)
    bs = jnp.asarray(np.random.default_rng(5).standard_normal((200, N)))
    before = corvane_cpp.factorization_count()
    x = jax.jit(jax.vmap(lambda b: corvane.cholesky.solve((rows, cols, values, N), b)))(bs)
    assert corvane_cpp.factorization_count() - before == 1
    np.testing.assert_allclose(x, np.linalg.solve(SPD.toarray(), np.asarray(bs).T).T, rtol=1e-10)


def test_vmap_of_gradients():
    rows, cols, values = triplets(SPD)
    vs = jnp.stack([values, 1.5 * values])
    grad = jax.grad(lambda v: corvane.cholesky.logdet((rows, cols, v, N)))
    np.testing.assert_allclose(jax.vmap(grad)(vs), _loop(grad, vs), rtol=1e-12)


def test_inputs_bcoo_scipy_and_factors():
    a = jsparse.BCOO.fromdense(jnp.asarray(SPD.toarray()), nse=SPD.nnz + 3)  # padded
    b = jnp.arange(N, dtype=jnp.float64)
    x = jax.jit(corvane.cholesky.solve)(a, b)
    np.testing.assert_allclose(x, np.linalg.solve(SPD.toarray(), b), rtol=1e-10)
    np.testing.assert_allclose(corvane.cholesky.solve(SPD, b), x, rtol=1e-12)
    f = jax.jit(corvane.cholesky.factor)(a)
    np.testing.assert_allclose(jax.jit(lambda f, b: f.solve(b))(f, b), x, rtol=1e-12)
    assert float(f.logdet()) == pytest.approx(float(corvane.cholesky.logdet(SPD)), rel=1e-12)
    inverse = np.linalg.inv(SPD.toarray())
    r, c, _ = coo(SPD)
    np.testing.assert_allclose(corvane.cholesky.selinv(SPD), inverse[r, c], rtol=1e-9)
    lu = corvane.lu.factor(GEN, method="umfpack")
    np.testing.assert_allclose(lu.solve(b, trans=True), np.linalg.solve(GEN.toarray().T, b),
                               rtol=1e-10)
    assert float(lu.logabsdet()) == pytest.approx(np.linalg.slogdet(GEN.toarray())[1], rel=1e-12)


def test_updown_and_chains():
    rng = np.random.default_rng(6)
    c = jnp.asarray(0.2 * rng.standard_normal((N, 2)))
    b = jnp.asarray(rng.standard_normal(N))
    x, ld = corvane.cholesky.updown_solve(SPD, c, b)
    modified = SPD.toarray() + np.asarray(c) @ np.asarray(c).T
    np.testing.assert_allclose(x, np.linalg.solve(modified, b), rtol=1e-10)
    assert float(ld) == pytest.approx(np.linalg.slogdet(modified)[1], rel=1e-12)
    x0, x1, ld = corvane.cholesky.solve_chains(SPD, [b, b], [("A",), ("P", "LDLt", "Pt")],
                                               with_logdet=True)
    np.testing.assert_allclose(x1, x0, rtol=1e-12)
    assert float(ld) == pytest.approx(np.linalg.slogdet(SPD.toarray())[1], rel=1e-12)


def test_clear_errors():
    rows, cols, values = triplets(SPD)
    with pytest.raises(ValueError, match="square matrix"):
        corvane.cholesky.logdet(sp.random(3, 4, density=0.5, format="csr"))
    batched = jsparse.BCOO.fromdense(jnp.ones((2, 3, 3)), n_batch=1)
    with pytest.raises(ValueError, match="plain 2-D BCOO"):
        corvane.cholesky.logdet(batched)
    with pytest.raises(TypeError, match="corvane takes"):
        corvane.cholesky.logdet(np.eye(3))
    with pytest.raises(ValueError, match="unknown solve mode"):
        corvane.cholesky.solve((rows, cols, values, N), jnp.ones(N), mode="X")
    with pytest.raises(NotImplementedError, match="not differentiable"):
        jax.grad(lambda v: corvane.cholesky.solve((rows, cols, v, N), jnp.ones(N), mode="L").sum())(values)


def test_readme_example_runs():
    import re
    from pathlib import Path
    readme = (Path(__file__).resolve().parent.parent / "README.md").read_text()
    code = re.search(r"```python\n(import jax\n.*?)```", readme, re.S).group(1)
    scope = {}
    exec(compile(code, "README.md", "exec"), scope)
    np.testing.assert_allclose(scope["x2"], scope["x"], rtol=1e-12)


# Made alone, then again while another thread solves 256 columns in a loop
# (panels on worker threads); every result must come back with the same bits.
_OVERLAP = """
import sys, threading
import jax
jax.config.update("jax_enable_x64", True)
import jax.numpy as jnp
import numpy as np
import scipy.sparse as sp
sys.path.insert(0, sys.argv[1])
import corvane, corvane_cpp
from support import coo, laplacian_2d, random_general

def triplets(matrix):
    r, c, v = coo(matrix)
    return corvane.Triplets(r, c, jnp.asarray(v), matrix.shape[0])

a = triplets(laplacian_2d(70))
g = triplets(random_general(4900, 5.0 / 4900, 1))
b = jnp.asarray(np.random.default_rng(0).standard_normal(4900))
calls = {
    "cholesky.solve": (a, jax.jit(lambda v: corvane.cholesky.solve(a._replace(values=v), b))),
    "lu.solve (umfpack)": (g, jax.jit(
        lambda v: corvane.lu.solve(g._replace(values=v), b, method="umfpack"))),
    "grad logdet": (a, jax.jit(jax.grad(lambda v: corvane.cholesky.logdet(a._replace(values=v))))),
}
wide_b = jnp.asarray(np.random.default_rng(1).standard_normal((4900, 256)))
wide = jax.jit(lambda v: corvane.cholesky.solve(a._replace(values=v), wide_b))

def each_call():
    # New values every time, so that every call factorizes too.
    return {(name, k): np.asarray(fn(t.values * (1.0 + k / 64)))
            for k in range(2) for name, (t, fn) in calls.items()}

alone = each_call()
wide_alone = np.asarray(wide(a.values * 3.0))
corvane_cpp.clear_cache()
stop, wide_differs = threading.Event(), []
def loop():
    while not stop.is_set():
        wide_differs.append(not np.array_equal(np.asarray(wide(a.values * 3.0)), wide_alone))
thread = threading.Thread(target=loop, daemon=True)
thread.start()
try:
    together = each_call()
finally:
    stop.set()
    thread.join(timeout=120)
assert not thread.is_alive()
differ = sorted({name for (name, k), x in alone.items() if not np.array_equal(x, together[name, k])})
print("differ:", differ, "wide:", sum(wide_differs), "of", len(wide_differs))
"""


@pytest.mark.parametrize("env", [{}, {"CORVANE_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "2"}],
                         ids=["corvane's threads", "OpenBLAS's threads"])
def test_results_do_not_depend_on_what_else_runs(env):
    """Calls overlapping a wide solve give the bits they give alone, whether the
    cores go to corvane's panel threads or to OpenBLAS's (then used by both
    threads' calls at once)."""
    import os
    import subprocess
    import sys
    from pathlib import Path
    out = subprocess.run([sys.executable, "-c", _OVERLAP, str(Path(__file__).parent)],
                         capture_output=True, text=True, timeout=300, check=True,
                         env=dict(os.environ, **env)).stdout
    differ, wide = out.strip().splitlines()[-1].removeprefix("differ: ").split(" wide: ")
    assert differ == "[]", out
    assert wide.startswith("0 of ") and wide != "0 of 0", out
