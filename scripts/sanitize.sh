#!/usr/bin/env bash
# Builds the core and the C++ tests under sanitizers and runs them:
#   bash scripts/sanitize.sh            AddressSanitizer + UndefinedBehaviorSanitizer, then ThreadSanitizer
#   bash scripts/sanitize.sh address    only the first
#   bash scripts/sanitize.sh thread     only the second
# --no-setup skips the set-up step (for callers that have just run it).
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ "${1:-}" == --no-setup ]]; then
  shift
else
  bash scripts/setup.sh
fi
export PATH="$PWD/.venv/bin:$PATH"

run() {
  local name=$1 flags=$2
  cmake -S . -B "build/$name" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_BUILD_TESTS=ON \
    -DCORVANE_SANITIZE="$flags" -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
  cmake --build "build/$name"
  # OpenBLAS's own thread pool is not instrumented; one BLAS thread keeps the
  # reports about our code. allocator_may_return_null lets malloc fail as the
  # C library's does (null, which the solver libraries check) instead of
  # ending the process; a failed operator new still ends it under either
  # sanitizer (they never throw std::bad_alloc), so tests of that path skip
  # themselves there. UBSan aborts so that a death callback can report.
  OPENBLAS_NUM_THREADS=1 \
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1 \
  UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1 \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:allocator_may_return_null=1 \
    ctest --test-dir "build/$name" --output-on-failure --no-tests=error
}

case "${1:-all}" in
  address) run asan address,undefined ;;
  thread) run tsan thread ;;
  all) run asan address,undefined; run tsan thread ;;
  *) echo "usage: $0 [address|thread]" >&2; exit 2 ;;
esac
