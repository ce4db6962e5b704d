#!/usr/bin/env bash
# Builds the core library's tests natively under ThreadSanitizer and under AddressSanitizer with
# UndefinedBehaviorSanitizer, each in its own build folder, and runs them. Not part of CI (it
# would add two full builds). Usage: scripts/sanitize.sh [thread|address,undefined]...
set -euo pipefail
cd "$(dirname "$0")/.."

targets=(orvex_core_unit_test orvex_exports_test orvex_api_test orvex_counters_test)
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(thread address,undefined)

# GCC 12's std::timed_mutex locks through pthread_mutex_clocklock, which its ThreadSanitizer does
# not intercept, so every unlock of one (the platform stand-in's connections) reads as "unlock of an
# unlocked mutex". Races are still reported.
suppressions=$(mktemp)
trap 'rm -f "$suppressions"' EXIT
echo "mutex:std::timed_mutex::unlock" >"$suppressions"

for kind in "${kinds[@]}"; do
  dir="build/sanitize-${kind//,/-}"
  echo "=== $kind ($dir)"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEX_SANITIZE="$kind" >/dev/null
  cmake --build "$dir" --target "${targets[@]}"
  # Any report fails the run.
  for test in "${targets[@]}"; do
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$suppressions" \
    ASAN_OPTIONS="halt_on_error=1" \
    UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" \
      "$dir/bin/$test" --gtest_brief=1
  done
done
