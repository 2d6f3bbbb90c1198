#!/usr/bin/env bash
# Sets up corvane, then runs every test: the C++ tests through CTest (plain and
# under sanitizers), the wheel's (scripts/wheel_check.sh), then the Python
# tests through pytest (its summary line closes the output).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

export PATH="$PWD/.venv/bin:$PATH"
cmake -S . -B build/cpp -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_BUILD_TESTS=ON \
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

# pytest exits non-zero (5) when it collects nothing, so an empty run fails.
exec python -m pytest tests
