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

# Tests put stand-ins in place of the prefix's own tools and put the tools back themselves (see
# tests/support/windows/system_tool_stand_in.h); a test that was killed first leaves its marks,
# and this puts back what they name: a kept tool returns, an added stand-in and the folders made
# for it go.
restore_system_tools() {
  local system32="$WINEPREFIX/drive_c/windows/system32" mark folder folders
  [ -d "$system32" ] || return 0
  while IFS= read -r -d '' mark; do
    case $mark in
      *.halvenor-original)
        mv -f "$mark" "${mark%.halvenor-original}"
        ;;
      *.halvenor-added)
        mapfile -t folders <"$mark"
        rm -f "${mark%.halvenor-added}" "$mark"
        for folder in "${folders[@]}"; do
          rmdir "$system32/$folder" 2>/dev/null || true
        done
        ;;
    esac
  done < <(find "$system32" \( -name '*.halvenor-original' -o -name '*.halvenor-added' \) -print0)
}

cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  restore_system_tools
  kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "Creating the Wine prefix $WINEPREFIX"
fi
mkdir -p "$WINEPREFIX"
wineserver -p
wine wineboot --init >/dev/null 2>&1

# Xvfb runs no window manager. Wine waits up to 2 s for one to confirm each window it hides
# (seconds per test program that opens a window) unless its windows are unmanaged, which is what
# they are in effect without a window manager.
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null 2>&1

# The windows' texts are Chinese. Tk finds a CJK font (WenQuanYi Micro Hei, from Debian's
# fonts-wqy-microhei, which Wine sees through fontconfig) by itself, but the system's own
# message boxes draw in the dialog fonts, which Wine links to no CJK font: they would show
# boxes. Linking the font to those faces makes them fall back to it, as a Chinese Windows does.
for face in "Tahoma" "MS Shell Dlg" "MS Shell Dlg 2" "Microsoft Sans Serif" "Segoe UI"; do
  wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink' \
    /v "$face" /t REG_MULTI_SZ /d "wqy-microhei.ttc,WenQuanYi Micro Hei" /f >/dev/null 2>&1
done
"$@"
