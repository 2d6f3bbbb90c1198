"""Registration of the corvane_cpp handlers with JAX, and thin calls of them."""

from __future__ import annotations

import jax
import jax.numpy as jnp
import numpy as np

import corvane_cpp

TARGET_PREFIX = "corvane_"
_CAPSULE_SUFFIX = "_capsule"


def handler_names() -> list[str]:
    """Names of every handler the extension offers, in catalogue order."""
    return [name[: -len(_CAPSULE_SUFFIX)] for name in dir(corvane_cpp)
            if name.endswith(_CAPSULE_SUFFIX)]


def target_name(handler: str) -> str:
    """The XLA custom-call target under which ``handler`` is registered."""
    return TARGET_PREFIX + handler


def _register_all() -> None:
    for handler in handler_names():
        capsule = getattr(corvane_cpp, handler + _CAPSULE_SUFFIX)()
        jax.ffi.register_ffi_target(target_name(handler), capsule, platform="cpu")


_register_all()


def _require_x64() -> None:
    if not jax.config.jax_enable_x64:
        raise RuntimeError(
            "corvane needs float64: enable it with jax.config.update('jax_enable_x64', True) "
            "or the JAX_ENABLE_X64=1 environment variable")


def logdet(rows, cols, values, n: int):
    """log det A of the symmetric positive definite matrix whose upper triangle
    the COO triplets (rows, cols, values) give; entries below the diagonal are
    ignored and duplicates are summed."""
    _require_x64()
    rows = jnp.asarray(rows, dtype=jnp.int32)
    cols = jnp.asarray(cols, dtype=jnp.int32)
    values = jnp.asarray(values, dtype=jnp.float64)
    call = jax.ffi.ffi_call(target_name("logdet_f64"), jax.ShapeDtypeStruct((), np.float64))
    return call(rows, cols, values, n=np.int64(n))
