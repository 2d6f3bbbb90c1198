"""The benchmark suite: corvane through jax.jit against CHOLMOD, KLU and
UMFPACK called directly (our C++ bench programs: the floor) and against
SciPy, scikit-sparse, pypardiso and dense JAX, on matrices it generates.

Every (system, matrix) pair runs in a process of its own, one at a time, on
the same matrix files; each process's peak memory comes from the OS (this
process stays small, since a child's peak starts from its parent's: the
matrices are made in a process of their own). Results
go to results.json, RESULTS.md and PNG plots in the output folder
(suite_report.py renders them again from results.json).

    .venv/bin/python bench/run_suite.py [--quick] [--out DIR] [--families lap2d circuit ...]
        [--ours-only] [--max-n N] [--no-readme]

scripts/bench.sh installs the bench-only packages, builds the C++ programs
into build/bench and runs this.
"""

from __future__ import annotations

import argparse
import datetime as dt
import json
import os
import platform
import resource
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from importlib import metadata
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import suite_report  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
PROGRAMS = ROOT / "build" / "bench" / "bench"
WORKER = Path(__file__).resolve().parent / "suite_worker.py"
MATRICES = Path(__file__).resolve().parent / "suite_matrices.py"
FAMILIES = ["lap2d", "lap3d", "convdiff", "circuit"]  # suite_matrices.FAMILIES
DIRECT = {"direct-cholmod": "chol_direct_bench", "direct-klu": "klu_direct_bench",
          "direct-umfpack": "umf_direct_bench"}
PEERS = ["scipy-spsolve", "scipy-splu", "scipy-factorized", "scipy-splu-spd", "sksparse",
         "pypardiso", "jax-dense"]
SPD_SYSTEMS = ["direct-cholmod", "corvane-cholmod"] + PEERS
LU_SYSTEMS = ["direct-klu", "corvane-klu", "direct-umfpack", "corvane-umfpack"] + [
    p for p in PEERS if p not in ("scipy-splu-spd", "sksparse")]
# How a factorization's cost grows with n, to predict whether a slow peer's
# next size is worth running (nested-dissection estimates; circuits as 2D).
GROWTH = {"lap2d": 1.5, "lap3d": 1.8, "convdiff": 1.5, "circuit": 1.5}
DENSE_MAX_N = 4096
PEER_WIDE_MAX_N = 1100
# Variables the thread study sets; the default environment is taken without them.
THREAD_VARS = ("CORVANE_NUM_THREADS", "OPENBLAS_NUM_THREADS")


@dataclass
class Settings:
    quick: bool
    budget_ms: float      # time one op may take in all, roughly
    single_ms: float      # a call slower than this is timed once
    skip_ms: float        # a peer predicted slower than this per call is not run
    max_reps: int
    wide_max_n: int       # 64/256 columns and batches only up to this n
    timeout_s: float      # per process
    thread_size: dict = field(default_factory=dict)   # family -> size for the thread study
    selinv_sizes: dict = field(default_factory=dict)  # family -> sizes for the selinv study
    rounds: int = 1       # corvane and its floor, alternately, from rounds_min_n up
    rounds_min_n: int = 0

    @classmethod
    def make(cls, quick):
        if quick:
            return cls(True, 100.0, 1000.0, 2000.0, 20, 1100, 60.0,
                       {"lap2d": 32, "convdiff": 32}, {"lap2d": (10, 32), "lap3d": (10,)}, 2, 1000)
        return cls(False, 300.0, 4000.0, 20_000.0, 50, 11_000, 240.0,
                   {"lap2d": 316, "convdiff": 100}, {"lap2d": (32, 100, 316), "lap3d": (22, 40)}, 3,
                   9000)


@dataclass
class Job:
    family: str
    size: int
    n: int
    system: str
    ops: list
    matrix: Path
    spd: bool
    env_label: str = "default"
    env_extra: dict = field(default_factory=dict)
    study: str = "main"
    round: int = 1


