#!/usr/bin/env bash
# How many agents one halvenor-server holds, on SQLite and on PostgreSQL. For each storage a
# fresh server is started on 127.0.0.1 (a new data folder; for PostgreSQL a private cluster made
# by tests/server/postgres_fixture.sh, which runs it without fsync), and bench/server_load.cpp
# plays many agents against it: each registers once, then fetches its policy every 10 s and
# sends a heartbeat every 30 s, one connection per request, the devices' phases spread evenly.
# The device counts are run from the smallest up, each with a warm-up and a measured window,
# until the p99 latency of all requests reaches the limit or a request fails; 1,000 and 10,000
# devices are always measured. Between the largest count that held and the first that did not,
# a few halfway counts are tried. Latencies count from the moment a request was meant to leave,
# so a generator that cannot keep up shows it (its own send lag is printed beside them).
#
# The server, PostgreSQL and the generator share this machine's cores, so a count that does not
# hold may have run out of CPU rather than of anything in the server: the CPU each used over the
# window is printed with every step. Nothing is asserted; it only measures.
#
#   BENCH_SECONDS=20          measured window of each step, in seconds
#   BENCH_WARMUP=5            warm-up before each window, in seconds
#   BENCH_STEPS="1000 2000 5000 10000 20000 40000"   the ramp's device counts
#   BENCH_MAX_DEVICES=40000   counts above this are left out of the ramp
#   BENCH_ALWAYS="1000 10000" counts measured whatever the ramp found before them (empty: none)
#   BENCH_BISECT=2            halfway counts tried after the ramp
#   BENCH_P99_MS=50           the p99 of all requests a count must stay under
#   BENCH_BACKENDS="sqlite postgres"
#   BENCH_NICE=0              niceness of the server, PostgreSQL and the generator (raise it
#                             when the machine is shared, and read the figures with that in mind)
#   BENCH_BUILD_DIR=build/release   build folder (the dev preset's options, CMAKE_BUILD_TYPE=Release,
#                             as bench/footprint.sh uses)
# With the defaults it takes about 10 minutes after the build.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${BENCH_SECONDS:-20}
warmup=${BENCH_WARMUP:-5}
steps=${BENCH_STEPS:-1000 2000 5000 10000 20000 40000}
max_devices=${BENCH_MAX_DEVICES:-40000}
always=${BENCH_ALWAYS-1000 10000}
bisect=${BENCH_BISECT:-2}
p99_ms=${BENCH_P99_MS:-50}
backends=${BENCH_BACKENDS:-sqlite postgres}
niceness=${BENCH_NICE:-0}
build_dir=${BENCH_BUILD_DIR:-build/release}

whole_number() {
  local name=$1 value=$2 low=$3 high=$4
  if ! [[ $value =~ ^[0-9]+$ ]] || [ "${#value}" -gt 7 ] || [ "$value" -lt "$low" ] ||
    [ "$value" -gt "$high" ]; then
    echo "$name must be a whole number from $low to $high, not '$value'" >&2
    exit 2
  fi
}
whole_number BENCH_SECONDS "$seconds" 1 3600
whole_number BENCH_WARMUP "$warmup" 0 600
whole_number BENCH_MAX_DEVICES "$max_devices" 1 1000000
whole_number BENCH_BISECT "$bisect" 0 10
whole_number BENCH_P99_MS "$p99_ms" 1 60000
whole_number BENCH_NICE "$niceness" 0 19
ramp=()
for count in $steps; do
  whole_number "a count of BENCH_STEPS" "$count" 1 1000000
  if [ "$count" -le "$max_devices" ]; then
    ramp+=("$count")
  fi
done
fixed=()
for count in $always; do
  whole_number "a count of BENCH_ALWAYS" "$count" 1 1000000
  fixed+=("$count")
done
if [ ${#ramp[@]} -eq 0 ] && [ ${#fixed[@]} -eq 0 ]; then
  echo "no device count to run: BENCH_STEPS has none up to BENCH_MAX_DEVICES=$max_devices" >&2
  exit 2
fi
for backend in $backends; do
  case "$backend" in
    sqlite | postgres) ;;
    *)
      echo "BENCH_BACKENDS takes sqlite and postgres, not '$backend'" >&2
      exit 2
      ;;
  esac
