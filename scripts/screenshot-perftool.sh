#!/usr/bin/env bash
# Screenshot of the performance monitor on a virtual X display: a simulated host with the default
# board, and the main window running a test with the default form (the example design, random
# data, both directions) after its warm-up, plot drawn; then its About box.
# Writes build/screenshots/perftool-main.png and perftool-about.png (the windows, grabbed on the
# display; their sizes are printed) and perftool-screen.png (the whole display, taken by ImageMagick).
# Needs a native build with the perftool folder (build/ or the folder in ORVEX_BUILD).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/screen-session.sh
start_screen_session
rm -f "$out"/perftool-*.png
# Beside a copy of the example design, as in bin/, so that the default form's "./orvex_exdes_top.bin"
# is found and a verification dump would land in the scratch folder.
cp "$bin/orvex_exdes_top.bin" "$work/"
(cd "$work" && "$bin/perftool_screenshot" "$out") | sed -n '/^Serial\|B\/s\|B, \|png: /p' &
shot=$!
for _ in $(seq 100); do [ -e "$out/perftool-about.png" ] && break; sleep 0.1; done
import -window root "$out/perftool-screen.png"
wait "$shot"
echo "screenshots in $out:"
ls -1 "$out"/perftool-*.png
