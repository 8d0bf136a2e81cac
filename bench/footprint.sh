#!/usr/bin/env bash
# What the running agent costs, beside a Python program doing the same work: both run at the
# same time against one scripted stand-in backend (dry-run policy, so nothing is ever locked), on
# a private Xvfb, with a policy that brings the overlay up (8 minutes left, a reminder lead of
# 10), and with their tray icons up: a private session bus carries a stand-in desktop
# (footprint_desktop.py: the tray host's watcher, which reads each item's properties and menu as
# a panel does, and the notification service), so both icons are really registered and both
# greetings really delivered; what it saw is printed at the end. Afterwards it prints, for each,
# the peak resident memory, the proportional memory, the CPU time per minute (its own threads,
# and apart from that its child processes) and the threads, and the ratio agent/Python; then
# the CPU per thread and the largest mappings of each, and how each ended after SIGINT (the agent
# gets a second one once it has handled the first, as its overlay keeps the process until then). Proportional memory depends on what else maps
# the same libraries at the time (the two programs share Tcl/Tk and OpenSSL pages), so it
# varies with the machine's other processes. Everything they write goes to a temporary folder
# that is removed afterwards.
#   FOOTPRINT_SECONDS=60          how long both run before they are stopped with SIGINT (10-3600)
#   FOOTPRINT_BUILD_DIR=...       build folder (default build/release: the dev preset's options
#                                 with CMAKE_BUILD_TYPE=Release)
# It needs Xvfb, a D-Bus daemon and Debian's own Python with tkinter and GObject introspection
# for GIO and libdbusmenu-glib: packages xvfb, dbus-daemon, python3, python3-tk, python3-gi and
# gir1.2-dbusmenu-glib-0.4.
set -euo pipefail
cd "$(dirname "$0")/.."

run_seconds=${FOOTPRINT_SECONDS:-60}
build_dir=${FOOTPRINT_BUILD_DIR:-build/release}
# CPU is also measured after this start-up allowance, so that a short run shows the steady cost.
warmup_seconds=5
remaining_minutes=8
remind_before=10
python=/usr/bin/python3

if ! [[ $run_seconds =~ ^[0-9]+$ ]] || [ "${#run_seconds}" -gt 4 ] || [ "$run_seconds" -lt 10 ] ||
  [ "$run_seconds" -gt 3600 ]; then
  echo "FOOTPRINT_SECONDS must be a whole number of seconds from 10 to 3600" \
    "(the first $warmup_seconds s are start-up)" >&2
  exit 2
fi
if ! command -v Xvfb >/dev/null; then
  echo "Xvfb is missing (Debian package xvfb)" >&2
  exit 2
fi
# Debian's interpreter on purpose, not whatever python3 comes first on PATH: its tkinter is
# the python3-tk package, on the system's Tcl/Tk like the agent's.
if ! "$python" -c 'import tkinter, sqlite3' 2>/dev/null; then
  echo "$python with tkinter and sqlite3 is missing (Debian packages python3, python3-tk)" >&2
  exit 2
fi
# The Python program's tray, and the stand-in desktop, speak D-Bus through GIO, and the menu
# goes through libdbusmenu-glib, the library the agent's tray uses.
if ! "$python" -c 'import gi; gi.require_version("Gio", "2.0")
gi.require_version("Dbusmenu", "0.4")
from gi.repository import Dbusmenu, Gio' 2>/dev/null; then
  echo "$python cannot load GIO and Dbusmenu through GObject introspection" \
    "(Debian packages python3-gi, gir1.2-dbusmenu-glib-0.4)" >&2
  exit 2
fi
if ! command -v dbus-daemon >/dev/null; then
  echo "dbus-daemon is missing (Debian package dbus-daemon)" >&2
  exit 2
fi

echo "=== building halvenor-agent and backend_double_server (Release) in $build_dir ==="
cmake --preset dev -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" --target halvenor-agent backend_double_server
agent_bin=$build_dir/src/halvenor-agent
server_bin=$build_dir/bench/backend_double_server

