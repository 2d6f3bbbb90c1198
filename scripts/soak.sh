#!/usr/bin/env bash
# Long soaks of every handler under concurrent cache clearing and resizing:
#   bash scripts/soak.sh [seconds] [stage...]
# Stages (all three by default, in this order), each running `seconds`
# (default 60):
#   tsan   the C++ soak (8 threads) under ThreadSanitizer (build/tsan)
#   leaks  the same under AddressSanitizer with LeakSanitizer (build/asan)
#   jax    the soak through jax.jit from 8 Python threads (tests/test_soak.py)
# --no-setup (first) skips the set-up step.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ "${1:-}" == --no-setup ]]; then
  shift
else
  bash scripts/setup.sh
fi
seconds=${1:-60}
shift || true
stages=("$@")
((${#stages[@]})) || stages=(tsan leaks jax)
export PATH="$PWD/.venv/bin:$PATH"

build() {
  local name=$1 flags=$2
  cmake -S . -B "build/$name" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_BUILD_TESTS=ON \
    -DCORVANE_SANITIZE="$flags" -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
  # Two jobs: the machine's cores are shared.
  cmake --build "build/$name" -j2 --target corvane_soak_test
}

for stage in "${stages[@]}"; do
  echo "== soak: $stage, $seconds s"
  case "$stage" in
    tsan)
      build tsan thread
      # OpenBLAS's own threads are not instrumented; one keeps the reports ours.
      OPENBLAS_NUM_THREADS=1 TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
        CORVANE_SOAK_SECONDS="$seconds" build/tsan/tests/cpp/corvane_soak_test
      ;;
    leaks)
      build asan address,undefined
      OPENBLAS_NUM_THREADS=1 ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
        UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        CORVANE_SOAK_SECONDS="$seconds" build/asan/tests/cpp/corvane_soak_test
      ;;
    jax)
      python tests/test_soak.py --seconds "$seconds"
      ;;
    *)
      echo "usage: $0 [--no-setup] [seconds] [tsan|leaks|jax ...]" >&2
      exit 2
      ;;
  esac
done
