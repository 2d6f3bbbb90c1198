"""Shared helpers for the tests: calling handlers the way JAX programs do, and
making reference matrices."""

from __future__ import annotations

import jax
import numpy as np
import pytest
import scipy.sparse as sp

import corvane
import corvane_cpp


def ffi(handler: str, result_shape_dtypes, *args, **attrs):
    """Calls a corvane handler through jax.ffi.ffi_call under jax.jit.

    Integer attributes are passed as int64, as every handler declares them."""
    attrs = {k: np.int64(v) if isinstance(v, (int, np.integer)) else v for k, v in attrs.items()}
    call = jax.ffi.ffi_call(corvane.target_name(handler), result_shape_dtypes)
    return jax.jit(lambda *a: call(*a, **attrs))(*args)


def counted_factorizations(fn, *args):
    """fn(*args) and the number of factorizations it made."""
    before = corvane_cpp.factorization_count()
    result = fn(*args)
    return result, corvane_cpp.factorization_count() - before


def f64_result(shape=()):
    return jax.ShapeDtypeStruct(shape, np.float64)


def expect_error(code: str, text: str, fn, *args, **kwargs):
    """Runs fn and asserts it fails with exactly `code: text`."""
    with pytest.raises(jax.errors.JaxRuntimeError) as info:
        jax.block_until_ready(fn(*args, **kwargs))
    assert str(info.value) == f"{code}: {text}"


def restore_default_settings():
    """Empty caches, every cache size, the token bound and the LU pivot
    tolerance at their defaults."""
    corvane_cpp.extended.set_lu_pivot_tolerance(-1.0)
    corvane_cpp.set_num_cache_size(8)
    corvane_cpp.set_lu_cache_size(32)
    corvane_cpp.set_umf_cache_size(32)
    corvane_cpp.set_token_cache_size(64)
    corvane_cpp.clear_cache()


def coo(matrix):
    """COO triplets (int32 rows, int32 cols, float64 values) of a sparse or dense matrix."""
    m = sp.coo_matrix(matrix)
    return m.row.astype(np.int32), m.col.astype(np.int32), m.data.astype(np.float64)


def random_spd(n: int, density: float, seed: int) -> sp.csr_matrix:
    """A random sparse symmetric positive definite matrix (diagonally dominant)."""
    rng = np.random.default_rng(seed)
    b = sp.random(n, n, density=density, random_state=rng, format="csr")
    sym = b + b.T
    return (sym + sp.diags(np.asarray(abs(sym).sum(axis=1)).ravel() + 1.0)).tocsr()


def random_general(n: int, density: float, seed: int) -> sp.csr_matrix:
    """A random nonsymmetric sparse matrix, kept well conditioned by its diagonal."""
    rng = np.random.default_rng(seed)
    a = sp.random(n, n, density=density, random_state=rng, format="csr")
    return (a + sp.diags(rng.uniform(1.0, 2.0, n) * (1 + abs(a).sum(axis=1).A.ravel()))).tocsr()


def laplacian_2d(k: int) -> sp.csr_matrix:
    """The 5-point Laplacian on a k x k grid (SPD, n = k * k)."""
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    eye = sp.identity(k)
    return (sp.kron(eye, t) + sp.kron(t, eye)).tocsr()
