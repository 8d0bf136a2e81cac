#!/usr/bin/env bash
# Builds the Windows side from nothing: the dependencies (scripts/windows-deps.sh, cached), then
# the cross build (preset windows) and its install folder. scripts/test.sh runs it in the
# background at the lowest priority while the Linux passes run, so that it takes the processor
# only while their tests wait on real time.
#   windows-build.sh TIMES_FILE  writes one line per step, "name|wall seconds|processor seconds"
# Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."

times_file=$1
: >"$times_file"

source scripts/cpu-seconds.sh
trap 'rm -f "$cpu_times_file"' EXIT

# step NAME COMMAND...: runs the command and writes its times.
step() {
  local name=$1 started=$SECONDS cpu_started
  count_cpu_seconds
  cpu_started=$cpu_seconds
  shift
  echo "=== ${name} ==="
  "$@"
  count_cpu_seconds
  echo "${name}|$((SECONDS - started))|$((cpu_seconds - cpu_started))" >>"$times_file"
}

deps_folder=""
dependencies() {
  deps_folder=$(bash scripts/windows-deps.sh | tail -n 1)
}
build() {
  cmake --preset windows -DHALVENOR_WINDOWS_DEPS="$deps_folder" &&
    cmake --build --preset windows &&
    cmake --install build/windows
}

step "windows: dependencies" dependencies
step "windows: configure, build and install" build
