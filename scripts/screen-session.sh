# Sourced by the screenshot scripts: a scratch folder, a virtual X display and a simulated host
# (started with the arguments given to start_screen_session), all ended when the script exits.
# Sets bin, out (build/screenshots or under ORVEX_BUILD), work, DISPLAY and ORVEX_SIMHOST.
build=${ORVEX_BUILD:-build}
bin=$(cd "$build/bin" && pwd)
out=$(mkdir -p "$build/screenshots" && cd "$build/screenshots" && pwd)
work=$(mktemp -d)
session_pids=()
end_screen_session() {
  for pid in "${session_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap end_screen_session EXIT

start_screen_session() {
  local display=:$((90 + RANDOM % 100))
  Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  session_pids+=($!)
  export ORVEX_SIMHOST=$work/simhost.sock
  "$bin/simhost" serve "$@" >"$work/simhost.log" 2>&1 &
  session_pids+=($!)
  for _ in $(seq 50); do
    "$bin/simhost" ping 2>/dev/null && [ -e "/tmp/.X11-unix/X${display#:}" ] && break
    sleep 0.1
  done
  export DISPLAY=$display QT_QPA_PLATFORM=xcb
}
