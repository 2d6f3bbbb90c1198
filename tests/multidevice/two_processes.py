"""One of two processes sharing a batch of value sets through jax.distributed.

Run as ``python two_processes.py PORT PROCESS_ID CASE OUT``. Each process
owns half of a global batch of 2D Laplacian value sets; it computes the
log-determinants and solves of the whole batch in one jitted program, then
writes what it saw to OUT (JSON). CASE "ok" also gathers the results onto
every process and tries the other process's kept factor; CASE "indefinite"
negates process 1's last value set, so that its shard fails. Every wait is
bounded: the coordinator's timeouts here, the caller's around the process.
"""

import json
import sys

import jax

jax.config.update("jax_enable_x64", True)

import numpy as np  # noqa: E402
from jax.experimental import multihost_utils  # noqa: E402
from jax.sharding import NamedSharding, PartitionSpec as P  # noqa: E402

import corvane  # noqa: E402

PER_PROCESS = 4


def batch(k: int = 12):
    """The global batch: (rows, cols, values (8, nnz), b (8, n)) of scaled Laplacians."""
    import scipy.sparse as sp
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    a = sp.triu(sp.kron(sp.identity(k), t) + sp.kron(t, sp.identity(k)) + sp.identity(k * k))
    a = a.tocoo()
    scale = 1.0 + 0.25 * np.arange(2 * PER_PROCESS)
    values = scale[:, None] * a.data[None, :]
    b = np.cos(np.arange(2 * PER_PROCESS * k * k, dtype=np.float64)).reshape(2 * PER_PROCESS, -1)
    return a.row.astype(np.int32), a.col.astype(np.int32), values, b, k * k


def program(rows, cols, n):
    def run(values, b):
        T = lambda v: corvane.Triplets(rows, cols, v, n)
        logdets = jax.vmap(lambda v: corvane.cholesky.logdet(T(v)))(values)
        x = jax.vmap(lambda v, rhs: corvane.cholesky.solve(T(v), rhs))(values, b)
        return logdets, x
    return jax.jit(run)


def main(port: str, process_id: str, case: str, out: str) -> None:
    pid = int(process_id)
    jax.distributed.initialize(coordinator_address=f"127.0.0.1:{port}", num_processes=2,
                               process_id=pid, initialization_timeout=60,
                               heartbeat_timeout_seconds=20, shutdown_timeout_seconds=20)
    rows, cols, values, b, n = batch()
    mine = slice(pid * PER_PROCESS, (pid + 1) * PER_PROCESS)
    local_values, local_b = values[mine], b[mine]
    if case == "indefinite" and pid == 1:
        local_values = local_values.copy()
        local_values[-1] *= -1.0
    mesh = jax.make_mesh((2,), ("x",))
    sharding = NamedSharding(mesh, P("x"))
    global_values = jax.make_array_from_process_local_data(sharding, local_values)
    global_b = jax.make_array_from_process_local_data(sharding, local_b)

    report = {"process": pid, "devices": jax.device_count()}
    before = corvane.factorization_count()
    try:
        logdets, x = jax.block_until_ready(program(rows, cols, n)(global_values, global_b))
    except jax.errors.JaxRuntimeError as error:
        report["error"] = str(error)
    report["factorizations"] = corvane.factorization_count() - before

    if case == "ok":
        report["logdets"] = np.asarray(multihost_utils.process_allgather(logdets, tiled=True)).tolist()
        report["x"] = np.asarray(multihost_utils.process_allgather(x, tiled=True)).tolist()
        # A kept factor made here, and the other process's token for one.
        F = corvane.cholesky.factor(corvane.Triplets(rows, cols, local_values[0], n))
        tokens = np.asarray(multihost_utils.process_allgather(F.token[None], tiled=True))
        other = corvane.cholesky.CholeskyFactor(jax.numpy.asarray(tokens[1 - pid]), n)
        try:
            jax.block_until_ready(other.solve(local_b[0]))
            report["foreign_token"] = "solved"
        except jax.errors.JaxRuntimeError as error:
            report["foreign_token"] = str(error)
    with open(out, "w") as f:
        json.dump(report, f)
    jax.distributed.shutdown()


if __name__ == "__main__":
    main(*sys.argv[1:])
