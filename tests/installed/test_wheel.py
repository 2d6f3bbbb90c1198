"""corvane as a user gets it from its wheel: installed by pip into a fresh
venv and run with the system's SuiteSparse, METIS and BLAS hidden
(scripts/wheel_check.sh runs this, once per end of the JAX range)."""

import os
import re
import subprocess
import sys
import sysconfig
from importlib import metadata

import jax
import jax.numpy as jnp
import numpy as np
import pytest
import scipy.sparse as sp
from jax.experimental import sparse as jsparse

import corvane
import corvane_cpp
from corvane._config import DISTRIBUTED_HOWTO, mumps_plugin_path

SITE = sysconfig.get_paths()["platlib"]
# What the wheel must bring itself rather than take from the system.
VENDORED = re.compile(r"lib(cholmod|klu|umfpack|amd|camd|colamd|ccolamd|btf|suitesparseconfig|"
                      r"metis|openblas|blas|lapack|gfortran|quadmath|gomp)")


def laplacian(k, shift=0.1):
    t = sp.diags([-1.0, 2.0 + shift, -1.0], [-1, 0, 1], shape=(k, k))
    return sp.csc_matrix(sp.kron(sp.identity(k), t) + sp.kron(t, sp.identity(k)))


def test_corvane_is_the_installed_wheel():
    assert corvane.__file__.startswith(SITE) and corvane_cpp.__file__.startswith(SITE)
    assert corvane.__version__ == metadata.version("corvane")
    assert os.path.basename(os.environ["CORVANE_WHEEL"]).startswith(
        f"corvane-{corvane.__version__}-cp311-cp311-manylinux_")


def test_cholesky_solve_logdet_and_gradient():
    A = laplacian(12)
    rows, cols = A.nonzero()
    T = corvane.Triplets(jnp.asarray(rows), jnp.asarray(cols), jnp.asarray(A[rows, cols].A1),
                         A.shape[0])
    b = np.linspace(-1.0, 1.0, A.shape[0])
    dense = A.toarray()

    x = jax.jit(corvane.cholesky.solve)(jsparse.BCOO.from_scipy_sparse(A), b)
    np.testing.assert_allclose(x, np.linalg.solve(dense, b), rtol=1e-10)

    def f(values):
        return corvane.cholesky.logdet(T._replace(values=values))

    ld, g = jax.jit(jax.value_and_grad(f))(T.values)
    np.testing.assert_allclose(ld, np.linalg.slogdet(dense)[1], rtol=1e-12)
    # Both triangles given: CHOLMOD reads the upper one, whose entries stand
    # for themselves and their mirrors; the lower one's get zero.
    weight = np.where(rows < cols, 2.0, np.where(rows == cols, 1.0, 0.0))
    np.testing.assert_allclose(g, weight * np.linalg.inv(dense)[rows, cols], rtol=1e-9,
                               atol=1e-12)


@pytest.mark.parametrize("method", ["klu", "umfpack"])
def test_lu_solve_and_slogdet(method):
    A = laplacian(10) + sp.eye(100, k=3) * 0.4
    b = np.cos(np.arange(100.0))
    G = jsparse.BCOO.from_scipy_sparse(A)
    x = jax.jit(lambda G, b: corvane.lu.solve(G, b, trans="T", method=method))(G, b)
    np.testing.assert_allclose(x, np.linalg.solve(A.toarray().T, b), rtol=1e-10)
    sign, lad = corvane.lu.slogdet(G, method=method)
    np.testing.assert_allclose((sign, lad), np.linalg.slogdet(A.toarray()), rtol=1e-12)


def test_jax_defaults_float32_in_and_out():
    # A new interpreter, x64 left off as JAX starts: the float32 twins.
    code = ("import jax, jax.numpy as jnp, numpy as np, scipy.sparse as sp, corvane\n"
            "assert not jax.config.jax_enable_x64\n"
            "t = sp.diags([-1.0, 2.5, -1.0], [-1, 0, 1], shape=(40, 40), format='coo')\n"
            "r, c, v = t.row, t.col, jnp.asarray(t.data, jnp.float32)\n"
            "T = corvane.Triplets(jnp.asarray(r), jnp.asarray(c), v, 40)\n"
            "b = jnp.linspace(-1.0, 1.0, 40)\n"
            "x = jax.jit(corvane.cholesky.solve)(T, b)\n"
            "ld, g = jax.value_and_grad(lambda v: corvane.cholesky.logdet(T._replace(values=v)))(v)\n"
            "y = corvane.lu.solve(T, b, method='umfpack')\n"
            "F = corvane.lu.factor(T)\n"
            "d = t.toarray()\n"
            "assert {a.dtype for a in (x, ld, g, y, F.solve(b))} == {np.dtype(np.float32)}\n"
            "assert F.token.dtype == np.int32 and F.token.shape == (4,)\n"
            "np.testing.assert_allclose(x, np.linalg.solve(d, np.asarray(b)), rtol=1e-5)\n"
            "np.testing.assert_allclose(y, x, rtol=1e-6)\n"
            "np.testing.assert_allclose(ld, np.linalg.slogdet(d)[1], rtol=1e-6)\n"
            "w = np.where(r < c, 2.0, np.where(r == c, 1.0, 0.0))  # the upper triangle is read\n"
            "np.testing.assert_allclose(g, w * np.linalg.inv(d)[r, c], rtol=1e-5, atol=1e-7)\n"
            "print('ok')\n")
    env = {k: v for k, v in os.environ.items() if k != "JAX_ENABLE_X64"}
    out = subprocess.run([sys.executable, "-c", code], env=env, check=True, capture_output=True,
                         text=True, timeout=300).stdout
    assert out == "ok\n"


