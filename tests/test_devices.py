"""corvane on several devices and processes, each run in processes of its own:
a JAX process fixes its devices when it starts, and this one has one.

- tests/multidevice runs under pytest with two host devices;
- two processes joined by jax.distributed on 127.0.0.1 share a batch.

Every wait is bounded by a timeout; a process still running then is killed.
"""

import json
import os
import socket
import subprocess
import sys
from pathlib import Path

import jax
import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).parent / "multidevice"))
import two_processes  # noqa: E402

import corvane  # noqa: E402

TESTS = Path(__file__).parent
TIMEOUT = 300  # seconds, for any one process


def _environment(**extra):
    env = dict(os.environ, **extra)
    env.pop("CORVANE_LOCAL_DEVICES", None)  # each process learns its own
    return env


def _finish(process, timeout=TIMEOUT):
    """The process's output once it has ended; it is killed at the timeout."""
    try:
        out, _ = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        out, _ = process.communicate()
        pytest.fail(f"process still running after {timeout} s:\n{out}")
    return out


def test_sharded_batches_on_two_host_devices():
    process = subprocess.Popen(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(TESTS / "multidevice")],
        cwd=TESTS.parent, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
        env=_environment(XLA_FLAGS="--xla_force_host_platform_device_count=2"))
    out = _finish(process)
    assert process.returncode == 0, out


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _two_processes(case: str, tmp_path):
    port = _free_port()
    processes = [subprocess.Popen(
        [sys.executable, str(TESTS / "multidevice" / "two_processes.py"), str(port), str(pid),
         case, str(tmp_path / f"{pid}.json")],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=_environment())
        for pid in (0, 1)]
    outputs = [_finish(p) for p in processes]
    for p, out in zip(processes, outputs):
        assert p.returncode == 0, out
    return [json.loads((tmp_path / f"{pid}.json").read_text()) for pid in (0, 1)]


def test_two_processes_each_factorize_their_share(tmp_path):
    rows, cols, values, b, n = two_processes.batch()
    logdets, x = two_processes.program(rows, cols, n)(values, b)
    FOREIGN = ("INVALID_ARGUMENT: corvane: factor token of another process -- a kept factor "
               "lives in the process that made it; make it in each process (inside the sharded "
               "computation that solves with it)")
    for report in _two_processes("ok", tmp_path):
        assert report["devices"] == 2
        assert report["factorizations"] == two_processes.PER_PROCESS
        np.testing.assert_array_equal(report["logdets"], np.asarray(logdets))
        np.testing.assert_array_equal(report["x"], np.asarray(x))
        assert report["foreign_token"] == FOREIGN


def test_a_failing_shard_raises_in_its_process_and_the_other_finishes(tmp_path):
    first, second = _two_processes("indefinite", tmp_path)
    assert "error" not in first and first["factorizations"] == two_processes.PER_PROCESS
    # The item is named by its place in the whole batch: the last of process 1's four.
    assert second["error"] == ("INTERNAL: corvane: value set 7 of 8: matrix is not positive "
                               "definite (failure at column 52)")
