"""What a bug report needs: the versions corvane runs with, its BLAS and
whether its distributed back end is there (``corvane.show_config()``,
``python -m corvane``)."""

from __future__ import annotations

import importlib.util
import os
import platform
import sys
from importlib import metadata

import corvane_cpp

# How to get the distributed back end, which no wheel carries: MPI must be the
# cluster's own, so the plugin is built from source against it.
DISTRIBUTED_HOWTO = (
    "build corvane from source where MPI and MUMPS are installed (Debian: apt-get install "
    "openmpi-bin libopenmpi-dev libmumps-dev; then `pip install .` in corvane's source tree, "
    "with -C cmake.define.CORVANE_DISTRIBUTED=ON to fail when either is missing), and mpi4py "
    "built against the same MPI (MPICC=mpicc pip install --no-binary mpi4py mpi4py)")


def mumps_plugin_path() -> str:
    """Where the distributed back end (the MUMPS plugin) is loaded from."""
    return os.environ.get("CORVANE_MUMPS_PLUGIN") or os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "libcorvane_mumps.so")


def distributed_status() -> str:
    """Whether corvane.distributed can be imported, and if not, why (without
    importing it: that initialises MPI)."""
    plugin = mumps_plugin_path()
    if not os.path.exists(plugin):
        return f"not built (no {plugin})"
    if importlib.util.find_spec("mpi4py") is None:
        return f"plugin at {plugin}, but mpi4py is not installed"
    return f"available ({plugin})"


def _version(dist: str) -> str:
    try:
        return metadata.version(dist)
    except metadata.PackageNotFoundError:
        return "not installed"


def config() -> dict[str, str]:
    """The lines of ``show_config``, as a dict."""
    import corvane

    blas = corvane_cpp.extended.blas_info()
    return {
        "corvane": f"{corvane.__version__} ({os.path.dirname(os.path.abspath(corvane.__file__))})",
        "python": f"{platform.python_version()} ({sys.executable})",
        "platform": f"{platform.platform()}",
        "jax": _version("jax"),
        "jaxlib": _version("jaxlib"),
        "numpy": _version("numpy"),
        "scipy": _version("scipy"),
        "SuiteSparse": corvane_cpp.extended.suitesparse_version(),
        "BLAS": (f"{blas['config']} ({blas['library']})" if blas["config"] is not None
                 else "not OpenBLAS (its thread count is not controlled)"),
        "BLAS threads": "unknown" if blas["threads"] is None else str(blas["threads"]),
        "distributed": distributed_status(),
    }


def show_config(file=None) -> None:
    """Prints the versions of corvane, Python, JAX, NumPy, SciPy and
    SuiteSparse, the BLAS with its current thread count, and whether the
    distributed back end is available: what a bug report needs."""
    info = config()
    width = max(map(len, info))
    for key, value in info.items():
        print(f"{key + ':':<{width + 1}} {value}", file=file or sys.stdout)
