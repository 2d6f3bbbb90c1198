"""corvane.distributed under `mpirun -np 2`: tests/distributed/ranks.py runs
every case on both ranks (each rank's outcome reported per case), and here
each case must have passed on every rank. The run is bounded: a case that
leaves a rank waiting fails with the rank and case it was stuck in."""

from __future__ import annotations

import json
import os
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import pytest

RANKS = 2
# Bounds the whole run (JAX start-up and compilation on both ranks included);
# a run that hangs is killed after it.
TIMEOUT_SECONDS = 300
SCRIPT = Path(__file__).parent / "distributed" / "ranks.py"

CASES = [
    "cholesky_random_split",
    "cholesky_with_an_empty_rank",
    "lu_random_split",
    "lu_with_an_empty_rank",
    "vmap_over_b_is_extra_columns",
    "repeated_calls_reuse_the_analysis",
    "kept_factors_reuse_the_cached_analysis",
    "kept_factors_analyse_anew_when_one_rank_loses_its_saved_analysis",
    "orderings_are_chosen_alike_on_every_rank",
    "index_out_of_range_on_one_rank_fails_everywhere",
    "singular_and_indefinite_matrices_fail_everywhere",
    "two_calls_in_one_jitted_function_keep_their_order",
    "backward_calls_of_kept_factors_keep_their_order",
    "clearing_waits_for_calls_already_dispatched",
    "kept_factors_are_bound_to_their_communicator",
    "b_must_be_the_same_on_every_rank",
    "shares_of_different_lengths_on_one_rank_fail_everywhere",
    "mumps_out_of_memory_on_one_rank_fails_everywhere",
]


@pytest.fixture(scope="module")
def reports(tmp_path_factory):
    mpirun = shutil.which("mpirun")
    assert mpirun, "mpirun is missing: run scripts/setup.sh (openmpi-bin)"
    out = tmp_path_factory.mktemp("ranks")
    # OpenMPI refuses to start as root unless told it may (CI runs as root).
    env = dict(os.environ, OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1",
               JAX_PLATFORMS="cpu")
    command = [mpirun, "-np", str(RANKS), "--oversubscribe", sys.executable, str(SCRIPT),
               str(out)]
    proc = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, start_new_session=True)
    try:
        log, _ = proc.communicate(timeout=TIMEOUT_SECONDS)
        timed_out = False
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        log, _ = proc.communicate()
        timed_out = True
    found = {}
    for rank in range(RANKS):
        path = out / f"rank{rank}.json"
        found[rank] = json.loads(path.read_text())["cases"] if path.exists() else {}
    return {"ranks": found, "timed_out": timed_out, "returncode": proc.returncode, "log": log}


@pytest.mark.parametrize("name", CASES)
def test_case_passes_on_every_rank(reports, name):
    failures = []
    for rank, cases in reports["ranks"].items():
        outcome = cases.get(name)
        if outcome is None:
            failures.append(f"rank {rank}: never started" +
                            (" (the run timed out)" if reports["timed_out"] else ""))
        elif outcome["status"] == "running":
            failures.append(f"rank {rank}: still running when the run ended" +
                            (f" (killed after {TIMEOUT_SECONDS} s)" if reports["timed_out"]
                             else ""))
        elif outcome["status"] != "ok":
            failures.append(f"rank {rank}: {outcome['error']}\n{outcome['trace']}")
    assert not failures, "\n".join(failures) + "\n--- mpirun output ---\n" + reports["log"][-4000:]


def test_the_run_covers_every_case_and_ends_cleanly(reports):
    for rank, cases in reports["ranks"].items():
        assert list(cases) == CASES, f"rank {rank} ran {list(cases)}"
    assert not reports["timed_out"] and reports["returncode"] == 0, reports["log"][-4000:]


def test_the_distributed_example_fits_its_field():
    env = dict(os.environ, OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1",
               JAX_PLATFORMS="cpu")
    example = Path(__file__).parent.parent / "examples" / "distributed_gmrf.py"
    out = subprocess.run([shutil.which("mpirun"), "-np", str(RANKS), "--oversubscribe",
                          sys.executable, str(example), "--k", "10"], env=env,
                         capture_output=True, text=True, timeout=TIMEOUT_SECONDS)
    assert out.returncode == 0, out.stdout[-2000:] + out.stderr[-2000:]
    # One analysis serves the draw, the fit and the kept factor; the kept
    # factor agrees with the single-process back end.
    assert "1 analysis" in out.stdout, out.stdout
    differences = out.stdout.split("log det differs by ")[1].split(", solve by ")
    assert float(differences[0]) < 1e-8 and float(differences[1]) < 1e-10, out.stdout


def test_importing_corvane_alone_loads_no_mpi():
    code = (
        "import jax; jax.config.update('jax_enable_x64', True)\n"
        "import numpy as np, corvane\n"
        "x = corvane.lu.solve((np.arange(3, dtype=np.int32), np.arange(3, dtype=np.int32), "
        "np.ones(3), 3), np.ones(3))\n"
        "names = {line.split()[-1].rsplit('/', 1)[-1] for line in open('/proc/self/maps')}\n"
        "print(any(n.startswith('libmpi') for n in names), "
        "any('mumps' in n for n in names), float(x.sum()))\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=120, check=True).stdout
    assert out.split() == ["False", "False", "3.0"]
