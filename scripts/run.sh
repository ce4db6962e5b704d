#!/usr/bin/env bash
# Sets everything up, builds, starts a simulated host with the default board when none is running,
# lists the boards attached to it and starts the board manager.
set -euo pipefail
cd "$(dirname "$0")/.."
# Before anything is installed, built or started: without a display all of it would be in vain.
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "boardtool needs a display: run this from a desktop session, or under a virtual one:" \
       "xvfb-run bash scripts/run.sh (bash scripts/setup.sh installs xvfb-run)" >&2
  exit 1
fi
bash scripts/setup.sh
cmake -S . -B build -G Ninja
cmake --build build
bin=build/bin
if ! "$bin/simhost" ping 2>/dev/null; then
  nohup "$bin/simhost" serve >build/simhost.log 2>&1 &
  for _ in $(seq 50); do "$bin/simhost" ping 2>/dev/null && break; sleep 0.1; done
  echo "simulated host started (log: build/simhost.log; stop it with: $bin/simhost stop)"
fi
"$bin/simhost" list
"$bin/boardtool"
