#!/usr/bin/env bash
# Sets up, builds and runs every test: first the whole suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the component tests (where the threads meet real I/O) under
# ThreadSanitizer, then the development build. Exits non-zero on any failure.
#   HALVENOR_SKIP_SANITIZERS=1  runs only the development build (quicker, for local work)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

run_preset() {
  local preset=$1
  echo "=== ${preset}: configure and build ==="
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  echo "=== ${preset}: tests ==="
  ctest --preset "$preset"
}

status=0
if [ "${HALVENOR_SKIP_SANITIZERS:-0}" != "1" ]; then
  run_preset asan || status=1
  run_preset tsan || status=1
fi
# The development build runs last, so that CTest's summary of it closes the output.
run_preset dev || status=1
exit $status
