"""Fails unless mpi4py and Debian's MUMPS use one and the same MPI library.

Two MPI libraries in one process (a wheel of mpi4py bringing MPICH, say, and
MUMPS linking OpenMPI) start, then hang or crash in the first collective. The
check loads both into this process, as corvane.distributed does, and asks
that exactly one libmpi be mapped."""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys


def mapped_libmpi() -> set[str]:
    with open("/proc/self/maps") as maps:
        paths = {line.split()[-1] for line in maps if "/libmpi.so" in line}
    return {os.path.realpath(p) for p in paths}


def main() -> None:
    from mpi4py import MPI

    by_mpi4py = mapped_libmpi()
    mumps = ctypes.util.find_library("dmumps")
    if mumps is None:
        sys.exit("check_mpi: Debian's MUMPS (libdmumps, package libmumps-dev) is not installed")
    ctypes.CDLL(mumps)
    both = mapped_libmpi()
    if len(by_mpi4py) != 1 or both != by_mpi4py:
        sys.exit("check_mpi: mpi4py runs on " + (", ".join(sorted(by_mpi4py)) or "no libmpi") +
                 " but MUMPS brings " + (", ".join(sorted(both - by_mpi4py)) or "none") +
                 "; rebuild mpi4py from source with MPICC=mpicc "
                 "(pip install --no-binary mpi4py --force-reinstall -r requirements-mpi.txt)")
    if "Open MPI" not in MPI.Get_library_version():
        sys.exit("check_mpi: mpi4py reports " + MPI.Get_library_version().splitlines()[0] +
                 ", not Debian's OpenMPI")


if __name__ == "__main__":
    main()
