#!/usr/bin/env bash
# Builds corvane's binary wheel for users without SuiteSparse: the module
# built against this machine's SuiteSparse and OpenBLAS, then repaired by
# auditwheel, which copies SuiteSparse, METIS, OpenBLAS and the Fortran and
# OpenMP runtimes into the wheel under hashed names (so they never clash
# with a user's own OpenBLAS or SciPy's) and tags it with the oldest glibc
# those binaries allow. The distributed back end is left out: its MPI must be
# the cluster's own, which only a source build can match.
#   bash scripts/wheel.sh     ->  dist/corvane-<version>-cp311-cp311-manylinux_<glibc>_x86_64.whl
set -euo pipefail
cd "$(dirname "$0")/.."
[[ -x .venv/bin/python ]] || bash scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"
# Two cores are shared: never build wider than that.
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}"

raw=build/wheel/raw
rm -rf "$raw" && mkdir -p "$raw" dist
# Its own build folder, so that the development build (with the distributed
# back end) stays as it is; no build isolation: the pinned jaxlib's XLA FFI
# headers, nanobind and scikit-build-core of .venv build it.
python -m pip wheel -q --disable-pip-version-check --no-build-isolation --no-deps -w "$raw" \
  -C build-dir=build/wheel/cmake -C cmake.define.CORVANE_DISTRIBUTED=OFF . \
  2>&1 | grep -v "WARNING: Location" || true
built=("$raw"/corvane-*-linux_x86_64.whl)
[[ -f "${built[0]}" ]] || { echo "wheel: the build made no wheel" >&2; exit 1; }

rm -f dist/corvane-*.whl
if ! auditwheel repair --strip -w dist "${built[0]}" >build/wheel/repair.log 2>&1; then
  cat build/wheel/repair.log >&2
  exit 1
fi
wheel=(dist/corvane-*manylinux*.whl)
auditwheel show "${wheel[0]}"
echo "wheel: ${wheel[0]} ($(du -h "${wheel[0]}" | cut -f1))"
