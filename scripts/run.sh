#!/usr/bin/env bash
# Sets up, builds and runs the whole system on this machine: halvenor-server on the loopback
# address (its data in .run/server) with the parent's page, and the agent configured for it (its
# configuration in .run/config, or HALVENOR_CONFIG_DIR). Without a display the agent runs on a
# private Xvfb, and without a session bus on a private one, so that its overlay and tray icon
# run for real. Ctrl+C stops both.
#   HALVENOR_SERVER_PORT   the server's port (default 8080)
#   HALVENOR_ADMIN_PASSWORD  the administrator password of a first start (else one is made and
#                            shown once)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup.sh
cmake --preset dev >/dev/null
cmake --build --preset dev --target halvenor-agent halvenor-server

port=${HALVENOR_SERVER_PORT:-8080}
data="$root/.run/server"
export HALVENOR_CONFIG_DIR="${HALVENOR_CONFIG_DIR:-$root/.run/config}"
mkdir -p "$data" "$HALVENOR_CONFIG_DIR"
first_start=1
if [ -e "$data/halvenor.db" ]; then
  first_start=0
fi

server_pid=""
agent_pid=""
helpers=()
stop_all() {
  trap - INT TERM EXIT
  if [ -n "$agent_pid" ] && kill -0 "$agent_pid" 2>/dev/null; then
    # The first interrupt stops the agent's work; with its overlay up, the second ends it.
    kill -INT "$agent_pid" 2>/dev/null || true
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      kill -0 "$agent_pid" 2>/dev/null || break
      sleep 0.5
    done
    kill -INT "$agent_pid" 2>/dev/null || true
    wait "$agent_pid" 2>/dev/null || true
  fi
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  for pid in "${helpers[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
}
trap stop_all INT TERM EXIT

# The server prints its address once it listens, and on its first start the password.
server_output="$root/.run/server-output.txt"
./build/dev/server/halvenor-server --data "$data" --listen "127.0.0.1:$port" \
  --releases "$root/.run/releases" >"$server_output" 2>&1 &
server_pid=$!
mkdir -p "$root/.run/releases"
for _ in $(seq 1 100); do
  if grep -q "listening on" "$server_output"; then
    break
  fi
  if ! kill -0 "$server_pid" 2>/dev/null; then
    cat "$server_output" >&2
    echo "halvenor-server did not start" >&2
    exit 1
  fi
  sleep 0.1
done
if ! grep -q "listening on" "$server_output"; then
  cat "$server_output" >&2
  echo "halvenor-server did not start" >&2
  exit 1
fi
backend="http://127.0.0.1:$port"

echo
echo "The parent's page:        $backend/"
if [ $first_start = 1 ]; then
  grep "Administrator password" "$server_output" || true
else
  echo "Administrator password:   as shown at the first start (to begin afresh: rm -rf .run/server)"
fi
echo "Server log:               $server_output"
echo "Agent configuration:      $HALVENOR_CONFIG_DIR"
echo

# The agent talks to this server; a device_id of another backend is dropped, so it registers
# here.
python3 - "$HALVENOR_CONFIG_DIR/config.json" "$backend" <<'EOF'
import json, os, sys
path, backend = sys.argv[1], sys.argv[2]
config = {}
if os.path.exists(path):
    with open(path, encoding="utf-8-sig") as f:
        try:
            config = json.load(f)
        except ValueError:
            config = {}
if not isinstance(config, dict):
    config = {}
if config.get("backend_url") != backend:
    config.pop("device_id", None)
config["backend_url"] = backend
with open(path, "w", encoding="utf-8") as f:
    json.dump(config, f, indent=2, ensure_ascii=False)
EOF

if [ -z "${DISPLAY:-}" ]; then
  for number in $(seq 90 120); do
    if [ ! -e "/tmp/.X11-unix/X$number" ] && [ ! -e "/tmp/.X$number-lock" ]; then
      # A session of its own: the terminal's Ctrl+C goes to the agent and the server, and the
      # display stays until the agent has ended.
      setsid Xvfb ":$number" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
      helpers+=($!)
      export DISPLAY=":$number"
      echo "No display: the agent runs on a private Xvfb ($DISPLAY)"
      break
    fi
  done
  for _ in $(seq 1 50); do
    [ -e "/tmp/.X11-unix/X${DISPLAY#:}" ] && break
    sleep 0.1
  done
fi
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ ! -S "${XDG_RUNTIME_DIR:-/nonexistent}/bus" ]; then
  bus_info=$(dbus-daemon --session --fork --print-address=1 --print-pid=1)
  export DBUS_SESSION_BUS_ADDRESS=$(echo "$bus_info" | sed -n 1p)
  helpers+=("$(echo "$bus_info" | sed -n 2p)")
  echo "No session bus: the agent's tray icon runs on a private one"
fi

./build/dev/src/halvenor-agent "$@" &
agent_pid=$!
wait "$agent_pid" || true
agent_pid=""
stop_all