def ops_for(system, family, size, n, s: Settings):
    # Peers get many columns and batches on small matrices only: they are
    # context, and their multi-column solves are where a loaded machine costs
    # most time.
    ours = system.startswith(("corvane-", "direct-"))
    wide = n <= (s.wide_max_n if ours else PEER_WIDE_MAX_N)
    widths = (1, 64, 256) if wide else (1,)
    ops = ["cold", "refactor"] + (["factor"] if system.endswith("-klu") else [])
    if system.startswith("direct-"):
        ops += [f"solve{k}" for k in widths]
        if size in s.selinv_sizes.get(family, ()):
            ops.append("factorize")
    else:
        ops += [f"warm{k}" for k in widths] + [f"kept{k}" for k in widths]
    if wide:
        ops.append("batch8")
    if system == "corvane-cholmod" and size in s.selinv_sizes.get(family, ()):
        ops += ["factorize", "selinv", "selinv_scalar", "grad_logdet"]
    if system == "jax-dense" and family in s.selinv_sizes:
        ops += ["selinv", "grad_logdet"]
    if system.startswith("corvane-") and n <= 100:
        ops.append("jit_dispatch")
    # spsolve and factorized run the same SuperLU code as splu: timed where
    # their own API differs (one call; the returned solve function), not again
    # for every width.
    if system == "scipy-spsolve":
        ops = [op for op in ops if op in ("cold", "batch8")]
    if system == "scipy-factorized":
        ops = [op for op in ops if op in ("cold", "kept1")]
    return ops


def command(job: Job, s: Settings):
    timing = ["--budget-ms", str(s.budget_ms), "--single-ms", str(s.single_ms),
              "--max-reps", str(s.max_reps)]
    if job.system in DIRECT:
        return [str(PROGRAMS / DIRECT[job.system]), str(job.matrix), "--ops",
                ",".join(job.ops), *timing]
    return [sys.executable, str(WORKER), job.system, str(job.matrix), "--spd",
            str(int(job.spd)), "--ops", ",".join(job.ops), *timing]


def run_job(job: Job, s: Settings):
    """Runs one process; its peak resident memory comes from wait4's rusage."""
    env = {k: v for k, v in os.environ.items() if k not in THREAD_VARS}
    env.update(job.env_extra)
    load = os.getloadavg()[0]
    start = time.perf_counter()
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        proc = subprocess.Popen(command(job, s), stdout=out, stderr=err, env=env, cwd=ROOT)
        deadline = start + s.timeout_s
        status = "ok"
        while True:
            pid, wait_status, usage = os.wait4(proc.pid, os.WNOHANG)
            if pid:
                break
            if time.perf_counter() > deadline:
                proc.kill()
                pid, wait_status, usage = os.wait4(proc.pid, 0)
                status = f"timed out after {s.timeout_s:.0f} s"
                break
            time.sleep(0.02)
        proc.returncode = os.waitstatus_to_exitcode(wait_status)
        out.seek(0)
        err.seek(0)
        lines, error = out.read().splitlines(), err.read()
    records = []
    for line in lines:
        if not line.startswith("{"):
            continue
        rec = json.loads(line)
        if "unavailable" in rec:
            status = "unavailable: " + rec["unavailable"]
            continue
        records.append(rec)
    if status == "ok" and proc.returncode != 0:
        status = f"failed (exit {proc.returncode}): " + (error.strip().splitlines() or ["?"])[-1]
    return {"family": job.family, "size": job.size, "n": job.n, "system": job.system,
            "env": job.env_label, "study": job.study, "round": job.round, "status": status,
            "wall_s": round(time.perf_counter() - start, 2),
            "maxrss_mb": round(usage.ru_maxrss / 1024, 1), "load_1min": round(load, 2),
            "records": records}


