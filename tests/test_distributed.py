"""corvane.distributed under `mpirun -np 2`: tests/distributed/ranks.py runs
every case on both ranks (each rank's outcome reported per case), and here
each case must have passed on every rank. The run is bounded: a case that
leaves a rank waiting fails with the rank and case it was stuck in."""

from __future__ import annotations

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

RANKS = 2
# Bounds the whole run (JAX start-up and compilation on both ranks included);
# a run that hangs is killed after it.
TIMEOUT_SECONDS = 300
SCRIPT = Path(__file__).parent / "distributed" / "ranks.py"
# OpenMPI refuses to start as root unless told it may (CI runs as root).
MPI_ENV = dict(os.environ, OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1",
               JAX_PLATFORMS="cpu")


def mpirun(*args):
    """The command that runs `args` (a script and its arguments) on RANKS
    processes; `-m mpi4py` aborts the job when a process raises."""
    mpirun = shutil.which("mpirun")
    assert mpirun, "mpirun is missing: run scripts/setup.sh (openmpi-bin)"
    return [mpirun, "-np", str(RANKS), "--oversubscribe", sys.executable, "-m", "mpi4py",
            *map(str, args)]

CASES = [
    "cholesky_random_split",
    "cholesky_with_an_empty_rank",
    "lu_random_split",
    "lu_with_an_empty_rank",
    "vmap_over_b_is_extra_columns",
    "complex_b_of_a_real_matrix",
    "complex_values_against_numpy",
    "complex_gradients_match_dense_jax",
    "complex_kept_factor_gradients_in_b",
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
    "calls_inside_a_scan_body_follow_the_call_before_it",
    "different_calls_on_different_ranks_fail_alike_on_every_rank",
]


@pytest.fixture(scope="module")
def reports(tmp_path_factory):
    out = tmp_path_factory.mktemp("ranks")
    proc = subprocess.Popen(mpirun(SCRIPT, out), env=MPI_ENV, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, start_new_session=True)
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


def run_bounded(command, env, seconds):
    """(return code, output, seconds taken) of `command`, killed with its
    process group after `seconds`."""
    start = time.monotonic()
    proc = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, start_new_session=True)
    try:
        log, _ = proc.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        log, _ = proc.communicate()
        log += f"\n[killed after {seconds} s]"
    return proc.returncode, log, time.monotonic() - start


@pytest.mark.parametrize("where", ["later", "first"])
def test_a_rank_that_never_arrives_ends_the_job(where):
    # Rank 1 sleeps for 600 s instead of making rank 0's call: rank 0 aborts
    # the job after its 3 s timeout, well within the bound.
    code, log, _ = run_bounded(
        mpirun(Path(__file__).parent / "distributed" / "absent_rank.py", 3, where), MPI_ENV, 240)
    assert "[killed after" not in log and code != 0, log[-4000:]
    said = ("corvane(mumps): rank 0: waited 3 s in lu.solve (call 2) for rank 1, which did not "
            "arrive; aborting the job (corvane.distributed.set_timeout)") if where == "later" else (
            "corvane(mumps): rank 0: waited 3 s in lu.solve, the first distributed call on this "
            "communicator, for processes that did not arrive; aborting the job "
            "(corvane.distributed.set_timeout)")
    assert said in log, log[-4000:]
    assert "finished" not in log, log[-4000:]


def test_the_distributed_example_fits_its_field():
    example = Path(__file__).parent.parent / "examples" / "distributed_gmrf.py"
    out = subprocess.run(mpirun(example, "--k", "10"), env=MPI_ENV,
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


# --- one process (MPI as a singleton) -------------------------------------------

def test_saved_analyses_go_with_their_process(tmp_path):
    # A directory of a process of this host that is gone is swept when a new
    # one is made; one of a live process stays; the new one goes on SIGTERM.
    dead = subprocess.Popen([sys.executable, "-c", "pass"])
    dead.wait(timeout=60)
    host = socket.gethostname().replace("/", "_")
    stale = tmp_path / f"corvane-mumps-{dead.pid}-{host}-a1b2c3"
    live = tmp_path / f"corvane-mumps-{os.getpid()}-{host}-a1b2c3"
    for d in (stale, live):
        (d / "c0").mkdir(parents=True)
        (d / "c0" / "p1_0.mumps").write_text("saved")
    code = ("import jax, numpy as np, time\n"
            "jax.config.update('jax_enable_x64', True)\n"
            "import corvane.distributed as cd\n"
            "f = cd.lu.factor((np.array([0, 1], np.int32), np.array([0, 1], np.int32), "
            "np.array([2.0, 3.0]), 2))\n"
            "print(float(f.slogdet()[1]), flush=True)\n"
            "time.sleep(600)\n")
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True,
                            env=dict(MPI_ENV, CORVANE_MUMPS_SAVE_DIR=str(tmp_path)))
    watchdog = threading.Timer(180, proc.kill)  # bounds the wait for its first line
    watchdog.start()
    try:
        line = proc.stdout.readline()
        assert float(line) == pytest.approx(np.log(6.0)), proc.stderr.read() if not line else line
        assert not stale.exists() and live.exists()
        [own] = tmp_path.glob(f"corvane-mumps-{proc.pid}-{host}-*")
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=60) == -signal.SIGTERM
        assert not own.exists()
    finally:
        watchdog.cancel()
        proc.kill()
        proc.wait()


