#!/usr/bin/env bash
# scripts/check-layers.sh on small trees made here: an include that goes down or stays in its
# layer passes, one that runs back up fails naming file and line, a file outside every layer is
# refused, and the real src/ passes.
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
check="$root/scripts/check-layers.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

expect() {
  local name=$1 expected_status=$2 expected_text=$3 tree=$4
  local output status
  output=$(bash "$check" "$tree" 2>&1)
  status=$?
  if [ "$status" = "$expected_status" ] && [[ $output == *"$expected_text"* ]]; then
    echo "ok      $name"
  else
    echo "FAILED  $name (status $status, expected $expected_status)"
    echo "$output" | sed 's/^/  /'
    failures=$((failures + 1))
  fi
}

tree() {
  local dir="$work/$1"
  shift
  mkdir -p "$dir"
  while [ $# -gt 0 ]; do
    mkdir -p "$(dirname "$dir/$1")"
    printf '%b' "$2" >"$dir/$1"
    shift 2
  done
  echo "$dir"
}

down=$(tree down \
  base/text.h '#pragma once\n' \
  platform/files.h '#include "base/text.h"\n' \
  platform/linux/files_linux.cpp '#include <unistd.h>\n#include "platform/files.h"\n#include "linux_support.h"\n' \
  config/agent_config.h '#include "platform/files.h"\n#include "base/text.h"\n' \
  app/main.cpp '#include "config/agent_config.h"\n  #  include "enforce/agent_lock.h"\n' \
  enforce/agent_lock.h '#include "config/agent_config.h"\n')
expect "includes that go down or stay pass" 0 "stays in its layer" "$down"

up=$(tree up \
  base/text.h '#pragma once\n' \
  base/logging.h '#pragma once\n\n#include "platform/clock.h"\n' \
  platform/clock.h '#include "base/text.h"\n' \
  config/agent_config.h '#include "base/text.h"\n#include "backend/agent_api.h"\n' \
  backend/agent_api.h '#include "config/agent_config.h"\n')
expect "an include into a higher layer names file and line" 1 \
  'src/base/logging.h:3: base/ includes "platform/clock.h"' "$up"
expect "every upward include is named" 1 'src/config/agent_config.h:2: config/ includes' "$up"
expect "the count of upward includes is given" 1 "2 include(s) run back up" "$up"

# The server beside src/ may use base/ and its own files, nothing else of the agent.
server=$(tree server \
  src/base/text.h '#pragma once\n' \
  src/config/agent_config.h '#include "base/text.h"\n' \
  server/src/app.cpp '#include "base/text.h"\n#include "app.h"\n#include <httplib.h>\n' \
  server/src/app.h '#pragma once\n\n#include "config/agent_config.h"\n')
expect "the server may use base/ only" 1 \
  'server/src/app.h:3: the server includes "config/agent_config.h"' "$server/src"
expect "the server's upward includes are counted" 1 "1 include(s) run back up" "$server/src"

stray=$(tree stray core/agent_main.cpp '#include "base/text.h"\n' base/text.h '#pragma once\n')
expect "a folder that is no layer is refused" 2 "core/agent_main.cpp: not in a known layer" "$stray"

expect "the product's own tree passes" 0 "stays in its layer" "$root/src"

if [ $failures -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
