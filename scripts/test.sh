#!/usr/bin/env bash
# Sets everything up, then builds and runs the whole test suite: release, AddressSanitizer +
# UndefinedBehaviorSanitizer, ThreadSanitizer and clang (warnings as errors), each libFuzzer target
# for 30 s, then the Windows build under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

echo "=== formatting ==="
scripts/check-format.sh

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

jobs=$(nproc)
for preset in release asan tsan clang; do
  echo "=== ${preset} ==="
  cmake --preset "${preset}" -DBRINDLE_WERROR=ON
  cmake --build --preset "${preset}" -j "${jobs}"
  ctest --preset "${preset}" -j "${jobs}" --timeout 300
done

echo "=== fuzz (30 s per target) ==="
scripts/fuzz.sh all 30

if [ -x scripts/test-wine.sh ]; then
  echo "=== mingw-release under Wine ==="
  scripts/test-wine.sh
fi
echo "All tests passed."
