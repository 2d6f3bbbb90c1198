"""The selected inverse: the scalar recurrence (selinv_f64) and the block
recurrence over the supernodes (selinv_blocked_f64, what cholesky.selinv and
the gradient of cholesky.logdet use) give A⁻¹ at every entry."""

import os
import subprocess
import sys
import textwrap

import jax
import jax.numpy as jnp
import numpy as np
import pytest
import scipy.sparse as sp

import corvane
import corvane_cpp
from support import coo, counted_factorizations, expect_error, f64_result, ffi, laplacian_2d, \
    random_spd

HANDLERS = ["selinv_f64", "selinv_blocked_f64"]


def selinv(rows, cols, values, n, handler="selinv_f64"):
    rows = np.asarray(rows, np.int32)
    cols = np.asarray(cols, np.int32)
    values = np.asarray(values, np.float64)
    return np.asarray(ffi(handler, f64_result((len(rows),)), rows, cols, values, n=n))


def laplacian_3d(k: int) -> sp.csr_matrix:
    t = sp.diags([-1.0, 2.2, -1.0], [-1, 0, 1], shape=(k, k))
    i = sp.identity(k)
    return sp.csr_matrix(sp.kron(sp.kron(i, i), t) + sp.kron(sp.kron(i, t), i)
                         + sp.kron(sp.kron(t, i), i))


def arrow(n: int) -> sp.csr_matrix:
    """A tridiagonal matrix with one dense last row and column."""
    a = sp.lil_matrix(sp.diags([-1.0, 4.0, -1.0], [-1, 0, 1], shape=(n, n)))
    a[n - 1, :] = 0.5
    a[:, n - 1] = 0.5
    a[n - 1, n - 1] = float(n)
    return sp.csr_matrix(a)


@pytest.fixture(autouse=True)
def fresh_caches():
    corvane_cpp.clear_cache()
    yield
    corvane_cpp.set_supernodal(1)
    corvane_cpp.clear_cache()


@pytest.mark.parametrize("handler", HANDLERS)
@pytest.mark.parametrize("supernodal", [0, 2])
@pytest.mark.parametrize("matrix", [random_spd(300, 0.01, seed=31), laplacian_2d(18)],
                         ids=["random", "laplacian"])
