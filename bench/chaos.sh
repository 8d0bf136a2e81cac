#!/usr/bin/env bash
# The whole agent against a backend that misbehaves at random, for as long as asked: the chaos
# test of tests/chaos (label `chaos`) with a longer run. It prints the seed, the requests, the
# faults injected by kind (the first two policy answers are always a 50 MB body and a trickle),
# the usage reports and heartbeats generated and delivered and what was found holding them
# against the backend one by one, the locks (and any wrong one) and the agent's peak memory, and
# fails when an invariant does not hold.
#   CHAOS_SECONDS=600          length of the chaos (the recovery phase comes on top)
#   CHAOS_SEED=...             repeats a run's draws (printed at the start of every run)
#   CHAOS_RATE=0.5             share of requests that meet a fault
#   CHAOS_FAULTS=slow,trickle  only these kinds (default: all)
#   CHAOS_PHASE_SECONDS=50     how long each policy ("lock now", "do not lock") holds
#   CHAOS_BUILD_DIR=...        build folder (default build/dev, configured with the dev preset)
set -euo pipefail
cd "$(dirname "$0")/.."

export CHAOS_SECONDS=${CHAOS_SECONDS:-600}
build_dir=${CHAOS_BUILD_DIR:-build/dev}
if ! [[ $CHAOS_SECONDS =~ ^[0-9]+$ ]] || [ "$CHAOS_SECONDS" -lt 1 ]; then
  echo "CHAOS_SECONDS must be a whole number of seconds, at least 1" >&2
  exit 2
fi

echo "=== building halvenor-agent and chaos_tests in $build_dir ==="
cmake --preset dev -B "$build_dir" >/dev/null
cmake --build "$build_dir" --target halvenor-agent chaos_tests
echo "=== chaos for $CHAOS_SECONDS s, then recovery ==="
exec "$build_dir/tests/chaos/chaos_tests" --gtest_brief=0
