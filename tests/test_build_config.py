"""How the build finds SuiteSparse, MPI and MUMPS: CMake configure runs
(no compilation), with the system's SuiteSparse headers hidden where a case
needs them absent (a private mount namespace: unshare -m, as root)."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
SYSTEM_HEADERS = "/usr/include/suitesparse"
LIBDIR = "/usr/lib/x86_64-linux-gnu"
PACKAGES = ["CHOLMOD", "KLU", "UMFPACK", "AMD", "CAMD", "COLAMD", "CCOLAMD", "BTF",
            "SuiteSparse_config"]
INSTALL_HINT = (
    "corvane needs SuiteSparse (CHOLMOD, KLU, UMFPACK) with its headers. Install it "
    "(Debian/Ubuntu: apt-get install libsuitesparse-dev libopenblas-dev, conda: conda install "
    "-c conda-forge suitesparse, Homebrew: brew install suite-sparse) or point SUITESPARSE_ROOT "
    "at the prefix that holds its include/ and lib/ (SUITESPARSE_ROOT=/path pip install .).")
needs_root = pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("unshare"),
                                reason="hiding the system's headers needs unshare -m as root")


def configure(tmp_path, *defines, hide_headers=False, env=None):
    """(exit code, stdout + stderr) of configuring the project in tmp_path/build."""
    cmake = [shutil.which("cmake"), "-S", str(ROOT), "-B", str(tmp_path / "build"), "-G", "Ninja",
             f"-DPython_EXECUTABLE={sys.executable}", *defines]
    if hide_headers:
        cmake = ["unshare", "-m", "sh", "-c", f'mount -t tmpfs none {SYSTEM_HEADERS} && exec "$@"',
                 "_", *cmake]
    run = subprocess.run(cmake, capture_output=True, text=True, timeout=300,
                         env={**os.environ, **(env or {})})
    # CMake wraps its messages' lines; the checks read them whole.
    return run.returncode, " ".join((run.stdout + run.stderr).split())


def copied_prefix(tmp_path, pkgconfig=False):
    """A SuiteSparse prefix of its own: the system's headers copied into
    include/, its libraries linked into lib/, and (with pkgconfig) a .pc file
    per package."""
    prefix = tmp_path / "suitesparse"
    shutil.copytree(SYSTEM_HEADERS, prefix / "include")
    (prefix / "lib").mkdir()
    for lib in ["cholmod", "klu", "umfpack", "amd", "camd", "colamd", "ccolamd", "btf",
                "suitesparseconfig"]:
        (prefix / "lib" / f"lib{lib}.so").symlink_to(f"{LIBDIR}/lib{lib}.so")
    if pkgconfig:
        (prefix / "lib" / "pkgconfig").mkdir()
        for name in PACKAGES:
            lib = "suitesparseconfig" if name == "SuiteSparse_config" else name.lower()
            (prefix / "lib" / "pkgconfig" / f"{name}.pc").write_text(
                f"Name: {name}\nDescription: test\nVersion: 5.12.0\n"
                f"Cflags: -I{prefix}/include\nLibs: -L{prefix}/lib -l{lib}\n")
    return prefix


@pytest.mark.parametrize("value, rc, expected", [
    ("AUTO", 0, "corvane.distributed left out: MPI (Debian: openmpi-bin libopenmpi-dev) not found"),
    ("OFF", 0, "Configuring done"),
    ("ON", 1, "CORVANE_DISTRIBUTED=ON, but MPI (Debian: openmpi-bin libopenmpi-dev) not found"),
    ("maybe", 1, "CORVANE_DISTRIBUTED must be AUTO, ON or OFF, not 'maybe'"),
])
def test_the_distributed_back_end_without_mpi(tmp_path, value, rc, expected):
    code, out = configure(tmp_path, f"-DCORVANE_DISTRIBUTED={value}",
                          "-DCMAKE_DISABLE_FIND_PACKAGE_MPI=ON")
    assert code == rc and expected in out, out
    if code == 0:
        assert "corvane_mumps" not in (tmp_path / "build" / "build.ninja").read_text()


def test_the_system_suitesparse_with_mpi_builds_the_plugin(tmp_path):
    code, out = configure(tmp_path)
    assert code == 0 and f"SuiteSparse: headers in {SYSTEM_HEADERS}" in out, out
    assert "corvane_mumps" in (tmp_path / "build" / "build.ninja").read_text()


@needs_root
def test_missing_suitesparse_says_what_to_install(tmp_path):
    code, out = configure(tmp_path, hide_headers=True)
    assert code == 1, out
    assert f"SuiteSparse not found (missing: cholmod.h). {INSTALL_HINT}" in out


@needs_root
@pytest.mark.parametrize("how, pkgconfig, expected", [
    ("SUITESPARSE_ROOT variable", False, "SuiteSparse: headers in {prefix}/include"),
    ("pkg-config files", True, "SuiteSparse: pkg-config ({prefix}/lib)"),
])
def test_suitesparse_outside_the_system_folders(tmp_path, how, pkgconfig, expected):
    prefix = copied_prefix(tmp_path, pkgconfig)
    code, out = configure(tmp_path, hide_headers=True, env={"SUITESPARSE_ROOT": str(prefix)})
    assert code == 0 and expected.format(prefix=prefix) in out, (how, out)
