#!/usr/bin/env bash
# Sets up, builds and runs every test: first the check that no include under src/ runs back up a
# layer, then the whole Linux suite under AddressSanitizer and UndefinedBehaviorSanitizer (with
# the leak check, in the agent processes too), then the component and platform tests (where the
# threads meet real I/O) under ThreadSanitizer, then a short run of every libFuzzer target (clang),
# then the Linux development build (its programs, and the tests that run them whole: the other
# tests ran under the sanitizers already), then the tests of the Windows build (mingw-w64) under
# Wine. The Windows dependencies and build are made in the background meanwhile, at the lowest
# priority, from the first Linux tests on (scripts/windows-build.sh).
# Exits non-zero on any failure.
#   HALVENOR_SKIP_SANITIZERS=1  leaves out the two sanitizer passes (quicker, for local work)
#   HALVENOR_SKIP_FUZZ=1        leaves out the libFuzzer pass
#   HALVENOR_SKIP_WINDOWS=1     leaves out the Windows build
set -euo pipefail
cd "$(dirname "$0")/.."

windows=1
if [ "${HALVENOR_SKIP_WINDOWS:-0}" = "1" ]; then
  windows=0
fi

step_started=$SECONDS
if [ $windows = 1 ]; then
  bash scripts/setup.sh --windows
else
  bash scripts/setup.sh
fi

# Leaves nothing behind: the temporary files, and no Windows build going on.
cleanup() {
  rm -f "${cpu_times_file:-}" "${windows_log:-}" "${windows_times:-}"
  if [ -n "${windows_pid:-}" ]; then
    kill -- -"$windows_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

# Where the time goes: each step's wall-clock seconds and the processor seconds of everything it
# ran (both cores together), printed as a table at the end. A step whose processor seconds are
# far below twice its wall-clock seconds mostly waits. (A program that outlives its parent, such as
# the wineserver, is not counted.) The steps of the Windows build in the background are listed
# after the total with their own times, which overlap the others': the total's wall-clock seconds
# are those of the whole run, and the background's processor seconds count in the step during
# which it ended.
source scripts/cpu-seconds.sh
step_times=()
setup_seconds=$((SECONDS - step_started))
count_cpu_seconds
step_times+=("setup (packages)|${setup_seconds}|${cpu_seconds}")
# Runs one step, named by its first argument, and keeps its times.
timed() {
  local name=$1 started=$SECONDS cpu_started outcome=0
  count_cpu_seconds
  cpu_started=$cpu_seconds
  shift
  "$@" || outcome=$?
  count_cpu_seconds
  step_times+=("${name}|$((SECONDS - started))|$((cpu_seconds - cpu_started))")
  return $outcome
}

# These run as `run_x || status=1`, where bash ignores `set -e`: every step is chained so that
# the first failure ends the pass.
configure_and_build() {
  cmake --preset "$1" && cmake --build --preset "$2"
}
# run_preset CONFIGURE_PRESET [BUILD_AND_TEST_PRESET]: the second, when given, names the build and
# test presets that take part of the configured build.
run_preset() {
  local preset=$1 part=${2:-$1}
  echo "=== ${preset}: configure and build ===" &&
    timed "${preset}: configure and build" configure_and_build "$preset" "$part" &&
    start_windows_build &&
    echo "=== ${preset}: tests ===" &&
    timed "${preset}: tests" ctest --preset "$part"
}

# The Windows build (on a fresh machine, minutes of compiling Debian's sources and then the cross
# build) runs in the background from the first Linux tests on, which mostly wait on real time.
# It runs in a session of its own (so that an interrupted run can end all of it) at the lowest
# priority, its session's scheduling group included, so that the Linux passes run as if it were
# not there. The Windows tests wait for it and show its output then.
windows_pid=""
windows_log=""
windows_times=""
start_windows_build() {
  if [ $windows = 1 ] && [ -z "$windows_pid" ]; then
    windows_log=$(mktemp)
    windows_times=$(mktemp)
    setsid bash -c 'echo 19 >/proc/self/autogroup 2>/dev/null || true
      exec nice -n 19 bash scripts/windows-build.sh "$1"' _ "$windows_times" >"$windows_log" 2>&1 &
    windows_pid=$!
  fi
}
windows_build() {
  local outcome=0 entry name wall cpu
  start_windows_build
  wait "$windows_pid" || outcome=$?
  windows_pid=""
  cat "$windows_log"
  while IFS='|' read -r name wall cpu; do
    background_times+=("${name} (background)|${wall}|${cpu}")
  done <"$windows_times"
  return $outcome
}
run_windows() {
  echo "=== windows: the rest of the background build ===" &&
    timed "windows: the rest of the background build" windows_build &&
    echo "=== windows: tests under Wine ===" &&
    timed "windows: tests under Wine" bash scripts/wine-session.sh ctest --preset windows
}

background_times=()
print_times() {
  local entry name wall cpu total_cpu=0
  echo "=== time per step (s) ==="
  printf '%-54s %6s %6s\n' "step" "wall" "cpu"
  for entry in "${step_times[@]}"; do
    IFS='|' read -r name wall cpu <<<"$entry"
    printf '%-54s %6s %6s\n' "$name" "$wall" "$cpu"
    total_cpu=$((total_cpu + cpu))
  done
  printf '%-54s %6s %6s\n' "all" "$SECONDS" "$total_cpu"
  for entry in "${background_times[@]}"; do
    IFS='|' read -r name wall cpu <<<"$entry"
    printf '%-54s %6s %6s\n' "$name" "$wall" "$cpu"
  done
}

status=0
# The layering of src/ first: it needs no build and names every include that runs back up.
echo "=== layers ===" && timed "layers" bash scripts/check-layers.sh || status=1
if [ "${HALVENOR_SKIP_SANITIZERS:-0}" != "1" ]; then
  run_preset asan || status=1
  run_preset tsan || status=1
fi
if [ "${HALVENOR_SKIP_FUZZ:-0}" != "1" ]; then
  run_preset fuzz || status=1
fi
# After the sanitizer passes, which ran every test, the development build runs what users run:
# the agent and the server as programs (process, server, chaos and torture tests) and the tests
# the sanitizer builds leave out. Without the sanitizer passes it runs every test.
if [ "${HALVENOR_SKIP_SANITIZERS:-0}" != "1" ]; then
  run_preset dev dev-programs || status=1
else
  run_preset dev || status=1
fi
# The Windows build runs last, so that CTest's summary of it closes the output.
if [ $windows = 1 ]; then
  run_windows || status=1
fi
print_times
exit $status