work=$(mktemp -d "${TMPDIR:-/tmp}/halvenor-footprint.XXXXXX")
agent_pid=
python_pid=
server_pid=
xvfb_pid=
bus_pid=
desktop_pid=
sleep_pid=

# Ends a process this script started, if it is still there: `signal` first, KILL after 15 s.
stop_process() {
  local pid=$1 signal=$2
  if [ -z "$pid" ] || ! kill -0 "$pid" 2>/dev/null; then
    return 0
  fi
  kill "-$signal" "$pid" 2>/dev/null || true
  for _ in $(seq 1 150); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  echo "pid $pid did not end within 15 s of SIG$signal; killing it" >&2
  kill -KILL "$pid" 2>/dev/null || true
  return 1
}

# Ends the agent the way it expects: the first SIGINT stops its work ("Agent stopped." in its
# output), while its overlay keeps the process; a second one, sent only after the first was
# handled, ends that wait. Each step has 15 s; after them, KILL.
stop_agent() {
  local pid=$1 output=$2
  kill -INT "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 150); do
    kill -0 "$pid" 2>/dev/null || return 0
    if grep -q "Agent stopped\." "$output"; then
      stop_process "$pid" INT
      return
    fi
    sleep 0.1
  done
  echo "the agent did not handle SIGINT within 15 s; killing it" >&2
  kill -KILL "$pid" 2>/dev/null || true
  return 1
}

