#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target for a while, one after the other, then
# prints per target the inputs run, the coverage libFuzzer reports (cov: edges, ft: features),
# the size of the corpus it ended with and the crashes, and the totals.
#   FUZZ_SECONDS   seconds per target (default 60)
#   FUZZ_TARGETS   the targets to run, blank-separated (default: all)
# Each target keeps a working corpus in build/fuzz/bench/corpus/<target> (seeded from the
# repository's tests/fuzz/corpus/<target>, which is only read) so that later runs go on from
# where earlier ones stopped; a crash stops that target's run and its input is kept in
# build/fuzz/bench/artifacts/<target>/. Exits non-zero when any target crashed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

bin=build/fuzz/tests/fuzz
work=build/fuzz/bench
if [ -n "${FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
else
  # Every target has its seed corpus in the repository.
  targets=()
  for folder in tests/fuzz/corpus/*/; do
    folder=${folder%/}
    targets+=("${folder##*/}")
  done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# What system libraries keep for the life of the process (Tk's fonts, in the reminder window).
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp}

rows=()
total_runs=0
total_crashes=0
for target in "${targets[@]}"; do
  corpus=$work/corpus/$target
  artifacts=$work/artifacts/$target
  log=$work/logs/$target.log
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  options=(-max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048
    -print_final_stats=1 -artifact_prefix="$artifacts/")
  if [ -f "tests/fuzz/dict/$target.dict" ]; then
    options+=(-dict="tests/fuzz/dict/$target.dict")
  fi
  before=$(find "$artifacts" -type f | wc -l)
  echo "=== $target: ${seconds} s"
  status=0
  "$bin/fuzz_$target" "${options[@]}" "$corpus" "tests/fuzz/corpus/$target" >"$log" 2>&1 ||
    status=$?
  after=$(find "$artifacts" -type f | wc -l)
  crashes=$((after - before))
  if [ $status -ne 0 ] && [ $crashes -eq 0 ]; then
    crashes=1  # ended by a sanitizer or a signal without leaving an input behind
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1 || true)
  if [ -z "$runs" ]; then
    runs=$(grep -o '^#[0-9]*' "$log" | tail -n 1 | tr -d '#' || true)
  fi
  last=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -n 1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")
  rows+=("$(printf '%-18s %12s %8s %8s %8s %8s' "$target" "${runs:-0}" "${cov:-?}" "${ft:-?}" \
    "${corp:-?}" "$crashes")")
  total_runs=$((total_runs + ${runs:-0}))
  total_crashes=$((total_crashes + crashes))
  if [ "$crashes" -gt 0 ]; then
    echo "    crashed: see $log and $artifacts/"
  fi
done

echo
printf '%-18s %12s %8s %8s %8s %8s\n' target runs cov ft corpus crashes
printf '%s\n' "${rows[@]}"
printf '%-18s %12s %8s %8s %8s %8s\n' total "$total_runs" "" "" "" "$total_crashes"
[ "$total_crashes" -eq 0 ]