@pytest.fixture(scope="module")
def cd():
    import jax

    jax.config.update("jax_enable_x64", True)
    import corvane.distributed

    return corvane.distributed


def _body(kind, call):
    """`call` (x -> x) run inside a lax `kind` body, twice where it loops."""
    import jax

    if kind == "scan":
        return lambda x: jax.lax.scan(lambda c, _: (call(c), None), x, None, length=2)[0]
    if kind == "cond":
        return lambda x: jax.lax.cond(x[0] > -1e9, call, lambda c: c, x)
    return lambda x: jax.lax.while_loop(lambda c: c[1] < 2, lambda c: (call(c[0]), c[1] + 1),
                                        (x, 0))[0]


BODIES = ["scan", "cond", "while_loop"]
LAPLACIAN = np.array([[2.0, -1.0, 0.0], [-1.0, 2.0, -1.0], [0.0, -1.0, 2.0]])
TRIPLETS = (*(np.nonzero(LAPLACIAN)[k].astype(np.int32) for k in (0, 1)),
            LAPLACIAN[np.nonzero(LAPLACIAN)], 3)


def test_x64_off_is_refused_before_any_collective(cd):
    # One setting of the whole program, so every process refuses alike.
    import jax

    with jax.enable_x64(False):
        with pytest.raises(RuntimeError, match=r"^corvane\.distributed needs float64, which JAX "
                                               r"has disabled"):
            cd.lu.slogdet(TRIPLETS)


@pytest.mark.parametrize("kind", BODIES)
def test_calls_inside_a_body_follow_the_calls_before_it(cd, kind):
    import jax

    def f(b):
        x = cd.lu.solve(TRIPLETS, b)  # the body's calls wait for this one
        return _body(kind, lambda c: cd.cholesky.solve(TRIPLETS, c))(x)

    b = np.array([1.0, 0.0, -1.0])
    steps = {"scan": 3, "cond": 2, "while_loop": 3}[kind]
    want = np.linalg.solve(np.linalg.matrix_power(LAPLACIAN, steps), b)
    np.testing.assert_allclose(jax.jit(f)(b), want, rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize("kind", BODIES)
def test_a_call_after_a_body_call_in_the_same_function_is_refused(cd, kind):
    import jax

    def f(b):
        x = _body(kind, lambda c: cd.lu.solve(TRIPLETS, c))(b)
        return x, cd.lu.slogdet(TRIPLETS)

    with pytest.raises(RuntimeError, match=r"^corvane\.distributed: a distributed call cannot "
                                           r"follow one made inside a lax\.scan, lax\.cond or "
                                           r"lax\.while_loop body"):
        jax.jit(f)(np.ones(3))
    # A later program is ordered after it by dispatch.
    x = jax.jit(lambda b: _body(kind, lambda c: cd.lu.solve(TRIPLETS, c))(b))(np.ones(3))
    np.testing.assert_allclose(cd.lu.slogdet(TRIPLETS), np.linalg.slogdet(LAPLACIAN))
    assert np.all(np.isfinite(x))


def test_an_order_link_jax_no_longer_lets_us_follow_raises(cd, monkeypatch):
    import jax

    from corvane.distributed import _core

    def moved(trace):
        raise AttributeError("'DynamicJaxprTrace' object has no attribute 'parent_trace'")

    monkeypatch.setattr(_core._jax_core, "unsafe_get_trace_stack", moved)
    with pytest.raises(RuntimeError, match=r"^corvane\.distributed: cannot follow the order of "
                                           r"distributed calls through this version of JAX"):
        jax.jit(lambda b: cd.lu.solve(TRIPLETS, b))(np.ones(3))