def versions():
    out = {"python": platform.python_version()}
    for pkg in ("jax", "jaxlib", "numpy", "scipy", "corvane", "pypardiso", "mkl", "scikit-sparse",
                "matplotlib"):
        try:
            out[pkg] = metadata.version(pkg)
        except metadata.PackageNotFoundError:
            out[pkg] = None
    for deb in ("libsuitesparse-dev", "libopenblas0-pthread"):
        try:
            out[deb] = subprocess.run(["dpkg-query", "-W", "-f=${Version}", deb],
                                      capture_output=True, text=True).stdout or None
        except FileNotFoundError:
            out[deb] = None
    try:
        commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=ROOT,
                                capture_output=True, text=True).stdout.strip()
        dirty = subprocess.run(["git", "status", "--porcelain", "--", "src", "python"], cwd=ROOT,
                               capture_output=True, text=True).stdout.strip()
        out["corvane commit"] = commit + (" (src or python changed since)" if dirty else "")
    except FileNotFoundError:
        pass
    return out


def machine():
    cpu = "?"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    mem_gb = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
    return {"cpu": cpu, "cores": os.cpu_count(), "memory_gb": round(mem_gb, 1)}


def make_matrices(s: Settings, families, matrix_dir: Path):
    """Writes the matrix files afresh (a changed generator never meets a stale
    file) and returns their manifest entries, smallest first per family."""
    subprocess.run([sys.executable, str(MATRICES), str(matrix_dir), "--sizes",
                    "quick" if s.quick else "full", "--families", *families], check=True)
    return json.loads((matrix_dir / "manifest.json").read_text())


def plan(s: Settings, manifest):
    """The main jobs (every system on every matrix, smallest first per family)
    and the thread study, each as a list of Jobs."""
    main = []
    for m in manifest:
        family, size, n, spd, path = m["family"], m["size"], m["n"], m["spd"], Path(m["path"])
        systems = [sy for sy in (SPD_SYSTEMS if spd else LU_SYSTEMS)
                   if not (sy == "jax-dense" and n > DENSE_MAX_N)]
        ours = [sy for sy in systems if sy.startswith(("corvane-", "direct-"))]
        # corvane and its floor run in alternating rounds, so that a slow spell
        # of this shared machine costs one round of one of them, not the ratio;
        # the report takes the median of the rounds.
        rounds = s.rounds if n >= s.rounds_min_n else 1
        for r in range(1, rounds + 1):
            main += [Job(family, size, n, sy, ops_for(sy, family, size, n, s), path, spd,
                         round=r) for sy in ours]
        main += [Job(family, size, n, sy, ops_for(sy, family, size, n, s), path, spd)
                 for sy in systems if sy not in ours]
    threads = []
    configs = [("default", {}), ("CORVANE_NUM_THREADS=1", {"CORVANE_NUM_THREADS": "1"}),
               ("OPENBLAS_NUM_THREADS=1", {"OPENBLAS_NUM_THREADS": "1"}),
               ("CORVANE_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1",
                {"CORVANE_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1"})]
    # The default environment's multi-panel and single-call runs are the
    # ratio that matters, so they alternate in rounds like the main pairs.
    for r in range(1, s.rounds + 1):
        for m in manifest:
            if s.thread_size.get(m["family"]) != m["size"]:
                continue
            family, size, n, spd, path = m["family"], m["size"], m["n"], m["spd"], Path(m["path"])
            backends = ["cholmod"] if spd else ["klu", "umfpack"]
            for backend in backends:
                for label, extra in configs[:2] if r > 1 else configs:
                    threads.append(Job(family, size, n, f"corvane-{backend}", ["warm256"], path,
                                       spd, label, extra, "threads", r))
                    if "CORVANE_NUM_THREADS" not in extra:  # it does not touch the direct programs
                        threads.append(Job(family, size, n, f"direct-{backend}", ["solve256"],
                                           path, spd, label, extra, "threads", r))
    return main, threads


