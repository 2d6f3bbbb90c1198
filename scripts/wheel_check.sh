#!/usr/bin/env bash
# Builds the wheel (scripts/wheel.sh) and tests it as a user gets it: pip
# installs it with its dependencies into a fresh venv, once at the highest
# versions of the JAX, NumPy and SciPy ranges and once at their lowest (read
# from pyproject.toml), and tests/installed runs in each with the system's
# SuiteSparse, METIS, BLAS, LAPACK and Fortran runtime hidden: in a private
# mount namespace, /dev/null is bound over those files, so a wheel that still
# loads one of them fails. Needs root (unshare -m).
#   bash scripts/wheel_check.sh [--no-build]
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ "${1:-}" == --no-build ]]; then
  shift
else
  bash scripts/wheel.sh
fi
wheel=$(ls dist/corvane-*manylinux*.whl)
pytest_pin=$(grep '^pytest==' requirements.txt)
# The floor of each dependency's range, as an exact version.
mapfile -t lowest < <(.venv/bin/python -c '
import re, tomllib
for dep in tomllib.load(open("pyproject.toml", "rb"))["project"]["dependencies"]:
    print(re.sub(r"\s*>=\s*([^,;]+).*", r"==\1", dep))')

# The real files behind every system library the wheel must bring itself.
mapfile -t hidden < <(ldconfig -p |
  grep -E 'lib(cholmod|klu|umfpack|amd|camd|colamd|ccolamd|btf|suitesparseconfig|metis|openblas|blas|cblas|lapack|gfortran|quadmath|gomp)[.-]' |
  awk '{print $NF}' | xargs -r readlink -f | sort -u)

# A fresh venv with the wheel and its dependencies (the rest of its arguments
# pin them). Mostly unpacking, so both venvs install at once.
install() {
  local name=$1
  shift
  local venv=$PWD/build/wheel/venv-$name
  rm -rf "$venv"
  .venv/bin/python -m venv "$venv"
  local start=$SECONDS
  "$venv/bin/python" -m pip install -q --disable-pip-version-check "$wheel" "$pytest_pin" "$@" \
    > "$venv.log" 2>&1 || { cat "$venv.log" >&2; return 1; }
  echo "wheel check ($name): pip install took $((SECONDS - start)) s;" \
    "$("$venv/bin/python" -m pip list --disable-pip-version-check 2>/dev/null |
       awk '$1 ~ /^(jax|jaxlib|numpy|scipy)$/ {printf "%s %s  ", $1, $2}')"
}

check() {
  local venv=$PWD/build/wheel/venv-$1
  CORVANE_WHEEL="$wheel" unshare -m bash -c '
    set -euo pipefail
    venv=$1
    shift
    for f in "$@"; do mount --bind /dev/null "$f"; done
    # The hiding itself must hold, or the test proves nothing.
    if "$venv/bin/python" -c "import ctypes; ctypes.CDLL(\"libcholmod.so.3\")" 2>/dev/null; then
      echo "wheel check: the system CHOLMOD is still loadable" >&2
      exit 1
    fi
    cd tests/installed
    exec "$venv/bin/python" -m pytest -q -p no:cacheprovider .
  ' _ "$venv" "${hidden[@]}"
}

install highest &
highest=$!
install lowest "${lowest[@]}" &
lowest_pid=$!
wait "$highest"
wait "$lowest_pid"
check highest
check lowest
