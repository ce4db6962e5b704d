#!/usr/bin/env bash
# scripts/run.sh without a display: it says so at once and installs, builds and starts nothing.
set -uo pipefail
script="$(cd "$(dirname "$0")/.." && pwd)/run.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
# Every program the script would set up, build or serve with leaves a trace and fails.
for program in apt-get sudo dpkg dpkg-query cmake ninja; do
  printf '#!/bin/sh\necho %s >>"%s/called"\nexit 1\n' "$program" "$work" >"$work/bin/$program"
  chmod +x "$work/bin/$program"
done
env -u DISPLAY -u WAYLAND_DISPLAY PATH="$work/bin:$PATH" ORVEX_SIMHOST="$work/simhost.sock" \
  bash "$script" >"$work/out" 2>"$work/err"
status=$?
fail() { echo "FAIL: $*"; echo "--- stderr:"; cat "$work/err"; exit 1; }
[ "$status" -eq 1 ] || fail "exit status $status, expected 1"
grep -q "boardtool needs a display" "$work/err" || fail "no word of the missing display"
grep -q "xvfb-run" "$work/err" || fail "no word of xvfb-run"
[ ! -e "$work/called" ] || fail "ran $(tr '\n' ' ' <"$work/called")before the check"
[ ! -e "$work/simhost.sock" ] || fail "started a simulated host"
echo "run.sh without a display stops at once"
