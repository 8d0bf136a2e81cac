#!/usr/bin/env bash
# The writers killed mid-write, at length: builds the torture test of the development build and
# runs it with a thousand kills (tests/torture/torture_test.cpp says what each kill is checked
# for), then prints its figures and how long it took. Exits non-zero when it found a fault.
#   TORTURE_KILLS=1000         the number of kills
#   TORTURE_SEED=...           repeats an earlier run (each run prints its seed)
#   TORTURE_BUILD_DIR=...      build folder (default build/dev, configured with the dev preset)
set -euo pipefail
cd "$(dirname "$0")/.."

kills=${TORTURE_KILLS:-1000}
build_dir=${TORTURE_BUILD_DIR:-build/dev}
if ! [[ $kills =~ ^[0-9]+$ ]] || [ "$kills" -lt 1 ]; then
  echo "TORTURE_KILLS must be a whole number, at least 1" >&2
  exit 2
fi
if [ -n "${TORTURE_SEED:-}" ] && ! [[ $TORTURE_SEED =~ ^[0-9]+$ ]]; then
  echo "TORTURE_SEED must be a whole number" >&2
  exit 2
fi

echo "=== building torture_tests and torture_writer in $build_dir ==="
cmake --preset dev -B "$build_dir" >/dev/null
cmake --build "$build_dir" --target torture_tests torture_writer

output=$(mktemp "${TMPDIR:-/tmp}/halvenor-torture.XXXXXX")
trap 'rm -f "$output"' EXIT

echo "=== $kills kills ==="
started=$(date +%s.%N)
status=0
HALVENOR_TORTURE_KILLS=$kills HALVENOR_TORTURE_SEED=${TORTURE_SEED:-} \
  "$build_dir/tests/torture/torture_tests" 2>&1 | tee "$output" || status=$?
finished=$(date +%s.%N)

summary=$(grep '^torture: kills=' "$output" | tail -n 1 || true)
if [ -z "$summary" ]; then
  echo "no figures: the test ended before it printed them" >&2
  exit 1
fi
figure() {
  sed -n "s/.* $1=\([0-9.]*\).*/\1/p" <<<" ${summary#torture: }"
}
echo
echo "=== figures ==="
grep '^torture: seed' "$output" | tail -n 1 | sed 's/^torture: //'
printf '%-38s %s\n' \
  "kills" "$(figure kills)" \
  "kills that fell mid-write" "$(figure mid_write)" \
  "  in a JSON write, no temp file yet" "$(figure mid_json_before_temporary)" \
  "  in a JSON write, before its rename" "$(figure mid_json_before_rename)" \
  "  in a JSON write, after its rename" "$(figure mid_json_after_rename)" \
  "  in a cache store" "$(figure mid_store)" \
  "  in a cache delete" "$(figure mid_delete)" \
  "writes that returned before a kill" "$(figure writes_completed)" \
  "corrupt files" "$(figure corrupt_files)" \
  "lost rows" "$(figure lost_rows)" \
  "deleted rows back, or unknown rows" "$(figure wrong_rows)" \
  "leftover temporary files" "$(figure leftover_temp_files)" \
  "warnings at the next start" "$(figure start_warnings)" \
  "final names written in place" "$(figure written_in_place)"
awk -v a="$started" -v b="$finished" 'BEGIN { printf "%-38s %.1f s\n", "runtime", b - a }'
exit $status
