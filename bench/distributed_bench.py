"""The distributed back end (MUMPS over MPI) on 1 and 2 ranks beside corvane's
single-process CHOLMOD and UMFPACK, on a 3D Laplacian (Cholesky) and a 2D
convection-diffusion matrix (LU).

    .venv/bin/python bench/distributed_bench.py [--k3 60] [--k2 400]

launches itself under `mpirun -np 1` and `-np 2` (the worker mode, --worker),
runs the single-process back ends in a process of its own, and writes
bench/results/distributed.md. Per rank it reports MUMPS's own figures of the
factor (entries held on the rank, INFO(27), and MB allocated for the
factorization, INFO(16)); times are wall times of the calls through jax.jit,
and of MUMPS's own factorization and solve phases (dmumps_c, timed inside the
plugin) for the repeated-values path."""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import scipy.sparse as sp

HERE = Path(__file__).resolve().parent
REPEATS = 2


def laplacian_3d(k):
    t = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k))
    i = sp.identity(k)
    return (sp.kron(sp.kron(t, i), i) + sp.kron(sp.kron(i, t), i) +
            sp.kron(sp.kron(i, i), t)).tocoo()


def convection_diffusion_2d(k, wind=(30.0, 15.0)):
    """Upwind finite differences of -Δu + w·∇u on a k x k grid (unsymmetric)."""
    h = 1.0 / (k + 1)
    d = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(k, k)) / h**2
    c = sp.diags([-1.0, 1.0], [-1, 0], shape=(k, k)) / h
    i = sp.identity(k)
    return (sp.kron(i, d) + sp.kron(d, i) + wind[0] * sp.kron(i, c) +
            wind[1] * sp.kron(c, i)).tocoo()


def matrices(args):
    a3 = laplacian_3d(args.k3)
    a3 = sp.triu(a3).tocoo()  # Cholesky reads the upper triangle
    return {"laplacian3d": ("chol", a3), "convdiff2d": ("lu", convection_diffusion_2d(args.k2))}


def best_of(call, vals, first, barrier=lambda: None, own=lambda: 0.0):
    """The best of REPEATS calls on values no earlier call had (vals scaled by
    1 + 0.01 (first + r)), in wall seconds, and of own() read after each (the
    phases MUMPS timed inside the plugin)."""
    import jax
    wall, phases = [], []
    for r in range(REPEATS):
        v = vals * (1.0 + 0.01 * (first + r))
        barrier()
        t0 = time.perf_counter()
        jax.block_until_ready(call(v))
        wall.append(time.perf_counter() - t0)
        phases.append(own())
    return min(wall), min(phases)


def gradient_cost(args, logdet_of, rank=0, size=1):
    """Best-of-REPEATS seconds of logdet and of value_and_grad(logdet) with new
    values, per 3D Laplacian size in args.grad_k3; logdet_of(rows, cols, v, n)."""
    import jax
    out = {}
    for k in args.grad_k3:
        a = laplacian_3d(k)
        a = sp.triu(a).tocoo()
        n = a.shape[0]
        mine = (a.row.astype(np.int64) * size) // n == rank
        rows, cols, vals = a.row[mine].astype(np.int32), a.col[mine].astype(np.int32), a.data[mine]
        plain = jax.jit(lambda v: logdet_of(rows, cols, v, n))
        both = jax.jit(jax.value_and_grad(lambda v: logdet_of(rows, cols, v, n)))
        times = {}
        for first, (name, fn) in ((1, ("logdet", plain)), (11, ("grad", both))):
            jax.block_until_ready(fn(vals))
            times[name] = best_of(fn, vals, first)[0]
        out[str(k)] = {"n": n, **times}
    return out


