#!/usr/bin/env bash
# Screenshots of the board manager on a virtual X display: a simulated host with two boards, the
# device selector listing them and the main window with the first one open.
# Writes build/screenshots/boardtool-selector.png and boardtool-main.png (the windows, grabbed on
# the display) and boardtool-screen.png (the whole display, taken by ImageMagick).
# Needs a native build with the boardtool folder (build/ or the folder in ORVEX_BUILD).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ORVEX_BUILD:-build}
bin=$build/bin
out=$build/screenshots
mkdir -p "$out"
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
export ORVEX_SIMHOST=$work/simhost.sock
"$bin/simhost" serve --board "serial=OX7E41A0000001,userid=bench 1" --board "serial=OX7E41A0000002" \
  >"$work/simhost.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do
  "$bin/simhost" ping 2>/dev/null && [ -e "/tmp/.X11-unix/X${display#:}" ] && break
  sleep 0.1
done

export DISPLAY=$display QT_QPA_PLATFORM=xcb
rm -f "$out"/boardtool-*.png
"$bin/boardtool_screenshots" "$out" &
shot=$!
# The whole display, once the main window has been grabbed (the program stays a moment).
for _ in $(seq 100); do [ -e "$out/boardtool-main.png" ] && break; sleep 0.1; done
import -window root "$out/boardtool-screen.png"
wait "$shot"
echo "screenshots in $out:"
ls -1 "$out"
