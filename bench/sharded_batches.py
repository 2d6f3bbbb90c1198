"""A batch of value sets on one pattern, on one device, on two host devices and
on two local processes joined by jax.distributed.

The batch is 8 or 32 scalings of a shifted 2D Laplacian's values (n = k²);
each call takes the log-determinant of every value set (one CHOLMOD
factorization each) under jax.jit, with the batch sharded along its axis.
The values are scaled afresh on every call, so no factor comes from the
cache. Threads: "default" leaves OpenBLAS its own thread count on every
device (CORVANE_LOCAL_DEVICES=1 for two devices in one process); "one per
device" is corvane's default share on two devices of one process and
OPENBLAS_NUM_THREADS=1 elsewhere.

Every configuration runs in processes of its own (a JAX process fixes its
devices when it starts). A measurement is the median time per batch over the
repetitions after one warm-up call (for two processes, the slower process's
time, measured between two barriers); rounds go over every configuration in
turn and the figure is the median over the rounds.

Run: .venv/bin/python bench/sharded_batches.py [--k 100 316] [--batches 8 32] [--reps 3]
     [--rounds 2] [--out bench/results/sharded_batches.md]
"""

from __future__ import annotations

import argparse
import json
import os
import socket
import statistics
import subprocess
import sys
import time
from datetime import date

HERE = os.path.abspath(__file__)


# --- one configuration, in its own process ------------------------------------

def worker(k: int, batch: int, reps: int, process: int, port: int) -> None:
    import jax
    jax.config.update("jax_enable_x64", True)
    if port:
        jax.distributed.initialize(coordinator_address=f"127.0.0.1:{port}", num_processes=2,
                                   process_id=process, initialization_timeout=120,
                                   shutdown_timeout_seconds=60)
    import numpy as np
    import scipy.sparse as sp
    from jax.experimental import multihost_utils
    from jax.sharding import NamedSharding, PartitionSpec as P

    import corvane

    corvane.set_num_cache_size(1)  # fresh values every call: keep memory flat
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    a = sp.triu(sp.kron(sp.identity(k), t) + sp.kron(t, sp.identity(k))
                + 0.01 * sp.identity(k * k)).tocoo()
    rows, cols, n = a.row.astype(np.int32), a.col.astype(np.int32), k * k
    values = (1.0 + 0.01 * np.arange(batch))[:, None] * a.data[None, :]

    devices = jax.devices()
    mesh = jax.make_mesh((len(devices),), ("x",))
    sharding = NamedSharding(mesh, P("x"))
    if port:
        share = batch // 2
        values = jax.make_array_from_process_local_data(
            sharding, values[process * share:(process + 1) * share])
    else:
        values = jax.device_put(values, sharding)

    @jax.jit
    def logdets(values, scale):
        T = lambda v: corvane.Triplets(rows, cols, v * scale, n)
        return jax.vmap(lambda v: corvane.cholesky.logdet(T(v)))(values)

    program = logdets.lower(values, 1.0).compile().as_text()
    times = []
    before = corvane.factorization_count()
    for rep in range(reps + 1):
        if port:
            multihost_utils.sync_global_devices(f"start {rep}")
        start = time.perf_counter()
        jax.block_until_ready(logdets(values, 1.0 + 1e-3 * rep))
        if port:
            multihost_utils.sync_global_devices(f"end {rep}")
        if rep:
            times.append(time.perf_counter() - start)
    print(json.dumps({"median": statistics.median(times), "devices": len(devices),
                      "factorizations": (corvane.factorization_count() - before) / (reps + 1),
                      "all_gather": "all-gather" in program}))
    if port:
        jax.distributed.shutdown()


# --- the driver ---------------------------------------------------------------

def _run(args, env, timeout=3600):
    cmd = [sys.executable, HERE, "--worker"] + [str(a) for a in args]
    return subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)