cleanup() {
  if [ -n "$sleep_pid" ]; then
    kill "$sleep_pid" 2>/dev/null || true
  fi
  # A program still running here means the script failed or was interrupted half-way.
  for pid in $agent_pid $python_pid; do
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  # The desktop before its bus, so that it is not left to find the bus gone.
  for pid in $server_pid $desktop_pid $bus_pid $xvfb_pid; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Xvfb picks a free display number itself and writes it, once it is ready, to the file
# (-displayfd), so two runs never race for one.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" </dev/null \
  >/dev/null 2>"$work/xvfb.err" &
xvfb_pid=$!
display_number=
for _ in $(seq 1 300); do
  # `read` succeeds only on a whole line: the number and its newline are there.
  if read -r line <"$work/display" && [[ $line =~ ^[0-9]+$ ]]; then
    display_number=$line
    break
  fi
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$display_number" ]; then
  echo "Xvfb did not start:" >&2
  cat "$work/xvfb.err" >&2
  exit 1
fi
display=:$display_number
echo "private X display $display"

# A session bus of its own: the caller's desktop, if any, never sees the two icons, and the
# stand-in below is the only tray host and notification service either program can reach.
bus_address=unix:path=$work/bus
dbus-daemon --session --nofork --address="$bus_address" </dev/null >/dev/null \
  2>"$work/bus.err" &
bus_pid=$!
for _ in $(seq 1 300); do
  [ -S "$work/bus" ] && break
  kill -0 "$bus_pid" 2>/dev/null || break
  sleep 0.1
done
if ! [ -S "$work/bus" ]; then
  echo "the private session bus did not start:" >&2
  cat "$work/bus.err" >&2
  exit 1
fi
echo "private session bus $bus_address"

# Both programs start only once it owns both names: an icon that came before the tray host
# would wait for it, and a greeting would be lost.
env DBUS_SESSION_BUS_ADDRESS="$bus_address" "$python" -B bench/footprint_desktop.py \
  "$work/desktop.log" </dev/null >"$work/desktop.ready" 2>"$work/desktop.err" &
desktop_pid=$!
for _ in $(seq 1 300); do
  grep -qx ready "$work/desktop.ready" && break
  kill -0 "$desktop_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -qx ready "$work/desktop.ready"; then
  echo "the stand-in desktop did not start:" >&2
  cat "$work/desktop.err" "$work/desktop.log" >&2 2>/dev/null || true
  exit 1
fi
echo "stand-in tray host and notification service on it"

# The server's standard input is a pipe from this script, so it also ends if the script is
# killed before the trap can run.
coproc SERVER {
  exec "$server_bin" --remaining-minutes "$remaining_minutes" 2>"$work/server.err"
}
# shellcheck disable=SC2153 # SERVER_PID is set by coproc
server_pid=$SERVER_PID
if ! read -r -t 30 backend_url <&"${SERVER[0]}"; then
  echo "the stand-in backend did not start:" >&2
  cat "$work/server.err" >&2
  exit 1
fi
echo "stand-in backend at $backend_url"

mkdir -p "$work/config" "$work/home" "$work/runtime" "$work/python"
chmod 700 "$work/runtime"
printf '{"backend_url": "%s"}\n' "$backend_url" >"$work/config/config.json"
# The reminder lead is the child's setting, kept in the policy cache; the backend never sends it.
printf '{"remind_before_minutes": %d}\n' "$remind_before" >"$work/config/policy_cache.json"

# Its own home and runtime folders, and no XDG overrides from the caller, so that neither the
# secret key nor the single-instance lock of a real agent on this machine is touched.
env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u XDG_STATE_HOME \
  DISPLAY="$display" DBUS_SESSION_BUS_ADDRESS="$bus_address" HALVENOR_CONFIG_DIR="$work/config" \
  HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" \
  "$agent_bin" >"$work/agent.out" 2>&1 &
agent_pid=$!
env DISPLAY="$display" DBUS_SESSION_BUS_ADDRESS="$bus_address" HOME="$work/home" \
  "$python" -B bench/footprint_reference.py \
  --backend "$backend_url" --state-dir "$work/python" --remind-before "$remind_before" \
  >"$work/python.out" 2>&1 &
python_pid=$!
# Kept for reading the desktop's log, after the two pid variables are cleared.
agent_process=$agent_pid
python_process=$python_pid
echo "agent (pid $agent_pid) and Python program (pid $python_pid) running for $run_seconds s"

# In the background and waited for, so that an interrupt reaches the trap at once instead of
# after the whole run.
pause() {
  sleep "$1" &
  sleep_pid=$!
  wait "$sleep_pid"
  sleep_pid=
}

# The sum of two fields of /proc/PID/stat, counted from 1 over the whole line. The command name
# sits in parentheses and may itself hold spaces, so the fields are read after it (field 3 on).
stat_fields_sum() {
  local stat_line
  stat_line=$(<"/proc/$1/stat")
  local -a after_name
  read -r -a after_name <<<"${stat_line##*) }"
  echo $((after_name[$2 - 3] + after_name[$3 - 3]))
}

# utime + stime in clock ticks (fields 14 and 15).
cpu_ticks() { stat_fields_sum "$1" 14 15; }

# cutime + cstime (fields 16 and 17): the CPU of child processes that ended and were waited for
# (the agent asks whoami in a child on every usage pass, and so does the Python program). Not part
# of the figures above, which count the process's own threads only.
child_ticks() { stat_fields_sum "$1" 16 17; }

# Time on a CPU in nanoseconds, summed over the threads alive now (the scheduler's own clock, the
# first field of each thread's schedstat). Clock ticks are 10 ms, too coarse for a program that
# uses a few of them in a short run; both programs keep their threads for the whole run, so the
# sum over the live threads is their whole CPU time.
cpu_ns() {
  cat "/proc/$1/task/"*/schedstat 2>/dev/null | awk '{sum += $1} END {printf "%d\n", sum}'
}

check_running() {
  local pid=$1 name=$2 output=$3
  if ! kill -0 "$pid" 2>/dev/null; then
    local status=0
    wait "$pid" || status=$?
    echo "the $name ended early (exit status $status); its output:" >&2
    tail -n 30 "$output" >&2
    exit 1
  fi
}

pause "$warmup_seconds"
check_running "$agent_pid" agent "$work/agent.out"
check_running "$python_pid" "Python program" "$work/python.out"
agent_ticks_warm=$(cpu_ticks "$agent_pid")
python_ticks_warm=$(cpu_ticks "$python_pid")
agent_ns_warm=$(cpu_ns "$agent_pid")
python_ns_warm=$(cpu_ns "$python_pid")

pause $((run_seconds - warmup_seconds))
check_running "$agent_pid" agent "$work/agent.out"
check_running "$python_pid" "Python program" "$work/python.out"

# Read just before stopping: afterwards the processes and their /proc entries are gone.
status_kib() { awk -v key="$2:" '$1 == key {print $2}' "/proc/$1/status"; }
pss_kib() { awk '$1 == "Pss:" {print $2}' "/proc/$1/smaps_rollup"; }
agent_hwm=$(status_kib "$agent_pid" VmHWM)
python_hwm=$(status_kib "$python_pid" VmHWM)
agent_threads=$(status_kib "$agent_pid" Threads)
python_threads=$(status_kib "$python_pid" Threads)
agent_pss=$(pss_kib "$agent_pid")
python_pss=$(pss_kib "$python_pid")
agent_ticks=$(cpu_ticks "$agent_pid")
python_ticks=$(cpu_ticks "$python_pid")
agent_child_ticks=$(child_ticks "$agent_pid")
python_child_ticks=$(child_ticks "$python_pid")
agent_ns=$(cpu_ns "$agent_pid")
python_ns=$(cpu_ns "$python_pid")

# Where it goes, per program: CPU per thread since the start-up allowance (the scheduler's clock)
# and the mappings that hold the most proportional memory (heap, libraries, fonts).
thread_cpu() {
  local pid=$1 task
  for task in "/proc/$pid/task/"*; do
    printf '%s %s\n' "$(<"$task/comm")" "$(cut -d' ' -f1 "$task/schedstat")"
  done | awk '{cpu[$1] += $NF; n[$1]++}
    END {for (name in cpu) printf "    %-16s x%d %8.3f s\n", name, n[name], cpu[name] / 1e9}' |
    sort -k3 -rn
}
# The first 12 lines are taken by awk, which reads to the end: head would stop reading, and sort,
# with more to write than one buffer for a program that maps many files, would die of SIGPIPE,
# which pipefail and set -e turn into a silent end of the script before any figure is printed.
mappings() {
  awk '/^[0-9a-f]+-[0-9a-f]+ / {name = (NF >= 6 ? $6 : "[anonymous]"); sub(".*/", "", name)}
    $1 == "Pss:" {pss[name] += $2} $1 == "Rss:" {rss[name] += $2}
    END {for (name in pss) printf "    %-40s Rss %7d KiB  Pss %7d KiB\n", name, rss[name], pss[name]}' \
    "/proc/$1/smaps" | sort -k6 -rn | awk 'NR <= 12'
}
for which in agent python; do
  pid_var=${which}_pid
  {
    echo "$which: CPU per thread name over the whole run (count of threads, seconds)"
    thread_cpu "${!pid_var}"
    echo "$which: largest mappings by Pss"
    mappings "${!pid_var}"
  } >>"$work/detail"
done

stopped=yes
stop_agent "$agent_pid" "$work/agent.out" || stopped=no
agent_status=0
wait "$agent_pid" || agent_status=$?
agent_pid=
stop_process "$python_pid" INT || stopped=no
python_status=0
wait "$python_pid" || python_status=$?
python_pid=

kill -TERM "$server_pid"
wait "$server_pid" 2>/dev/null || true
server_pid=
# A moment for the desktop to see both items leave the bus, then it writes its last line.
pause 1
desktop_status=0
stop_process "$desktop_pid" TERM || desktop_status=$?
wait "$desktop_pid" 2>/dev/null || desktop_status=$?
desktop_pid=
stop_process "$bus_pid" TERM || true
wait "$bus_pid" 2>/dev/null || true
bus_pid=

# The desktop's log names each registration and notification after the sender's process id.
tray_seen() {
  if grep -q "^ *[0-9.]* s  pid $1: $2" "$work/desktop.log"; then echo yes; else echo no; fi
}
agent_registered=$(tray_seen "$agent_process" "item registered")
python_registered=$(tray_seen "$python_process" "item registered")
agent_greeted=$(tray_seen "$agent_process" "notification .*'已启动'")
python_greeted=$(tray_seen "$python_process" "notification .*'已启动'")

if grep -q "Thread 'overlay' started" "$work/agent.out"; then
  agent_overlay="yes"
else
  agent_overlay="no (this build has no overlay thread)"
fi

hz=$(getconf CLK_TCK)
echo
echo "=== footprint after $run_seconds s, side by side ==="
awk -v hz="$hz" -v run="$run_seconds" -v warm="$warmup_seconds" \
  -v ah="$agent_hwm" -v ph="$python_hwm" -v ap="$agent_pss" -v pp="$python_pss" \
  -v at="$agent_ticks" -v pt="$python_ticks" -v aw="$agent_ticks_warm" -v pw="$python_ticks_warm" \
  -v ans="$agent_ns" -v pns="$python_ns" -v anw="$agent_ns_warm" -v pnw="$python_ns_warm" \
  -v an="$agent_threads" -v pn="$python_threads" \
  -v act="$agent_child_ticks" -v pct="$python_child_ticks" '
  function row(name, a, p, format) {
    printf "%-38s " format " " format "   ", name, a, p
    if (p > 0) printf "%6.2f\n", a / p; else printf "%6s\n", "-"
  }
  BEGIN {
    printf "%-38s %10s %10s   %6s\n", "", "agent", "Python", "ratio"
    row("peak resident memory, VmHWM (MiB)", ah / 1024, ph / 1024, "%10.1f")
    row("proportional memory at end, Pss (MiB)", ap / 1024, pp / 1024, "%10.1f")
    row("CPU s per minute, whole run", at / hz * 60 / run, pt / hz * 60 / run, "%10.3f")
    row("CPU s per minute, after " warm " s start-up", (at - aw) / hz * 60 / (run - warm),
        (pt - pw) / hz * 60 / (run - warm), "%10.3f")
    row("  the same, threads\x27 ns clock", (ans - anw) / 1e9 * 60 / (run - warm),
        (pns - pnw) / 1e9 * 60 / (run - warm), "%10.3f")
    row("child processes\x27 CPU s per minute", act / hz * 60 / run, pct / hz * 60 / run, "%10.3f")
    row("threads at end", an, pn, "%10d")
  }'
# A thread that ended during the run is missing from the ns figure but not from the ticks; the
# two whole-life figures side by side show whether that happened.
awk -v hz="$hz" -v at="$agent_ticks" -v pt="$python_ticks" -v ans="$agent_ns" -v pns="$python_ns" \
  'BEGIN {printf "whole-life CPU s, ticks / live threads\x27 ns: agent %.2f / %.3f, Python %.2f / %.3f\n",
          at / hz, ans / 1e9, pt / hz, pns / 1e9}'
echo "agent overlay thread started: $agent_overlay"
echo "tray icon registered with the host: agent $agent_registered, Python $python_registered"
echo "greeting notification delivered: agent $agent_greeted, Python $python_greeted"
echo "exit status after SIGINT: agent $agent_status, Python program $python_status"
cat "$work/detail"
echo "requests the backend saw (both programs):"
sed 's/^/  /' "$work/server.err"
echo "what the stand-in desktop saw (agent pid $agent_process, Python pid $python_process):"
sed 's/^/  /' "$work/desktop.log"
if [ "$desktop_status" -ne 0 ]; then
  echo "the stand-in desktop ended with status $desktop_status:" >&2
  cat "$work/desktop.err" >&2
fi
# Figures taken without both icons up would not be the ones this measures.
if [ "$stopped" = no ] || [ "$desktop_status" -ne 0 ] ||
  [ "$agent_registered$python_registered$agent_greeted$python_greeted" != yesyesyesyes ]; then
  exit 1
fi
