#!/usr/bin/env bash
# Builds the call-frame fuzzer under AddressSanitizer + UndefinedBehaviorSanitizer
# (build/asan, as scripts/sanitize.sh does) and runs it, starting from the
# saved frames of tests/cpp/fuzz_corpus/ and saving there every frame with a
# new kind of outcome, every frame that breaks a rule (fault-*.txt) and the
# frame of a crash or hang (crash-seed<seed>.txt).
#   bash scripts/fuzz.sh [seconds] [seed]    default 300 seconds, seed from the clock
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-300}
seed=${2:-$(date +%s)}
[[ -x .venv/bin/python ]] || bash scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_BUILD_TESTS=ON \
  -DCORVANE_SANITIZE=address,undefined -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
cmake --build build/asan --target corvane_fuzz -j2

echo "fuzz: seed $seed for $seconds s"
# The same sanitizer settings as scripts/sanitize.sh.
OPENBLAS_NUM_THREADS=1 \
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1 \
UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1 \
  build/asan/tests/cpp/corvane_fuzz --seconds "$seconds" --seed "$seed" \
    --corpus tests/cpp/fuzz_corpus --save