def test_every_solver_library_loaded_comes_from_the_wheel():
    corvane.cholesky.selinv(jsparse.BCOO.from_scipy_sparse(laplacian(30)))  # BLAS and LAPACK
    with open("/proc/self/maps") as maps:
        loaded = {line.split()[-1] for line in maps if ".so" in line}
    solvers = sorted(p for p in loaded if VENDORED.search(os.path.basename(p))
                     and "scipy" not in p and "numpy" not in p)
    assert any("openblas" in p for p in solvers) and any("cholmod" in p for p in solvers)
    assert [p for p in solvers if not p.startswith(os.path.join(SITE, "corvane.libs"))] == []


def run_python(code, **env):
    """code's stdout, run in a new interpreter with env added."""
    return subprocess.run([sys.executable, "-c", code], env={**os.environ, **env}, check=True,
                          capture_output=True, text=True, timeout=300).stdout


def config_lines(output):
    return dict(re.match(r"([^:]+):\s+(.*)", line).groups() for line in output.splitlines())


def test_python_m_corvane_reports_the_wheel_s_libraries():
    out = subprocess.run([sys.executable, "-m", "corvane"], check=True, capture_output=True,
                         text=True, timeout=300, env={**os.environ, "OPENBLAS_NUM_THREADS": "2"})
    lines = config_lines(out.stdout)
    assert list(lines) == ["corvane", "python", "platform", "jax", "jaxlib", "numpy", "scipy",
                           "SuiteSparse", "BLAS", "BLAS threads", "distributed"]
    assert lines["corvane"].startswith(corvane.__version__ + " (" + SITE)
    assert (lines["jax"], lines["jaxlib"]) == (jax.__version__, metadata.version("jaxlib"))
    assert lines["SuiteSparse"] == corvane_cpp.extended.suitesparse_version()
    assert re.fullmatch(r"\d+\.\d+\.\d+", lines["SuiteSparse"])
    assert re.fullmatch(r"OpenBLAS .*\(" + re.escape(os.path.join(SITE, "corvane.libs"))
                        + r"/libopenblas.*\)", lines["BLAS"])
    assert lines["BLAS threads"] == "2"
    assert lines["distributed"] == f"not built (no {mumps_plugin_path()})"


# The first call fixes OpenBLAS's count: one thread where corvane's own
# threads (CORVANE_NUM_THREADS, else the cores) are the parallelism, else each
# device's share of OpenBLAS's count.
@pytest.mark.parametrize("corvane_threads, devices, threads",
                         [("1", "1", 2), ("1", "2", 1), ("2", "1", 1)])
def test_the_vendored_openblas_takes_each_device_s_share_of_threads(corvane_threads, devices,
                                                                     threads):
    code = ("import jax; jax.config.update('jax_enable_x64', True); import numpy as np, corvane, "
            "corvane_cpp, scipy.sparse as sp\n"
            "corvane.cholesky.logdet(sp.eye(4, format='csc') * 2.0)\n"
            "print(corvane_cpp.extended.blas_info()['threads'])")
    out = run_python(code, OPENBLAS_NUM_THREADS="2", CORVANE_NUM_THREADS=corvane_threads,
                     CORVANE_LOCAL_DEVICES=devices)
    assert int(out) == threads


def test_import_corvane_distributed_says_how_to_get_it():
    with pytest.raises(ImportError) as raised:
        import corvane.distributed  # noqa: F401
    assert str(raised.value) == (
        f"corvane.distributed: this corvane was built without the distributed back end "
        f"(no {mumps_plugin_path()}); to get it, {DISTRIBUTED_HOWTO}")