def _result(process, timeout=3600):
    out, err = process.communicate(timeout=timeout)
    if process.returncode:
        raise RuntimeError(err)
    return json.loads(out.strip().splitlines()[-1])


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def measure(setup: str, threads: str, k: int, batch: int, reps: int) -> dict:
    env = dict(os.environ)
    env.pop("CORVANE_LOCAL_DEVICES", None)
    env.pop("OPENBLAS_NUM_THREADS", None)
    if setup == "2 devices":
        env["XLA_FLAGS"] = "--xla_force_host_platform_device_count=2"
        if threads == "default":
            env["CORVANE_LOCAL_DEVICES"] = "1"
    elif threads == "one per device":
        env["OPENBLAS_NUM_THREADS"] = "1"
    if setup == "2 processes":
        port = _free_port()
        workers = [_run([k, batch, reps, pid, port], env) for pid in (0, 1)]
        results = [_result(w) for w in workers]
        return {"median": max(r["median"] for r in results),
                "factorizations": sum(r["factorizations"] for r in results),
                "all_gather": any(r["all_gather"] for r in results)}
    return _result(_run([k, batch, reps, 0, 0], env))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--worker", nargs=5, type=int)
    parser.add_argument("--k", nargs="+", type=int, default=[100, 316])
    parser.add_argument("--batches", nargs="+", type=int, default=[8, 32])
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--out", default=None)
    args = parser.parse_args()
    if args.worker:
        worker(*args.worker)
        return

    setups = ["1 device", "2 devices", "2 processes"]
    threads = ["default", "one per device"]
    configs = [(k, batch, thread, setup) for k in args.k for batch in args.batches
               for thread in threads for setup in setups]
    load_before = os.getloadavg()[0]
    # Whole rounds over every configuration in turn, so that a shared
    # machine's drift falls on all of them alike; the figure is the median
    # over the rounds.
    times = {c: [] for c in configs}
    for _ in range(args.rounds):
        for c in configs:
            r = measure(c[3], c[2], c[0], c[1], args.reps)
            assert r["factorizations"] == c[1] and not r["all_gather"], (c, r)
            times[c].append(r["median"])
            print(c, f"{r['median']:.4f}", flush=True)
    load_after = os.getloadavg()[0]
    print(json.dumps({" ".join(map(str, c)): t for c, t in times.items()}))

    lines = ["| n | batch | threads | 1 device (s) | 2 devices (s) | speed-up | "
             "2 processes (s) | speed-up |", "|---|---|---|---|---|---|---|---|"]
    for k in args.k:
        for batch in args.batches:
            for thread in threads:
                one, two, procs = (statistics.median(times[(k, batch, thread, s)])
                                   for s in setups)
                lines.append(f"| {k * k} | {batch} | {thread} | {one:.3f} | {two:.3f} | "
                             f"{one / two:.2f}× | {procs:.3f} | {one / procs:.2f}× |")
    report = "\n".join(lines)
    print(report)
    if args.out:
        command = "bench/sharded_batches.py " + " ".join(sys.argv[1:])
        with open(args.out, "w") as f:
            f.write(f"# A sharded batch of value sets on 1 and 2 host devices and 2 processes\n\n"
                    f"`.venv/bin/python {command}` ({date.today()}, {os.cpu_count()} cores, "
                    f"1-minute load average {load_before:.1f} before and {load_after:.1f} "
                    f"after: a shared machine). Time per batch: the log-determinant of every "
                    f"value set of a shifted 2D Laplacian, one CHOLMOD factorization each, "
                    f"fresh values every call; the median of {args.reps} calls after a warm-up "
                    f"call, then the median over {args.rounds} rounds taken over every "
                    f"configuration in turn. Speed-ups are against one device with the same "
                    f"threads (OpenBLAS's own count, or one). Every run checks that each value set was factorized "
                    f"once and that the program holds no all-gather.\n\n{report}\n")


if __name__ == "__main__":
    main()
