"""Batches sharded over two host devices (run by tests/test_devices.py in a
process started with --xla_force_host_platform_device_count=2).

Each operation runs on a batch of value sets sharded along its batch axis,
once under plain jax.jit and once inside a user's jax.shard_map (check_vma
on): the compiled program holds no collective, every value set is factorized
once, and the numbers are those of the same program on one device.
"""

import ctypes
import os
import subprocess
import sys

import jax
import jax.numpy as jnp
import numpy as np
import pytest
import scipy.sparse as sp
from jax.sharding import NamedSharding, PartitionSpec as P

import corvane
from support import laplacian_2d

BATCH = 8
COLLECTIVES = ("all-gather", "all-reduce", "all-to-all", "collective-permute",
               "reduce-scatter")


@pytest.fixture(scope="module")
def mesh():
    if jax.device_count() != 2:
        pytest.skip("needs XLA_FLAGS=--xla_force_host_platform_device_count=2, as "
                    "tests/test_devices.py runs it")
    return jax.make_mesh((2,), ("x",))


def _system():
    """The upper triangle of a shifted 2D Laplacian, BATCH scalings of its
    values and BATCH right-hand sides."""
    a = sp.triu(laplacian_2d(6) + 0.5 * sp.identity(36)).tocoo()
    values = (1.0 + 0.2 * np.arange(BATCH))[:, None] * a.data
    b = np.sin(np.arange(BATCH * 36, dtype=np.float64)).reshape(BATCH, 36)
    return a.row.astype(np.int32), a.col.astype(np.int32), values, b


ROWS, COLS, VALUES, B = _system()
N = B.shape[1]


def T(values):
    return corvane.Triplets(ROWS, COLS, values, N)


def _general(values):
    """A nonsymmetric matrix on the same entries: the upper triangle, and the
    lower one at half weight (for the LU back ends)."""
    return corvane.Triplets(np.concatenate([ROWS, COLS]), np.concatenate([COLS, ROWS]),
                            jnp.concatenate([values, 0.5 * values], axis=-1), N)


def _cholesky_solve_grad(values, b):
    f = lambda v, rhs: jnp.sum(corvane.cholesky.solve(T(v), rhs) ** 2)
    return jax.vmap(jax.grad(f, argnums=(0, 1)))(values, b)


def _lu_solve_grad(values, b):
    f = lambda v, rhs: jnp.sum(jnp.sin(corvane.lu.solve(_general(v), rhs, trans="T",
                                                         method="umfpack")))
    return jax.grad(f, argnums=(0, 1))(values, b)


def _factor_solve(values, b):
    F = jax.vmap(lambda v: corvane.cholesky.factor(T(v)))(values)
    return F.solve(b), F.logdet()


def _complexified(values):
    """Complex values on the same entries: an imaginary part off the diagonal,
    small enough that the Hermitian matrix stays positive definite."""
    return values + 0.1j * (ROWS != COLS) * values


# Each takes the batch (values (B, nnz), b (B, n)) and gives arrays with the batch axis first.
OPERATIONS = {
    "cholesky.logdet": lambda v, b: jax.vmap(lambda v: corvane.cholesky.logdet(T(v)))(v),
    "cholesky.solve": lambda v, b: corvane.cholesky.solve(T(v), b),
    "cholesky.selinv": lambda v, b: jax.vmap(lambda v: corvane.cholesky.selinv(T(v)))(v),
    "grad cholesky.logdet": lambda v, b: jax.vmap(
        jax.grad(lambda v: corvane.cholesky.logdet(T(v))))(v),
    "grad cholesky.solve": _cholesky_solve_grad,
    "lu.solve": lambda v, b: jax.vmap(lambda v, b: corvane.lu.solve(_general(v), b))(v, b),
    "grad lu.solve": _lu_solve_grad,
    "lu.slogdet": lambda v, b: corvane.lu.slogdet(_general(v), method="umfpack"),
    "lu.logabsdet": lambda v, b: jax.vmap(lambda v: corvane.lu.logabsdet(_general(v)))(v),
    "cholesky.factor + solve": _factor_solve,
    "lu.factor + solve": lambda v, b: jax.vmap(
        lambda v, b: corvane.lu.factor(_general(v)).solve(b, trans=True))(v, b),
    "complex cholesky.solve": lambda v, b: corvane.cholesky.solve(T(_complexified(v)),
                                                                   b * (1 - 0.5j)),
    "complex lu.solve": lambda v, b: jax.vmap(lambda v, b: corvane.lu.solve(
        _general(_complexified(v)), b * (1 - 0.5j), trans="H"))(v, b),
}

WAYS = {
    "jit": lambda f, mesh: jax.jit(f),
    "shard_map": lambda f, mesh: jax.jit(jax.shard_map(f, mesh=mesh, in_specs=(P("x"), P("x")),
                                                       out_specs=P("x"))),
}


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("name", OPERATIONS)
def test_each_device_factorizes_its_own_shard(mesh, fresh_caches, name, way):
    f = OPERATIONS[name]
    one_device = jax.jit(f)(VALUES, B)
    sharded = WAYS[way](f, mesh)
    values, b = (jax.device_put(x, NamedSharding(mesh, P("x"))) for x in (VALUES, B))

    program = sharded.lower(values, b).compile().as_text()
    assert not [c for c in COLLECTIVES if c in program]

    corvane.clear_cache()
    before = corvane.factorization_count()
    out = jax.block_until_ready(sharded(values, b))
    assert corvane.factorization_count() - before == BATCH

    for got, want in zip(jax.tree.leaves(out), jax.tree.leaves(one_device), strict=True):
        assert jax.typeof(got).sharding.spec[0] == "x"
        np.testing.assert_array_equal(np.asarray(got), np.asarray(want))


