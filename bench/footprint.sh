#!/usr/bin/env bash
# What the running agent costs: starts it against a scripted stand-in backend (dry-run policy,
# so it never locks anything), lets it run, then prints its peak resident memory and the CPU
# time it used. Everything it writes goes to a temporary folder that is removed afterwards.
#   FOOTPRINT_SECONDS=60       how long the agent runs before it is stopped with SIGINT
#   FOOTPRINT_BUILD_DIR=...    build folder (default build/dev, configured with the dev preset)
set -euo pipefail
cd "$(dirname "$0")/.."

run_seconds=${FOOTPRINT_SECONDS:-60}
build_dir=${FOOTPRINT_BUILD_DIR:-build/dev}
if ! [[ $run_seconds =~ ^[0-9]+$ ]] || [ "$run_seconds" -lt 1 ]; then
  echo "FOOTPRINT_SECONDS must be a whole number of seconds, at least 1" >&2
  exit 2
fi

echo "=== building halvenor-agent and backend_double_server in $build_dir ==="
cmake --preset dev -B "$build_dir" >/dev/null
cmake --build "$build_dir" --target halvenor-agent backend_double_server
agent_bin=$build_dir/src/halvenor-agent
server_bin=$build_dir/bench/backend_double_server

work=$(mktemp -d "${TMPDIR:-/tmp}/halvenor-footprint.XXXXXX")
agent_pid=
server_pid=
sleep_pid=

cleanup() {
  if [ -n "$sleep_pid" ]; then
    kill "$sleep_pid" 2>/dev/null || true
  fi
  # An agent still running here means the script failed or was interrupted half-way.
  if [ -n "$agent_pid" ] && kill -0 "$agent_pid" 2>/dev/null; then
    kill -KILL "$agent_pid" 2>/dev/null || true
    wait "$agent_pid" 2>/dev/null || true
  fi
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The server's standard input is a pipe from this script, so it also ends if the script is
# killed before the trap can run.
coproc SERVER { exec "$server_bin" 2>"$work/server.err"; }
server_pid=$SERVER_PID
if ! read -r -t 30 backend_url <&"${SERVER[0]}"; then
  echo "the stand-in backend did not start:" >&2
  cat "$work/server.err" >&2
  exit 1
fi
echo "stand-in backend at $backend_url"

mkdir -p "$work/config" "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
printf '{"backend_url": "%s"}\n' "$backend_url" >"$work/config/config.json"

# Its own home and runtime folders, and no XDG overrides from the caller, so that neither the
# secret key nor the single-instance lock of a real agent on this machine is touched.
env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u XDG_STATE_HOME \
  HALVENOR_CONFIG_DIR="$work/config" HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" \
  "$agent_bin" >"$work/agent.out" 2>&1 &
agent_pid=$!
echo "agent running as pid $agent_pid for $run_seconds s"

# In the background and waited for, so that an interrupt reaches the trap at once instead of
# after the whole run.
sleep "$run_seconds" &
sleep_pid=$!
wait "$sleep_pid"
sleep_pid=
if ! kill -0 "$agent_pid" 2>/dev/null; then
  agent_status=0
  wait "$agent_pid" || agent_status=$?
  agent_pid=
  echo "the agent ended early (exit status $agent_status); its output:" >&2
  tail -n 30 "$work/agent.out" >&2
  exit 1
fi

# Read just before stopping: afterwards the process and its /proc entry are gone.
peak_kib=$(awk '/^VmHWM:/ {print $2}' "/proc/$agent_pid/status")
threads=$(awk '/^Threads:/ {print $2}' "/proc/$agent_pid/status")
stat_line=$(<"/proc/$agent_pid/stat")
# The fields after the command name, which sits in parentheses and may itself hold spaces;
# utime and stime are fields 14 and 15 of the whole line, so 12 and 13 of this remainder.
read -r -a after_name <<<"${stat_line##*) }"
cpu_ticks=$((after_name[11] + after_name[12]))
ticks_per_second=$(getconf CLK_TCK)

kill -INT "$agent_pid"
stopped=no
for _ in $(seq 1 150); do
  if ! kill -0 "$agent_pid" 2>/dev/null; then
    stopped=yes
    break
  fi
  sleep 0.1
done
agent_status=0
if [ "$stopped" = no ]; then
  echo "the agent did not stop within 15 s of SIGINT; killing it" >&2
  kill -KILL "$agent_pid"
fi
wait "$agent_pid" || agent_status=$?
agent_pid=

kill -TERM "$server_pid"
wait "$server_pid" 2>/dev/null || true
server_pid=

echo
echo "=== footprint after $run_seconds s ==="
awk -v kib="$peak_kib" 'BEGIN {printf "peak resident memory (VmHWM): %.1f MiB\n", kib / 1024}'
awk -v ticks="$cpu_ticks" -v hz="$ticks_per_second" -v s="$run_seconds" \
  'BEGIN {printf "CPU time (user + system):     %.2f s (%.2f%% of one core)\n", ticks / hz, 100 * ticks / hz / s}'
echo "threads:                      $threads"
echo "agent exit status after SIGINT: $agent_status"
echo "requests the backend saw:"
sed 's/^/  /' "$work/server.err"
if [ "$stopped" = no ]; then
  exit 1
fi
