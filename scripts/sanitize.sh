#!/usr/bin/env bash
# Builds the core library's and the device service's tests natively under ThreadSanitizer and under
# AddressSanitizer with UndefinedBehaviorSanitizer, each in its own build folder, and runs them
# (the service's tests start the service program of the same build). Not part of CI (it would add
# two full builds). Usage: scripts/sanitize.sh [thread|address,undefined]...
set -euo pipefail
cd "$(dirname "$0")/.."

tests=(orvex_core_unit_test orvex_exports_test orvex_api_test orvex_counters_test
       fwloadsvc_unit_tests fwloadsvc_library_tests fwloadsvc_service_tests)
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(thread address,undefined)

# GCC 12's std::timed_mutex locks through pthread_mutex_clocklock, which its ThreadSanitizer does
# not intercept, so every unlock of one (the platform stand-in's connections) reads as "unlock of an
# unlocked mutex". Races are still reported.
suppressions=$(mktemp)
trap 'rm -f "$suppressions"' EXIT
echo "mutex:std::timed_mutex::unlock" >"$suppressions"
chmod a+r "$suppressions"  # also read by the service's verbs that a test runs as another user

for kind in "${kinds[@]}"; do
  dir="build/sanitize-${kind//,/-}"
  echo "=== $kind ($dir)"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEX_SANITIZE="$kind" >/dev/null
  cmake --build "$dir" --target "${tests[@]}" fwloadsvc
  # Any report fails the run.
  for test in "${tests[@]}"; do
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$suppressions" \
    ASAN_OPTIONS="halt_on_error=1" \
    UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" \
      "$dir/bin/$test" --gtest_brief=1
  done
done
