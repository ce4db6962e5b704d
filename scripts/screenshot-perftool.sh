#!/usr/bin/env bash
# Screenshot of the performance monitor on a virtual X display: a simulated host with the default
# board, and the main window running a test with the default form (the example design, random
# data, both directions) after its warm-up, plot drawn.
# Writes build/screenshots/perftool-main.png (the window, grabbed on the display) and
# perftool-screen.png (the whole display, taken by ImageMagick).
# Needs a native build with the perftool folder (build/ or the folder in ORVEX_BUILD).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ORVEX_BUILD:-build}
bin=$(cd "$build/bin" && pwd)
out=$(mkdir -p "$build/screenshots" && cd "$build/screenshots" && pwd)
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
"$bin/simhost" serve >"$work/simhost.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do
  "$bin/simhost" ping 2>/dev/null && [ -e "/tmp/.X11-unix/X${display#:}" ] && break
  sleep 0.1
done

export DISPLAY=$display QT_QPA_PLATFORM=xcb
rm -f "$out"/perftool-*.png
# Beside a copy of the example design, as in bin/, so that the default form's "./orvex_exdes_top.bin"
# is found and a verification dump would land in the scratch folder.
cp "$bin/orvex_exdes_top.bin" "$work/"
(cd "$work" && "$bin/perftool_screenshot" "$out") | sed -n '/^Serial\|B\/s\|B, /p' &
shot=$!
for _ in $(seq 100); do [ -e "$out/perftool-main.png" ] && break; sleep 0.1; done
import -window root "$out/perftool-screen.png"
wait "$shot"
echo "screenshots in $out:"
ls -1 "$out"/perftool-*.png