done
joined() {
  local IFS=,
  echo "$*"
}

started_at=$SECONDS
echo "=== building halvenor-server and server_load (Release) in $build_dir ==="
cmake --preset dev -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" --target halvenor-server server_load
server_bin=$build_dir/server/halvenor-server
load_bin=$build_dir/bench/server_load
built_at=$SECONDS

work=$(mktemp -d "${TMPDIR:-/tmp}/halvenor-load.XXXXXX")
results=$work/results.tsv
server_pid=
postgres_dir=

# Ends the server this script started, if it is still there: TERM, then KILL after 15 s.
stop_server() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    local waited=0
    while kill -0 "$server_pid" 2>/dev/null && [ "$waited" -lt 150 ]; do
      sleep 0.1
      waited=$((waited + 1))
    done
    kill -KILL "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  server_pid=
}
stop_postgres() {
  if [ -n "$postgres_dir" ]; then
    bash tests/server/postgres_fixture.sh stop "$postgres_dir" >/dev/null || true
    postgres_dir=
  fi
}
cleanup() {
  stop_server
  stop_postgres
  rm -rf -- "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Starts the server on any free port; sets server_pid and server_port.
start_server() {
  local log=$1
  shift
  HALVENOR_ADMIN_PASSWORD=load-bench-only nice -n "$niceness" "$server_bin" \
    --listen 127.0.0.1:0 "$@" >"$log" 2>&1 &
  server_pid=$!
  server_port=
  local waited=0
  while [ -z "$server_port" ]; do
    server_port=$(sed -n 's|^Halvenor server listening on http://127\.0\.0\.1:\([0-9]*\)/$|\1|p' \
      "$log")
    if [ -n "$server_port" ]; then
      break
    fi
    if ! kill -0 "$server_pid" 2>/dev/null || [ "$waited" -ge 300 ]; then
      echo "halvenor-server did not start:" >&2
      cat -- "$log" >&2
      exit 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
}

# What the server logged beyond its routine lines: errors and warnings, counted, with a few.
server_complaints() {
  local log=$1 label=$2 errors warnings
  errors=$(grep -c '\[ERROR\]' "$log" || true)
  warnings=$(grep -c '\[WARNING\]' "$log" || true)
  echo "$label server log: $errors errors, $warnings warnings"
  grep -E '\[(ERROR|WARNING)\]' "$log" | head -n 5 | sed 's/^/    /' || true
}

cores=$(nproc)
echo
echo "=== $cores cores, shared by the server, PostgreSQL (when used) and the generator" \
  "(niceness $niceness) ==="
echo "    ramp: $(joined "${ramp[@]}") devices; always: $(joined "${fixed[@]}");" \
  "${warmup} s warm-up + ${seconds} s measured per count; p99 limit ${p99_ms} ms"

# The share of the cores that other processes keep busy, over two seconds: the figures below
# are only the server's when this is low.
idle_ticks() {
  awk '$1 == "cpu" { print $5 + $6 }' /proc/stat
}
others_busy() {
  local before after
  before=$(idle_ticks)
  sleep 2
  after=$(idle_ticks)
  echo $((100 - (after - before) * 100 / (2 * $(getconf CLK_TCK) * cores)))
}

declare -A backend_seconds
for backend in $backends; do
  backend_started=$SECONDS
  echo
  echo "=== $backend ==="
  busy=$(others_busy)
  if [ "$busy" -gt 20 ]; then
    echo "note: before the start, other processes kept ${busy}% of the cores busy;" \
      "the figures below are lower than on an idle machine"
  fi
  load_options=(--label "$backend" --warmup "$warmup" --seconds "$seconds" --p99-ms "$p99_ms"
    --bisect "$bisect" --results "$results")
  [ ${#ramp[@]} -gt 0 ] && load_options+=(--steps "$(joined "${ramp[@]}")")
  [ ${#fixed[@]} -gt 0 ] && load_options+=(--always "$(joined "${fixed[@]}")")
  server_log=$work/server-$backend.log
  if [ "$backend" = sqlite ]; then
    start_server "$server_log" --data "$work/sqlite"
  else
    postgres_dir=$work/postgres
    ready=$(nice -n "$niceness" bash tests/server/postgres_fixture.sh start "$postgres_dir") || {
      echo "$ready" >&2
      exit 1
    }
    connection=${ready#postgres ready: }
    data=$postgres_dir/data
    [ -L "$data" ] && data=$(readlink -- "$data")
    postmaster=$(head -n 1 -- "$data/postmaster.pid")
    start_server "$server_log" --data "$work/postgres-server" --database "$connection"
    load_options+=(--database-pid "$postmaster")
  fi
  echo "server pid $server_pid on 127.0.0.1:$server_port"
  nice -n "$niceness" "$load_bin" --server "127.0.0.1:$server_port" --server-pid "$server_pid" \
    "${load_options[@]}"
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "halvenor-server ended during the run:" >&2
    tail -n 20 -- "$server_log" >&2
  fi
  stop_server
  stop_postgres
  server_complaints "$server_log" "$backend" >"$work/complaints-$backend.txt"
  backend_seconds[$backend]=$((SECONDS - backend_started))
done

echo
echo "=== results ($cores cores shared by server, database and generator; niceness $niceness;" \
  "${seconds} s windows after ${warmup} s warm-ups) ==="
echo "latency in ms from each request's planned moment to its answer's last byte (200 answers):" \
  "p50/p90/p99/p99.9/max; errors = non-200 answers, failed connections and time-outs;"
echo "CPU in % of one core over the window; busy = the whole machine's cores, other processes" \
  "included; lag = how late the generator's sends left (sched: whether it kept its schedule);"
echo "drops = connection attempts the kernel dropped at a full listen queue (each costs its" \
  "request a second)"
awk -F'\t' '
  $2 == "step" {
    if (!header) {
      printf "%-8s %7s %8s %8s %6s  %-30s  %-30s %7s %7s %-7s %14s %5s %6s %s\n",
        "storage", "devices", "offered", "200s/s", "errors", "policy", "heartbeat",
        "p99 all", "lag p99", "sched", "CPU srv/db/gen", "busy", "drops", "verdict"
      header = 1
    }
    printf "%-8s %7d %8.1f %8.1f %6d  %-30s  %-30s %7s %7s %-7s %14s %4s%% %6s %s\n",
      $1, $3, $4, $5, $7 + $14, $8 "/" $9 "/" $10 "/" $11 "/" $12,
      $15 "/" $16 "/" $17 "/" $18 "/" $19, $20, $21, $22, $23 "/" $24 "/" $25, $26, $27, $28
  }' "$results"
echo
awk -F'\t' '
  $2 == "register" {
    count[$1] += $3; time[$1] += $4; failed[$1] += $8; drops[$1] += $9
    if ($6 + 0 > p99[$1] + 0) p99[$1] = $6
    if ($7 + 0 > worst[$1] + 0) worst[$1] = $7
    if (!($1 in order)) { order[$1] = ++n; names[n] = $1 }
  }
  END {
    for (i = 1; i <= n; i++) {
      b = names[i]
      printf "registration, %s: %d devices in %.1f s (%.0f/s), worst step p99 %s ms, max %s ms," \
        " %d left unregistered, %d connection attempts dropped\n",
        b, count[b], time[b], count[b] / (time[b] > 0 ? time[b] : 1), p99[b], worst[b],
        failed[b], drops[b]
    }
  }' "$results"
awk -F'\t' -v limit="$p99_ms" '
  $2 == "capacity" {
    if ($4 == "-") {
      printf "capacity, %s: at least %d devices with p99 < %s ms and no errors (no count failed)\n",
        $1, $3, limit
    } else if ($3 == 0) {
      printf "capacity, %s: fewer than %d devices (no count held p99 < %s ms without errors)\n",
        $1, $4, limit
    } else {
      printf "capacity, %s: %d devices with p99 < %s ms and no errors (%d did not hold)\n",
        $1, $3, limit, $4
    }
  }' "$results"
for backend in $backends; do
  cat -- "$work/complaints-$backend.txt"
done
echo
timing="build $((built_at - started_at)) s"
for backend in $backends; do
  timing+=", $backend ${backend_seconds[$backend]} s"
done
echo "time: $((SECONDS - started_at)) s in all ($timing)"
