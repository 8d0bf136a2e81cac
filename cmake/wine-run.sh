#!/usr/bin/env bash
# Runs a Windows program under Wine: the emulator CTest uses for the cross-compiled tests.
#   HALVENOR_WINEPREFIX  the Wine prefix (default: ~/.cache/halvenor/wineprefix); Wine creates
#                        it on first use, later runs reuse it
set -euo pipefail
export WINEPREFIX="${HALVENOR_WINEPREFIX:-${WINEPREFIX:-$HOME/.cache/halvenor/wineprefix}}"
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko: nothing here needs them, and Wine would otherwise offer to install them.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"

# Once in a long while, on a busy machine, Wine fails to start a program at all: it ends at once
# with an error code and not one byte of output (a test program always prints its banner first).
# That is a failure of the emulator, not of the test, so such a start is tried once more, and the
# retry is said on the error stream where the test log keeps it. Anything the program printed
# means it ran, and its result stands as it is.
output=$(mktemp)
errors=$(mktemp)
trap 'rm -f "$output" "$errors"' EXIT
status=0
wine "$@" >"$output" 2>"$errors" || status=$?
if [ "$status" -ne 0 ] && [ ! -s "$output" ] && [ ! -s "$errors" ]; then
  echo "wine-run.sh: Wine ended with $status before the program printed anything; starting it again" >&2
  status=0
  wine "$@" >"$output" 2>"$errors" || status=$?
fi
cat "$output"
cat "$errors" >&2
exit "$status"
