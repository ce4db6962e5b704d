#!/usr/bin/env bash
# Screenshot of the performance monitor on a virtual X display: a simulated host with the default
# board, and the main window running a test with the default form (the example design, random
# data, both directions) after its warm-up, plot drawn; then its About box.
# Writes build/screenshots/perftool-main.png and perftool-about.png (the windows, grabbed on the
# display; their sizes are printed) and perftool-screen.png (the whole display, taken by ImageMagick).
# Needs a native build with the perftool folder (build/ or the folder in ORVEX_BUILD).
#
# Options, to see the plot at a chosen speed:
#   --block N            area and block size of the test (for example 0x100000: larger, faster)
#   --link-rate N        the simulated board's link, bytes per second (the run is somewhat slower)
#   --later-link-rate N  the link from 1 s after the start on: the grab shows only this speed, on the
#                        grid that the earlier one chose
set -euo pipefail
cd "$(dirname "$0")/.."
block=() serve=() later=
while [ $# -gt 0 ]; do
  case $1 in
    --block) block=("$2") ;;
    --link-rate) serve=(--link-rate "$2") ;;
    --later-link-rate) later=$2 ;;
    *) echo "usage: $0 [--block N] [--link-rate N] [--later-link-rate N]" >&2; exit 2 ;;
  esac
  shift 2
done
source scripts/screen-session.sh
start_screen_session "${serve[@]}"
rm -f "$out"/perftool-*.png
# Beside a copy of the example design, as in bin/, so that the default form's "./orvex_exdes_top.bin"
# is found and a verification dump would land in the scratch folder.
cp "$bin/orvex_exdes_top.bin" "$work/"
(cd "$work" && "$bin/perftool_screenshot" "$out" "${block[@]}") | sed -n '/^Serial\|B\/s\|B, \|png: /p' &
shot=$!
if [ -n "$later" ]; then
  sleep 1
  "$bin/simhost" set "link-rate=$later" >/dev/null
fi
for _ in $(seq 100); do [ -e "$out/perftool-about.png" ] && break; sleep 0.1; done
import -window root "$out/perftool-screen.png"
wait "$shot"
echo "screenshots in $out:"
ls -1 "$out"/perftool-*.png
