#!/usr/bin/env bash
# Installs what corvane needs on a fresh Debian 12 machine and builds it into
# .venv. Idempotent: a second run only rebuilds what changed.
set -euo pipefail
cd "$(dirname "$0")/.."

# libmumps-dev, openmpi-bin and libopenmpi-dev: the distributed back end
# (corvane.distributed), MUMPS built with OpenMPI and ScaLAPACK.
# ccache: scripts/test.sh compiles the same sources for several builds.
apt_packages=(libsuitesparse-dev libopenblas-dev libgtest-dev libmumps-dev openmpi-bin libopenmpi-dev ccache)
missing=()
for pkg in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "setup: installing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [[ ! -x .venv/bin/python ]]; then
  python3 -m venv .venv
fi
.venv/bin/python -m pip install -q --disable-pip-version-check -r requirements.txt
# mpi4py compiled against the OpenMPI that MUMPS links (mpicc), never a wheel:
# two MPI libraries in one process is the classic failure of MPI programs.
MPICC=mpicc .venv/bin/python -m pip install -q --disable-pip-version-check \
  --no-binary mpi4py -r requirements-mpi.txt
.venv/bin/python scripts/check_mpi.py
# No build isolation: the build uses the pinned jax (for its XLA FFI headers),
# nanobind and scikit-build-core installed above, and keeps build/ incremental.
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps .
