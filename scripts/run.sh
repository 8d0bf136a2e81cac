#!/usr/bin/env bash
# Sets up, builds and starts the agent in the foreground (Ctrl+C stops it).
# Its configuration folder is HALVENOR_CONFIG_DIR when set, else .run/config in the repository;
# the log is logs/agent.log inside it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset dev >/dev/null
cmake --build --preset dev --target halvenor-agent

export HALVENOR_CONFIG_DIR="${HALVENOR_CONFIG_DIR:-$PWD/.run/config}"
mkdir -p "$HALVENOR_CONFIG_DIR"
echo "Configuration folder: $HALVENOR_CONFIG_DIR"
exec ./build/dev/src/halvenor-agent "$@"
