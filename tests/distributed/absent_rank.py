"""Rank 1 never makes a call that rank 0 makes: rank 0 must end the job after
the timeout (argv[1] seconds), naming the call and the rank that did not
arrive. With argv[2] == "first" the call is the first on the communicator."""

from __future__ import annotations

import sys
import time

import jax

jax.config.update("jax_enable_x64", True)
import numpy as np  # noqa: E402

import corvane.distributed as cd  # noqa: E402
from corvane.distributed import MPI  # noqa: E402

rank = MPI.COMM_WORLD.Get_rank()
cd.set_timeout(float(sys.argv[1]))
a = (np.array([rank], np.int32), np.array([rank], np.int32), np.array([2.0]), 2)
if sys.argv[2] != "first":
    print(f"rank {rank}: together", float(cd.lu.slogdet(a)[1]), flush=True)
if rank == 0:
    jax.block_until_ready(cd.lu.solve(a, np.ones(2)))
else:
    time.sleep(600)
print(f"rank {rank}: finished", flush=True)
