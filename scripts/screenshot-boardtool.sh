#!/usr/bin/env bash
# Screenshots of the board manager on a virtual X display: a simulated host with two boards, the
# device selector listing them, the main window with the first one open, the About box and the
# design converter. Writes build/screenshots/boardtool-selector.png, boardtool-main.png,
# boardtool-about.png and boardtool-converter.png (the windows, grabbed on the display; their
# sizes are printed) and boardtool-screen.png (the whole display, taken by ImageMagick).
# Needs a native build with the boardtool folder (build/ or the folder in ORVEX_BUILD).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/screen-session.sh
start_screen_session --board "serial=OX7E41A0000001,userid=bench 1" --board "serial=OX7E41A0000002"
rm -f "$out"/boardtool-*.png
"$bin/boardtool_screenshots" "$out" &
shot=$!
# The whole display, once the last dialog has been grabbed (the program stays a moment).
for _ in $(seq 100); do [ -e "$out/boardtool-converter.png" ] && break; sleep 0.1; done
import -window root "$out/boardtool-screen.png"
wait "$shot"
echo "screenshots in $out:"
ls -1 "$out"