def worker(args):
    import jax
    jax.config.update("jax_enable_x64", True)
    import corvane
    import corvane.distributed as cd
    from corvane.distributed import MPI

    comm = MPI.COMM_WORLD
    rank, size = comm.Get_rank(), comm.Get_size()
    out = {}
    for name, (kind, a) in matrices(args).items():
        n = a.shape[0]
        mine = (a.row.astype(np.int64) * size) // n == rank  # rows split in blocks
        rows, cols = a.row[mine].astype(np.int32), a.col[mine].astype(np.int32)
        vals = a.data[mine]
        b = np.ones(n)
        mod = cd.cholesky if kind == "chol" else cd.lu
        solve = jax.jit(lambda v, bb: mod.solve(corvane.Triplets(rows, cols, v, n), bb))
        comm.Barrier()
        t0 = time.perf_counter()
        jax.block_until_ready(solve(vals, b))
        first = time.perf_counter() - t0
        stats = cd.factor_stats()
        repeated, direct = best_of(
            lambda v: solve(v, b), vals, 1, comm.Barrier,
            lambda: cd.factor_stats()["factor_seconds"] + cd.factor_stats()["solve_seconds"])
        # Kept factors of new values: the cached analysis restored from its
        # saved files, then MUMPS's factorization.
        factor = jax.jit(lambda v: mod.factor(corvane.Triplets(rows, cols, v, n)))
        analyses = cd.analysis_count()
        kept, kept_direct = best_of(lambda v: factor(v).token, vals, 11, comm.Barrier,
                                    lambda: cd.factor_stats()["factor_seconds"])
        kept_analyses = cd.analysis_count() - analyses
        cd.clear_cache()
        per_rank = comm.gather({"factor_entries": stats["factor_entries"],
                                "factor_mb": stats["factor_mb"]}, root=0)
        out[name] = {"n": n, "nnz": int(a.nnz), "first_call": first,
                     "analysis": stats["analysis_seconds"], "factor": stats["factor_seconds"],
                     "solve": stats["solve_seconds"], "total_factor_entries":
                         stats["total_factor_entries"], "per_rank": per_rank,
                     "repeated": repeated, "mumps_direct": direct,
                     "kept": kept, "kept_direct": kept_direct,
                     "kept_analyses": kept_analyses}
    out["gradient"] = gradient_cost(
        args, lambda r, c, v, n: cd.cholesky.logdet(corvane.Triplets(r, c, v, n)), rank, size)
    if rank == 0:
        print("RESULT " + json.dumps(out), flush=True)


def single(args):
    import jax
    jax.config.update("jax_enable_x64", True)
    import corvane

    out = {}
    for name, (kind, a) in matrices(args).items():
        n = a.shape[0]
        t = (a.row.astype(np.int32), a.col.astype(np.int32))
        b = np.ones(n)
        if kind == "chol":
            solve = jax.jit(lambda v, bb: corvane.cholesky.solve(corvane.Triplets(*t, v, n), bb))
        else:
            solve = jax.jit(lambda v, bb: corvane.lu.solve(corvane.Triplets(*t, v, n), bb,
                                                           method="umfpack"))
        t0 = time.perf_counter()
        jax.block_until_ready(solve(a.data, b))
        first = time.perf_counter() - t0
        repeated = best_of(lambda v: solve(v, b), a.data, 1)[0]
        out[name] = {"first_call": first, "repeated": repeated,
                     "backend": "CHOLMOD" if kind == "chol" else "UMFPACK"}
    out["gradient"] = gradient_cost(
        args, lambda r, c, v, n: corvane.cholesky.logdet(corvane.Triplets(r, c, v, n)))
    print("RESULT " + json.dumps(out), flush=True)


