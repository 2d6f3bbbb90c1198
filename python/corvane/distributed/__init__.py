"""corvane.distributed: one sparse matrix spread over the processes of an MPI
communicator, factored by MUMPS.

The program runs SPMD (under ``mpirun``/``srun``): every process runs the same
code and calls the same corvane.distributed functions in the same order, each
with its own share of the matrix's entries (COO triplets in global indices;
duplicates, within or across processes, are summed) and the whole right-hand
side; results come back whole on every process. Every call is collective: a
failure on any process (an index out of range, a singular matrix, MUMPS out of
memory), or processes making different calls, raises the same error on every
process; a process that never makes a call the others make ends the job after
``set_timeout``'s seconds. Run under ``mpirun ... python -m mpi4py prog.py``,
which aborts the job when a process raises.

- :mod:`corvane.distributed.cholesky` — SPD matrices: ``solve``, ``logdet``, ``factor``.
- :mod:`corvane.distributed.lu` — general square matrices: ``solve``,
  ``logabsdet``, ``slogdet``, ``factor``.
- ``analysis_count``, ``factorization_count`` (this process's), ``clear_cache``
  (collective), ``set_memory_limit`` (MUMPS's working memory on this process),
  ``set_timeout`` (how long a process waits for the others to make a call),
  ``set_ordering`` (the fill-reducing ordering of new analyses) and
  ``factor_stats`` (MUMPS's figures of the last factorization).

Importing this module initialises MPI (through mpi4py, at MPI_THREAD_MULTIPLE)
and loads the MUMPS back end; ``import corvane`` alone does neither.
"""

from __future__ import annotations

import ctypes

from corvane.distributed import _core
from corvane.distributed import cholesky, lu
from corvane.distributed._api import DistributedFactor
from corvane.distributed._core import MPI


def analysis_count() -> int:
    """MUMPS analyses this process has taken part in."""
    return int(_core.plugin.corvane_mumps_analysis_count())


def factorization_count() -> int:
    """MUMPS numeric factorizations this process has taken part in."""
    return int(_core.plugin.corvane_mumps_factorization_count())


def clear_cache(comm=None) -> None:
    """Drops the cached analyses and factors and every kept factor of ``comm``
    (collective: every process of the communicator calls it). Factors kept
    before it are refused afterwards, never answered by a later factor."""
    _core.settle()
    text = ctypes.create_string_buffer(4096)
    if _core.plugin.corvane_mumps_clear(_core.comm_handle(comm, "distributed.clear_cache"),
                                        text, len(text)):
        raise RuntimeError(text.value.decode(errors="replace"))


def set_timeout(seconds: float | None) -> None:
    """How long, in seconds, a process waits at the start of a distributed
    call for the other processes of its communicator to make the same call
    (default 1800). When it passes, the process prints which call it waited in
    and which ranks never arrived to stderr and aborts the whole job
    (MPI_Abort) rather than wait for ever. ``None`` waits for ever. Set on
    each process (every process of a job should set the same)."""
    if seconds is None:
        value = 0.0
    elif isinstance(seconds, (int, float)) and not isinstance(seconds, bool) and \
            0 < seconds < float("inf"):
        value = float(seconds)
    else:
        raise ValueError(f"corvane.distributed.set_timeout: seconds must be a positive number "
                         f"or None, got {seconds!r}")
    _core.plugin.corvane_mumps_set_timeout(ctypes.c_double(value))


def set_memory_limit(mb: int) -> None:
    """Caps the working memory MUMPS may use on this process, in MB, for
    patterns analysed from now on (MUMPS's ICNTL(23); 0 lifts the cap). A
    factorization that needs more fails on every process with "MUMPS ran out
    of memory". Clear the cache for patterns already analysed."""
    if isinstance(mb, bool) or not isinstance(mb, int) or not 0 <= mb < 2**31:
        raise ValueError(f"corvane.distributed.set_memory_limit: mb must be an int in "
                         f"[0, 2**31), got {mb!r}")
    _core.settle()
    _core.plugin.corvane_mumps_set_memory_limit(ctypes.c_int(mb))


# MUMPS's orderings by name: ICNTL(7)'s values, and the parallel ones as
# _PARALLEL + ICNTL(29)'s.
_PARALLEL = 100
ORDERINGS = {"auto": 7, "amd": 0, "amf": 2, "scotch": 3, "pord": 4, "metis": 5, "qamd": 6,
             "ptscotch": _PARALLEL + 1, "parmetis": _PARALLEL + 2}


def set_ordering(name: str) -> None:
    """The fill-reducing ordering of patterns analysed from now on; every
    process of a communicator must set the same (a call refuses to analyse
    otherwise). ``"auto"`` (the default) lets MUMPS choose; ``"amd"``,
    ``"amf"``, ``"qamd"``, ``"pord"``, ``"metis"``, ``"scotch"`` run on one
    process (the pattern is gathered there; MUMPS takes another when its build
    lacks the one asked for: ``factor_stats()["ordering"]`` says which ran);
    ``"ptscotch"`` and ``"parmetis"`` run over all processes and fail on every
    process when MUMPS was built without them. Clear the cache for patterns
    already analysed."""
    if name not in ORDERINGS:
        raise ValueError(f"corvane.distributed.set_ordering: name must be one of "
                         f"{', '.join(map(repr, ORDERINGS))}, got {name!r}")
    _core.settle()
    _core.plugin.corvane_mumps_set_ordering(ctypes.c_int(ORDERINGS[name]))


def factor_stats() -> dict:
    """MUMPS's figures of this process's last factorization, the last phases'
    wall times (seconds), and the ordering of the last analysis."""
    out = (ctypes.c_double * 8)()
    _core.plugin.corvane_mumps_stats(out)
    keys = ("factor_entries", "factor_mb", "total_factor_entries", "analysis_seconds",
            "factor_seconds", "solve_seconds")
    stats = dict(zip(keys, list(out)))
    sequential = {v: k for k, v in ORDERINGS.items() if v < _PARALLEL}
    stats["ordering"] = "parallel" if out[7] else sequential.get(int(out[6]), str(int(out[6])))
    return stats


__all__ = ["DistributedFactor", "MPI", "analysis_count", "cholesky", "clear_cache",
           "factor_stats", "factorization_count", "lu", "set_memory_limit", "set_ordering",
           "set_timeout"]
