"""Registration of the corvane_cpp handlers with JAX, and the one way they are called."""

from __future__ import annotations

import functools
import os
from collections.abc import Sequence

import jax
import jax.numpy as jnp
import numpy as np

import corvane_cpp
from corvane._shards import varying_call_types

TARGET_PREFIX = "corvane_"
_CAPSULE_SUFFIX = "_capsule"


def _capsule_getters():
    """(handler, capsule getter) of every handler, in catalogue order: the
    module's top level first, then its submodule ``extended``."""
    for module in (corvane_cpp, corvane_cpp.extended):
        for name, getter in module.__dict__.items():
            if name.endswith(_CAPSULE_SUFFIX):
                yield name[: -len(_CAPSULE_SUFFIX)], getter


def handler_names() -> list[str]:
    """Names of every handler the extension offers, in catalogue order."""
    return [handler for handler, _ in _capsule_getters()]


def target_name(handler: str) -> str:
    """The XLA custom-call target under which ``handler`` is registered."""
    return TARGET_PREFIX + handler


def _register_all() -> None:
    for handler, getter in _capsule_getters():
        jax.ffi.register_ffi_target(target_name(handler), getter(), platform="cpu")


_register_all()


def wide() -> bool:
    """Whether the handlers are called in float64 (JAX with x64 on) or through
    their float32 twins (x64 off: JAX then has no float64 or int64 arrays).
    The twins compute in float64 all the same and round only the results."""
    return bool(jax.config.jax_enable_x64)


def require_x64(what: str) -> None:
    """Refuses to run `what` with x64 off (the handlers it calls have no
    float32 twins)."""
    if not wide():
        raise RuntimeError(
            f"{what} needs float64, which JAX has disabled: enable it with "
            "jax.config.update('jax_enable_x64', True) or JAX_ENABLE_X64=1 before creating arrays")


_WIDE_SUFFIX, _NARROW_SUFFIX = "_f64", "_f32"
_COMPLEX_WIDE_SUFFIX, _COMPLEX_NARROW_SUFFIX = "_c128", "_c64"


def row(handler: str, complex_values: bool = False) -> str:
    """The catalogue row to call for `handler` (named by its float64 row):
    itself, or with x64 off its float32 twin; for complex values its
    complex128 twin, or with x64 off its complex64 one."""
    if not handler.endswith(_WIDE_SUFFIX):
        return handler
    if complex_values:
        suffix = _COMPLEX_WIDE_SUFFIX if wide() else _COMPLEX_NARROW_SUFFIX
    elif wide():
        return handler
    else:
        suffix = _NARROW_SUFFIX
    return handler[: -len(_WIDE_SUFFIX)] + suffix


LOCAL_DEVICES_VARIABLE = "CORVANE_LOCAL_DEVICES"
PROCESSES_VARIABLE = "CORVANE_PROCESSES"


@functools.cache
def share_cores_among_devices() -> None:
    """Tells corvane_cpp how many local devices share the cores (JAX's CPU
    device count), unless the environment already says: each device's calls
    then use that share of the BLAS and panel threads; and how many processes
    run the program (kept factors' ids then carry their process). Run when the first
    handler call is traced, which is before any handler runs and after JAX has
    its devices (asking at import would start JAX's backends, before
    jax.distributed.initialize could run)."""
    if LOCAL_DEVICES_VARIABLE not in os.environ:
        os.environ[LOCAL_DEVICES_VARIABLE] = str(jax.local_device_count("cpu"))
    # Kept factors' ids name their process only when there are several. Only
    # that case is written, so that a process started from this one does not
    # inherit a count of one.
    if PROCESSES_VARIABLE not in os.environ and jax.process_count() > 1:
        os.environ[PROCESSES_VARIABLE] = str(jax.process_count())


def is_complex(x) -> bool:
    return jnp.issubdtype(jnp.result_type(x), jnp.complexfloating)


def call(handler: str, results, *args, complex_values: bool | None = None, **attrs):
    """Calls a handler (named by its float64 row; `row` picks the one to
    call) with int64 attributes (int64 arrays for sequences); inside
    ``jax.shard_map`` its results vary over its arguments' manual axes.

    The complex twin is called when an argument is complex (or when
    `complex_values` says so, for rows that take tokens alone); its floating
    results, scalars included, are complex too."""
    if complex_values is None:
        complex_values = any(is_complex(a) for a in args)
    if complex_values:
        results = jax.tree.map(_complex_result, results)
    converted = {}
    for key, value in attrs.items():
        if isinstance(value, Sequence) or isinstance(value, np.ndarray):
            converted[key] = np.asarray(value, dtype=np.int64)
        else:
            converted[key] = np.int64(value)
    share_cores_among_devices()
    args, results = varying_call_types(args, results)
    return jax.ffi.ffi_call(target_name(row(handler, complex_values)), results)(*args, **converted)


def real_dtype() -> np.dtype:
    """The floating dtype the handlers are called with (see `wide`)."""
    return np.dtype(np.float64 if wide() else np.float32)


def complex_dtype() -> np.dtype:
    """The complex dtype the complex twins are called with (see `wide`)."""
    return np.dtype(np.complex128 if wide() else np.complex64)


def _complex_result(spec: jax.ShapeDtypeStruct) -> jax.ShapeDtypeStruct:
    if not jnp.issubdtype(spec.dtype, jnp.floating):
        return spec  # tokens
    return jax.ShapeDtypeStruct(spec.shape, complex_dtype())


def f64(shape) -> jax.ShapeDtypeStruct:
    """Real results of the shape, in the dtype the called row gives them."""
    return jax.ShapeDtypeStruct(tuple(shape), real_dtype())


def token_words() -> int:
    """Words in a token's last axis: two int64 words, or with x64 off the
    same as four int32 words (low word first)."""
    return 2 if wide() else 4


def tokens(batch_shape) -> jax.ShapeDtypeStruct:
    """Kept-factor tokens of the batch shape, as the called row gives them."""
    return jax.ShapeDtypeStruct(tuple(batch_shape) + (token_words(),),
                                np.int64 if wide() else np.int32)


def s32(shape) -> jax.ShapeDtypeStruct:
    return jax.ShapeDtypeStruct(tuple(shape), np.int32)
