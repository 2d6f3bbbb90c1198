#!/usr/bin/env bash
# Sets up corvane, then runs every test: the C++ tests through CTest (plain and
# under sanitizers), the wheel's (scripts/wheel_check.sh), then the Python
# tests through pytest (its summary line closes the output).
set -euo pipefail
cd "$(dirname "$0")/.."
# One compiler cache for the run, inside build/ (so a fresh clone starts with
# an empty one and no run depends on an earlier one): the module that setup
# installs, the C++ tests' build and the wheel's build compile the same core
# with the same flags, so only the first of them compiles it.
# The cache tells compilers apart by name, and scikit-build-core names
# Python's (g++) where plain CMake would take c++: one name for every build.
export CCACHE_DIR="$PWD/build/ccache" CMAKE_CXX_COMPILER_LAUNCHER=ccache CXX="${CXX:-g++}"
bash scripts/setup.sh

export PATH="$PWD/.venv/bin:$PATH"
# Release, as the module is built: the tests check the code users run, and
# the core's objects come from the cache.
cmake -S . -B build/cpp -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=ON \
  -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
cmake --build build/cpp
ctest --test-dir build/cpp --output-on-failure --no-tests=error

# The same C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer and
# under ThreadSanitizer (the multi-thread cache stress among them).
bash scripts/sanitize.sh --no-setup

# The wheel as a user installs it: built without MPI, repaired with its
# libraries, installed by pip into fresh venvs at both ends of the JAX range
# and run with the system's SuiteSparse and BLAS hidden.
bash scripts/wheel_check.sh

# Two workers, one a core: the tests spend most of their time in one Python
# thread each. pytest exits non-zero (5) when it collects nothing, so an empty
# run fails; the summary line still closes the output.
exec python -m pytest -n 2 tests