def test_matches_the_dense_inverse_at_every_entry(handler, supernodal, matrix):
    corvane_cpp.set_supernodal(supernodal)
    rows, cols, vals = coo(matrix)  # both triangles: lower entries mirror upper ones
    out = selinv(rows, cols, vals, matrix.shape[0], handler)
    inverse = np.linalg.inv(matrix.toarray())
    np.testing.assert_allclose(out, inverse[rows, cols], rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("rows, cols, values, n, expected", [
    ([0, 1], [0, 1], [4.0, 9.0], 2, [0.25, 1 / 9]),
    ([0, 0, 1], [0, 1, 1], [4.0, 2.0, 3.0], 2, [0.375, -0.25, 0.5]),
    # The extra (1, 0) entry is ignored when A is formed and mirrors (0, 1).
    ([0, 0, 1, 1], [0, 1, 1, 0], [4.0, 2.0, 3.0, 123.0], 2, [0.375, -0.25, 0.5, -0.25]),
    # (2, 0) lies off L's pattern; A is diagonal, so its inverse is 0 there.
    ([0, 1, 2, 2], [0, 1, 2, 0], [1.0, 2.0, 4.0, 5.0], 3, [1.0, 0.5, 0.25, 0.0]),
    # Duplicates: the matrix holds the sum, each entry gets the same value.
    ([0, 0, 1], [0, 0, 1], [1.0, 3.0, 9.0], 2, [0.25, 0.25, 1 / 9]),
    ([], [], [], 0, []),
], ids=["diagonal", "2x2", "extra lower", "off L's pattern", "duplicates", "empty"])
@pytest.mark.parametrize("supernodal", [0, 2])
@pytest.mark.parametrize("handler", HANDLERS)
def test_small_cases(handler, supernodal, rows, cols, values, n, expected):
    corvane_cpp.set_supernodal(supernodal)
    np.testing.assert_allclose(selinv(rows, cols, values, n, handler), expected, rtol=1e-14,
                               atol=1e-15)


@pytest.mark.parametrize("supernodal", [0, 2])
@pytest.mark.parametrize("handler", HANDLERS)
def test_lower_entry_off_the_pattern_gets_the_true_inverse(handler, supernodal):
    """A lower entry whose mirror is not in A need not lie on L's pattern; its
    value must still be that of A^-1, which is not 0 here."""
    corvane_cpp.set_supernodal(supernodal)
    t = sp.diags([1.0, 4.0, 1.0], [-1, 0, 1], shape=(40, 40))
    rows, cols, vals = coo(sp.triu(t))
    rows = np.append(rows, 39)
    cols = np.append(cols, 0)
    vals = np.append(vals, 7.0)
    out = selinv(rows, cols, vals, 40, handler)
    inverse = np.linalg.inv(t.toarray())
    np.testing.assert_allclose(out, inverse[rows, cols], rtol=1e-9, atol=1e-15)
    assert out[-1] != 0.0


@pytest.mark.parametrize("handler", HANDLERS)
def test_repeated_call_reuses_factor(handler):
    corvane_cpp.set_supernodal(2)
    a = random_spd(50, 0.1, seed=32)
    rows, cols, vals = coo(a)
    first = selinv(rows, cols, vals, 50, handler)
    before = corvane_cpp.factorization_count()
    np.testing.assert_array_equal(selinv(rows, cols, vals, 50, handler), first)
    assert corvane_cpp.factorization_count() == before


@pytest.mark.parametrize("handler", HANDLERS)
def test_errors(handler):
    i = np.array([0, 1], np.int32)
    expect_error("INVALID_ARGUMENT", "corvane: Ai, Aj, Ax must have the same length",
                 selinv, i, i[:1], [1.0, 1.0], 2, handler)
    expect_error("INVALID_ARGUMENT", "corvane: COO index out of range for matrix dimension 1",
                 selinv, i, i, [1.0, 1.0], 1, handler)
    expect_error("INTERNAL", "corvane: matrix is not positive definite (failure at column 0)",
                 selinv, i, i, [-1.0, 1.0], 2, handler)


def _with_duplicates_and_lower_entries(a):
    """Both triangles of a, each upper entry split in two summed halves."""
    rows, cols, vals = coo(a)
    upper = rows < cols
    return (np.concatenate([rows, rows[upper]]), np.concatenate([cols, cols[upper]]),
            np.concatenate([np.where(upper, vals / 2, vals), vals[upper] / 2]))


# Supernodes of many widths: grids (long separators), one dense row and
# column (one wide supernode that every other one updates), two independent
# blocks (a forest of two trees).
BLOCK_CASES = {
    "2D grid": sp.triu(laplacian_2d(13)),
    "3D grid": sp.triu(laplacian_3d(7)),
    "arrow": sp.triu(arrow(300)),
    "block diagonal": sp.triu(sp.block_diag([laplacian_2d(9), laplacian_3d(5),
                                             random_spd(60, 0.1, seed=5)])),
}


@pytest.mark.parametrize("name", BLOCK_CASES)
def test_block_recurrence_gives_the_dense_inverse(name):
    """cholesky.selinv on supernodal factors, under jit, entry by entry; the
    same matrix given with duplicates and both triangles too."""
    corvane_cpp.set_supernodal(2)
    upper = sp.coo_matrix(BLOCK_CASES[name])
    n = upper.shape[0]
    inverse = np.linalg.inv((upper + sp.triu(upper, 1).T).toarray())
    for rows, cols, vals in (coo(upper), _with_duplicates_and_lower_entries(upper)):
        out = jax.jit(lambda v, r=rows, c=cols: corvane.cholesky.selinv((r, c, v, n)))(vals)
        np.testing.assert_allclose(out, inverse[rows, cols], rtol=1e-10,
                                   atol=1e-13 * np.abs(inverse).max())


@pytest.mark.parametrize("matrix", [laplacian_2d(150), laplacian_3d(20),
                                    random_spd(3000, 0.001, seed=7)],
                         ids=["2D grid", "3D grid", "random"])
def test_block_recurrence_agrees_with_the_scalar_one(matrix):
    rows, cols, vals = coo(sp.triu(matrix))
    n = matrix.shape[0]
    scalar = selinv(rows, cols, vals, n, "selinv_f64")
    blocked = selinv(rows, cols, vals, n, "selinv_blocked_f64")
    np.testing.assert_allclose(blocked, scalar, rtol=1e-10, atol=1e-14 * np.abs(scalar).max())


def test_gradient_of_logdet_on_a_supernodal_factor():
    """The gradient is A⁻¹ at the entries (doubled off the diagonal), as dense
    JAX finds it, and one factorization serves the value and the gradient."""
    corvane_cpp.set_supernodal(2)
    upper = sp.coo_matrix(sp.triu(laplacian_3d(6)))
    rows, cols, vals = coo(upper)
    n = upper.shape[0]

    def dense(v):
        m = jnp.zeros((n, n)).at[rows, cols].add(v)
        return jnp.linalg.slogdet(m + jnp.triu(m, 1).T)[1]

    value_and_grad = jax.jit(jax.value_and_grad(
        lambda v: corvane.cholesky.logdet((rows, cols, v, n))))
    for scale in (1.0, 1.5):
        (value, grad), count = counted_factorizations(
            lambda v: jax.block_until_ready(value_and_grad(v)), vals * scale)
        assert count == 1
        np.testing.assert_allclose(value, dense(vals * scale), rtol=1e-12)
        np.testing.assert_allclose(grad, jax.grad(dense)(vals * scale), rtol=1e-10, atol=1e-14)


_THREADED = textwrap.dedent("""
    import sys
    import jax
    jax.config.update("jax_enable_x64", True)
    import numpy as np
    import scipy.sparse as sp
    import corvane
    k = 18
    t = sp.diags([-1.0, 2.2, -1.0], [-1, 0, 1], shape=(k, k))
    i = sp.identity(k)
    a = sp.coo_matrix(sp.triu(sp.kron(sp.kron(i, i), t) + sp.kron(sp.kron(i, t), i)
                              + sp.kron(sp.kron(t, i), i)))
    out = corvane.cholesky.selinv((a.row, a.col, a.data, k ** 3))
    np.save(sys.argv[1], np.asarray(out))
""")


def test_thread_count_changes_nothing_beyond_rounding(tmp_path):
    """One thread, or two sharing the subtrees and the BLAS's large blocks."""
    results = []
    for threads in ("1", "2"):
        path = tmp_path / f"selinv_{threads}.npy"
        env = dict(os.environ, CORVANE_NUM_THREADS=threads, OPENBLAS_NUM_THREADS=threads)
        subprocess.run([sys.executable, "-c", _THREADED, str(path)], env=env, check=True,
                       timeout=300)
        results.append(np.load(path))
    np.testing.assert_allclose(results[1], results[0], rtol=1e-12,
                               atol=1e-15 * np.abs(results[0]).max())
