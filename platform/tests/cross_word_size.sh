#!/usr/bin/env bash
# Starts the simulated host built for one word size and runs the stand-in's external-host test
# built for the other against it. Usage: cross_word_size.sh SIMHOST [EMULATOR] TESTS
set -euo pipefail
simhost=$1
shift
tests=("$@")
dir=$(mktemp -d)
socket=$dir/simhost.sock
"$simhost" serve --socket "$socket" >"$dir/simhost.log" 2>&1 &
host=$!
trap 'kill $host 2>/dev/null; wait $host 2>/dev/null; rm -rf "$dir"' EXIT
for _ in $(seq 100); do "$simhost" --socket "$socket" ping 2>/dev/null && break; sleep 0.05; done
# A skipped test would pass without having crossed the word sizes.
ORVEX_EXTERNAL_SIMHOST=$socket "${tests[@]}" --gtest_filter='ExternalHost.*' | tee "$dir/test.log"
grep -q '^\[  PASSED  \] 1 test' "$dir/test.log" && ! grep -q SKIPPED "$dir/test.log"