def run(command, env=None):
    proc = subprocess.run(command, capture_output=True, text=True, env=env, timeout=3600)
    for line in proc.stdout.splitlines():
        if line.startswith("RESULT "):
            return json.loads(line[len("RESULT "):])
    raise RuntimeError(f"{command} failed:\n{proc.stdout[-3000:]}\n{proc.stderr[-3000:]}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--k3", type=int, default=60)
    parser.add_argument("--k2", type=int, default=400)
    parser.add_argument("--grad-k3", type=lambda s: [int(x) for x in s.split(",")],
                        default=[16, 25])
    parser.add_argument("--worker", action="store_true")
    parser.add_argument("--single", action="store_true")
    args = parser.parse_args()
    if args.worker:
        return worker(args)
    if args.single:
        return single(args)
    sizes = ["--k3", str(args.k3), "--k2", str(args.k2),
             "--grad-k3", ",".join(map(str, args.grad_k3))]
    env = dict(os.environ, OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1",
               OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    results = {"single": run([sys.executable, __file__, "--single"] + sizes, env)}
    for ranks in (1, 2):
        # mpi4py's runner aborts the whole job when one rank raises.
        results[ranks] = run(["mpirun", "-np", str(ranks), "--oversubscribe", sys.executable,
                              "-m", "mpi4py", __file__, "--worker"] + sizes, env)
    write_report(results, args)


def write_report(results, args):
    lines = ["# Distributed back end (MUMPS over MPI)", "",
             f"`.venv/bin/python bench/distributed_bench.py --k3 {args.k3} --k2 {args.k2} "
             f"--grad-k3 {','.join(map(str, args.grad_k3))}` on "
             f"this machine ({os.cpu_count()} cores, shared), one BLAS thread per rank. Times "
             "in seconds; best of "
             f"{REPEATS} for the repeated-values path (pattern analysed and cached, new values).", ""]
    for name in ("laplacian3d", "convdiff2d"):
        one, two, single = results[1][name], results[2][name], results["single"][name]
        lines += [f"## {name}: n = {one['n']}, {one['nnz']} entries given", "",
                  "| | first call (analysis + factor + solve) | MUMPS analysis | MUMPS factor | "
                  "MUMPS solve | repeated values through corvane | MUMPS factor + solve alone "
                  "| ratio |",
                  "|---|---|---|---|---|---|---|---|"]
        for label, r in (("MUMPS, 1 rank", one), ("MUMPS, 2 ranks", two)):
            lines.append(f"| {label} | {r['first_call']:.2f} | {r['analysis']:.2f} | "
                         f"{r['factor']:.2f} | {r['solve']:.3f} | {r['repeated']:.2f} | "
                         f"{r['mumps_direct']:.2f} | {r['repeated'] / r['mumps_direct']:.2f} |")
        lines.append(f"| {single['backend']} (corvane, 1 process) | {single['first_call']:.2f} "
                     f"| | | | {single['repeated']:.2f} | | |")
        lines += ["", f"Kept factors of new values (`factor`, best of {REPEATS}; the pattern's "
                      "analysis restored from MUMPS's saved files, then factored):", "",
                      "| | factor() with new values | MUMPS factor alone | ratio | analyses "
                      "| MUMPS analysis + factor (a new analysis each time) |",
                      "|---|---|---|---|---|---|"]
        for label, r in (("MUMPS, 1 rank", one), ("MUMPS, 2 ranks", two)):
            lines.append(f"| {label} | {r['kept']:.2f} | {r['kept_direct']:.2f} | "
                         f"{r['kept'] / r['kept_direct']:.2f} | {r['kept_analyses']} | "
                         f"{r['analysis'] + r['factor']:.2f} |")
        lines += ["", "Factor held per rank (MUMPS's INFO(27) entries, INFO(16) MB allocated for "
                      "the factorization):", "", "| ranks | rank | factor entries | share of the "
                      "1-rank factor | MB |", "|---|---|---|---|---|"]
        base = one["per_rank"][0]["factor_entries"]
        for ranks, r in ((1, one), (2, two)):
            for k, p in enumerate(r["per_rank"]):
                lines.append(f"| {ranks} | {k} | {p['factor_entries']:.3g} | "
                             f"{p['factor_entries'] / base:.2f} | {p['factor_mb']:.0f} |")
        lines.append("")
    lines += ["## The log-determinant's gradient", "",
              "3D Laplacians (Cholesky), new values on every call, best of "
              f"{REPEATS}: `logdet` (factorization, analysis cached) against "
              "`value_and_grad(logdet)`. MUMPS computes A⁻¹ at the entries with "
              "`ICNTL(30)`; corvane's CHOLMOD back end with its block selected inversion.", "",
              "| n | back end | logdet | value_and_grad | ratio |", "|---|---|---|---|---|"]
    for k in args.grad_k3:
        for label, r in (("MUMPS, 1 rank", results[1]["gradient"][str(k)]),
                         ("MUMPS, 2 ranks", results[2]["gradient"][str(k)]),
                         ("CHOLMOD (corvane, 1 process)", results["single"]["gradient"][str(k)])):
            lines.append(f"| {r['n']} | {label} | {r['logdet']:.3f} | {r['grad']:.3f} | "
                         f"{r['grad'] / r['logdet']:.1f} |")
    lines.append("")
    out = HERE / "results" / "distributed.md"
    out.write_text("\n".join(lines))
    print("\n".join(lines))


if __name__ == "__main__":
    main()
