#!/usr/bin/env bash
# Runs a command (usually ctest) inside a Wine session for the cross-compiled tests: a Wine
# prefix made once and reused, one wineserver kept up for the whole run (so each test program
# starts quickly), and an Xvfb display for windows and the notification icon.
#   HALVENOR_WINEPREFIX  the Wine prefix (default: ~/.cache/halvenor/wineprefix)
set -euo pipefail
cd "$(dirname "$0")/.."

export WINEPREFIX="${HALVENOR_WINEPREFIX:-$HOME/.cache/halvenor/wineprefix}"
export HALVENOR_WINEPREFIX="$WINEPREFIX"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

display_number=$((90 + RANDOM % 400))
while [ -e "/tmp/.X${display_number}-lock" ]; do
  display_number=$((display_number + 1))
done
# -noreset: the server must not reset when the last test program disconnects.
Xvfb ":${display_number}" -screen 0 1280x1024x24 -noreset -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
export DISPLAY=":${display_number}"

cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "Creating the Wine prefix $WINEPREFIX"
fi
mkdir -p "$WINEPREFIX"
wineserver -p
wine wineboot --init >/dev/null 2>&1
"$@"