def too_slow(job: Job, done: list, s: Settings):
    """A peer whose last 'cold' call on a smaller matrix of this family
    predicts more than skip_ms per call here is not run (corvane and the
    direct programs always are)."""
    if job.system.startswith(("corvane-", "direct-")):
        return None
    last = None
    for result in done:
        if result["system"] == job.system and result["family"] == job.family \
                and result["study"] == "main":
            if result["status"].startswith("skipped"):
                return result["status"]
            for rec in result["records"]:
                if rec["op"] == "cold":
                    last = (result["n"], rec["ms"])
    if last is None:
        return None
    predicted = last[1] * (job.n / last[0]) ** GROWTH[job.family]
    if predicted > s.skip_ms:
        return f"skipped: predicted {predicted / 1e3:.0f} s per call from n = {last[0]}"
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small sizes, short budgets (~2 min)")
    parser.add_argument("--out", type=Path, help="output folder (default bench/results, or "
                        "build/bench/results-quick with --quick)")
    parser.add_argument("--families", nargs="+", choices=FAMILIES, default=FAMILIES)
    parser.add_argument("--no-readme", action="store_true",
                        help="leave README.md's performance figures alone")
    parser.add_argument("--ours-only", action="store_true",
                        help="corvane and the direct programs alone (no peers, no thread study)")
    parser.add_argument("--max-n", type=int, help="only matrices of at most this dimension")
    args = parser.parse_args()
    s = Settings.make(args.quick)
    out = args.out or (ROOT / "build" / "bench" / "results-quick" if s.quick
                       else ROOT / "bench" / "results")
    out.mkdir(parents=True, exist_ok=True)
    missing = [p for p in DIRECT.values() if not (PROGRAMS / p).exists()]
    if missing:
        sys.exit(f"missing {', '.join(missing)} in {PROGRAMS}: "
                 "run scripts/bench.sh, which builds them")

    started = time.perf_counter()
    meta = {"started": dt.datetime.now(dt.timezone.utc).isoformat(timespec="seconds"),
            "mode": "quick" if s.quick else "full", "settings": s.__dict__,
            "load_at_start": os.getloadavg(), "machine": machine(), "versions": versions()}
    matrix_dir = ROOT / "build" / "bench" / "matrices"
    matrix_dir.mkdir(parents=True, exist_ok=True)
    manifest = [m for m in make_matrices(s, args.families, matrix_dir)
                if args.max_n is None or m["n"] <= args.max_n]
    main_jobs, thread_jobs = plan(s, manifest)
    if args.ours_only:
        main_jobs = [j for j in main_jobs if j.system.startswith(("corvane-", "direct-"))]
        thread_jobs = []
    jobs = main_jobs + thread_jobs
    print(f"{len(jobs)} processes; load average {os.getloadavg()[0]:.2f} on "
          f"{os.cpu_count()} cores", flush=True)
    results = []
    for i, job in enumerate(jobs, 1):
        reason = too_slow(job, results, s)
        if reason:
            result = {"family": job.family, "size": job.size, "n": job.n, "system": job.system,
                      "env": job.env_label, "study": job.study, "status": reason, "wall_s": 0,
                      "maxrss_mb": None, "load_1min": None, "records": []}
        else:
            result = run_job(job, s)
        results.append(result)
        # Written after every process, so an interrupted run keeps what it measured.
        meta["wall_s"] = round(time.perf_counter() - started, 1)
        (out / "results.json").write_text(json.dumps({"meta": meta, "jobs": results}, indent=1))
        env = "" if job.env_label == "default" else f" [{job.env_label}]"
        env += f" (round {job.round})" if job.round > 1 else ""
        print(f"[{i}/{len(jobs)}] {job.family} n={job.n} {job.system}{env}: {result['status']} "
              f"({result['wall_s']:.1f} s, {result['maxrss_mb']} MB)", flush=True)
    meta["wall_s"] = round(time.perf_counter() - started, 1)
    meta["load_at_end"] = os.getloadavg()
    # A child's peak starts from this process's (fork): the floor of every figure.
    meta["launcher_maxrss_mb"] = round(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024, 1)
    meta["complete"] = True
    data = {"meta": meta, "jobs": results}
    (out / "results.json").write_text(json.dumps(data, indent=1))
    suite_report.render(data, out, readme=None if (s.quick or args.no_readme)
                        else ROOT / "README.md")
    print(f"suite finished in {meta['wall_s'] / 60:.1f} min; report in {out / 'RESULTS.md'}")


if __name__ == "__main__":
    main()
