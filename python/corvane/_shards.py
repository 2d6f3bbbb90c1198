"""corvane's calls over sharded batches and inside a user's ``jax.shard_map``.

A custom call is opaque to XLA: given a batch sharded across devices, XLA
would gather the whole batch onto every device and run the call there. The
operations therefore split the batch themselves (`per_shard`): when the
leading batch axis is sharded over mesh axes of explicit type (sharding in
types, the default of ``jax.make_mesh``), the operation runs under
``jax.shard_map`` on each device's own shard, with the indices replicated.
Inside that map (and inside a user's), `varying_call_types` gives a handler's
results the varying manual axes of its arguments, which JAX's checks
(``check_vma=True``) need.
"""

from __future__ import annotations

import functools
import math

import jax
import jax.numpy as jnp
import numpy as np
from jax.sharding import NamedSharding, PartitionSpec as P


def lead_axes(x, core_ndim: int):
    """The mesh axes that x's leading batch axis is sharded over (None when x
    has no batch axis, no mesh, or that axis is whole on each device); x has
    `core_ndim` axes after its batch axes."""
    if isinstance(x, np.ndarray) or np.ndim(x) <= core_ndim:
        return None
    sharding = jax.typeof(x).sharding
    if sharding.mesh.empty or not sharding.spec:
        return None
    return sharding.spec[0]


def _items(x, core_ndim: int) -> int:
    """The number of items in x's batch axes, flattened."""
    return math.prod(x.shape[:np.ndim(x) - core_ndim])


def per_shard(fn, batched, key: int, core_ndim: int, *args, numbered: bool = False):
    """fn(*args), run on each device's shard of the leading batch axis when
    args[key] (which has `core_ndim` axes after its batch axes) is sharded
    along it. The args flagged in `batched` share that leading axis and are
    split with it; the rest (indices) go whole to every shard. Each result's
    leading axis comes back sharded the same way. Anything else runs fn as
    it is.

    With `numbered`, fn gets one more argument, the numbering of its items
    in the whole batch: int32 (first, total), where first is the index of
    fn's item 0 in args[key]'s flattened batch axes and total their number,
    so that a handler names a failing item as the caller counts it."""
    axes = lead_axes(args[key], core_ndim)
    if axes is None:
        if not numbered:
            return fn(*args)
        # (0, items) made by an operation rather than as a constant: inside a
        # user's shard_map the call casts it to its arguments' varying axes,
        # and a cast of a constant, recorded in a custom_vmap body, fails when
        # the body is replayed with that constant made varying.
        return fn(*args, jax.lax.iota(jnp.int32, 2) * _items(args[key], core_ndim))
    mesh = jax.typeof(args[key]).sharding.mesh
    specs = tuple(P(axes) if flag else P() for flag in batched)
    # Only the batch axis stays split; the others are made whole first.
    args = tuple(a if isinstance(a, np.ndarray) else
                 jax.sharding.reshard(a, NamedSharding(mesh, spec))
                 for a, spec in zip(args, specs))
    body = fn
    if numbered:
        names = axes if isinstance(axes, tuple) else (axes,)
        shards = math.prod(mesh.shape[name] for name in names)

        def body(*local):
            # The leading axis is split in order over `names`, so each shard
            # holds a contiguous run of the flattened batch: the shard's
            # index over those axes (row-major, as the split) times its size.
            items = _items(local[key], core_ndim)
            first = jax.lax.axis_index(names) * items
            return fn(*local, jnp.stack([first, jnp.int32(items * shards)]).astype(jnp.int32))
    return jax.shard_map(body, mesh=mesh, in_specs=specs, out_specs=P(axes))(*args)


def _same_varying(args):
    """The arguments brought to the union of their varying manual axes (none
    outside ``jax.shard_map`` or with ``check_vma=False``), and that union."""
    varying = frozenset().union(*(jax.typeof(a).mat.varying for a in args))
    if not varying:
        return tuple(args), varying
    return tuple(a if jax.typeof(a).mat.varying == varying else
                 jax.lax.pcast(a, tuple(sorted(varying - jax.typeof(a).mat.varying, key=str)),
                               to="varying")
                 for a in args), varying


def same_varying(*arrays):
    """The arrays brought to one set of varying manual axes (see `aligned`)."""
    return _same_varying(arrays)[0]


def aligned(op):
    """op, called with its arguments brought to one set of varying manual axes.

    Done before op rather than only at the custom call inside it: the
    operations are custom_vmap functions, whose stored body is replayed on
    the arguments it is later given; a cast recorded there for an index array
    that was invariant at tracing fails once that array arrives varying."""
    @functools.wraps(op)
    def run(*args):
        return op(*_same_varying(args)[0])

    return run


def varying_call_types(args, results):
    """The arguments brought to one set of varying manual axes and the result
    types carrying it, for a custom call inside ``jax.shard_map``; outside
    one (or with ``check_vma=False``) both are returned unchanged."""
    args, varying = _same_varying(args)
    if not varying:
        return args, results
    manual = jax.sharding.ManualAxisType(varying=varying)
    whole = NamedSharding(jax.sharding.get_abstract_mesh(), P())
    typed = lambda r: jax.ShapeDtypeStruct(r.shape, r.dtype, sharding=whole,
                                           manual_axis_type=manual)
    if isinstance(results, (list, tuple)):
        return args, [typed(r) for r in results]
    return args, typed(results)