def test_a_batch_of_right_hand_sides_alone_keeps_its_shards(mesh):
    """One matrix, a sharded batch of b: each device solves its columns."""
    f = jax.jit(jax.vmap(lambda b: corvane.cholesky.solve(T(VALUES[0]), b)))
    b = jax.device_put(B, NamedSharding(mesh, P("x")))
    assert "all-gather" not in f.lower(b).compile().as_text()
    x = f(b)
    assert jax.typeof(x).sharding.spec[0] == "x"
    A = sp.csr_matrix((VALUES[0], (ROWS, COLS)), shape=(N, N))
    np.testing.assert_allclose(np.asarray(x).T, sp.linalg.spsolve(A + sp.triu(A, 1).T, B.T),
                               rtol=1e-12)


def test_each_device_runs_on_its_share_of_the_blas_threads(mesh):
    """OpenBLAS is held to its threads ÷ 2 once corvane has run here (a
    process with one device keeps them all)."""
    count = ("import ctypes, os, corvane_cpp; print(ctypes.CDLL('libopenblas.so.0', "
             "mode=os.RTLD_NOLOAD).openblas_get_num_threads())")
    env = {k: v for k, v in os.environ.items() if k not in ("XLA_FLAGS", "CORVANE_LOCAL_DEVICES")}
    alone = int(subprocess.run([sys.executable, "-c", count], env=env, capture_output=True,
                               text=True, timeout=120, check=True).stdout)
    jax.block_until_ready(jax.jit(jax.vmap(lambda v: corvane.cholesky.logdet(T(v))))(
        jax.device_put(VALUES, NamedSharding(mesh, P("x")))))
    blas = ctypes.CDLL("libopenblas.so.0", mode=os.RTLD_NOLOAD)
    assert blas.openblas_get_num_threads() == max(1, alone // 2)


# --- a failing item is named by its place in the whole batch ------------------

FAILING = {
    "cholesky.solve": ("corvane", lambda v, b: corvane.cholesky.solve(T(v), b)),
    "cholesky.logdet": ("corvane", OPERATIONS["cholesky.logdet"]),
    "lu.solve": ("corvane(klu)", OPERATIONS["lu.solve"]),
    "lu.logabsdet": ("corvane(klu)", OPERATIONS["lu.logabsdet"]),
    "lu.slogdet": ("corvane(umfpack)", OPERATIONS["lu.slogdet"]),
}
# The batch split over one mesh axis, or over two in turn (the second
# device's shard is then index 1 over the pair).
LAYOUTS = {"x": ((2,), ("x",), "x"), "(a, b)": ((1, 2), ("a", "b"), ("a", "b"))}


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("name", FAILING)
def test_a_failing_item_is_named_by_its_place_in_the_whole_batch(mesh, name, layout):
    shape, axes, spec = LAYOUTS[layout]
    sharding = NamedSharding(jax.make_mesh(shape, axes), P(spec))
    values = VALUES.copy()
    values[6, 0] = np.nan  # item 2 of the second device's 4
    prefix, f = FAILING[name]
    with pytest.raises(jax.errors.JaxRuntimeError) as info:
        jax.block_until_ready(jax.jit(f)(jax.device_put(values, sharding),
                                         jax.device_put(B, sharding)))
    assert str(info.value) == (f"INTERNAL: {prefix}: value set 6 of 8: matrix has a NaN or "
                               "infinite value")


# --- kept factors belong to their device -------------------------------------

MOVED = ("INVALID_ARGUMENT: {backend}: factor token made on device {made}, used on device {used} "
         "-- a kept factor lives on the device that made it; make it inside the sharded "
         "computation that solves with it, so each shard keeps its own")


def test_factor_used_on_another_device_is_refused(mesh):
    d0, d1 = jax.devices()
    F = corvane.cholesky.factor(T(jax.device_put(VALUES[0], d0)))
    moved = corvane.cholesky.CholeskyFactor(jax.device_put(F.token, d1), N)
    with pytest.raises(jax.errors.JaxRuntimeError) as info:
        jax.block_until_ready(jax.jit(lambda F, b: F.solve(b))(moved, jax.device_put(B[0], d1)))
    assert str(info.value) == MOVED.format(backend="corvane", made=0, used=1)


def test_sharded_factors_swapped_between_shards_are_refused(mesh):
    sharding = NamedSharding(mesh, P("x"))
    F = jax.jit(jax.vmap(lambda v: corvane.lu.factor(_general(v), method="klu")))(
        jax.device_put(VALUES[:2], sharding))
    swapped = corvane.lu.LUFactor(jax.device_put(np.asarray(F.token)[::-1], sharding), N, "klu")
    with pytest.raises(jax.errors.JaxRuntimeError) as info:
        jax.block_until_ready(jax.jit(lambda F: F.logabsdet())(swapped))
    # Both shards fail; whichever reports first names its own pair.
    assert str(info.value) in (MOVED.format(backend="corvane(klu)", made=1, used=0),
                               MOVED.format(backend="corvane(klu)", made=0, used=1))
