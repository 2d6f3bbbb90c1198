#!/usr/bin/env bash
# Sets up corvane, installs the bench-only packages, builds the C++ bench
# programs into build/bench and runs the benchmark suite (bench/run_suite.py;
# arguments are passed on, e.g. --quick for a short smoke run).
set -euo pipefail
cd "$(dirname "$0")/.."
# Two cores are shared: never build wider than that.
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}"
bash scripts/setup.sh

# One at a time, so a package that cannot be had (scikit-sparse builds from
# source) leaves only its own column empty.
log=build/bench/pip.log
mkdir -p build/bench
: > "$log"
grep -v '^\s*#' bench/requirements.txt | grep -v '^\s*$' | while read -r req; do
  if ! .venv/bin/python -m pip install -q --disable-pip-version-check "$req" >>"$log" 2>&1; then
    echo "bench: could not install $req (see $log); the suite runs without it"
  fi
done

export PATH="$PWD/.venv/bin:$PATH"
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_BENCH=ON \
  -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
cmake --build build/bench --target chol_direct_bench klu_direct_bench umf_direct_bench >/dev/null

exec .venv/bin/python bench/run_suite.py "$@"
