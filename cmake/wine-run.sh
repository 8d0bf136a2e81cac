#!/usr/bin/env bash
# Runs a Windows program under Wine: the emulator CTest uses for the cross-compiled tests.
#   HALVENOR_WINEPREFIX  the Wine prefix (default: ~/.cache/halvenor/wineprefix); Wine creates
#                        it on first use, later runs reuse it
set -euo pipefail
export WINEPREFIX="${HALVENOR_WINEPREFIX:-${WINEPREFIX:-$HOME/.cache/halvenor/wineprefix}}"
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko: nothing here needs them, and Wine would otherwise offer to install them.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
exec wine "$@"
