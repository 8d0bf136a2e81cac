#!/usr/bin/env bash
# Refuses an include that runs back up: every folder under src/ is a layer, and a file may include
# its own layer and the layers below it, never one above. Prints "file:line: ..." for each such
# include and exits 1 when there is one; exits 2 when a file sits outside every known layer. The
# server beside src/ (server/src) may include base/ of the agent and nothing else.
#   check-layers.sh [SOURCE_ROOT]   (default: the src/ folder of this checkout)
set -euo pipefail

root=${1:-"$(dirname "$0")/../src"}
if [ ! -d "$root" ]; then
  echo "check-layers: no such folder: $root" >&2
  exit 2
fi

# From the bottom up. update/ and ui/ may not exist yet; their rank is kept so that they land in
# the right place when they do.
layers=(base platform config backend enforce update ui app)

rank_of() {
  local i
  for i in "${!layers[@]}"; do
    if [ "${layers[$i]}" = "$1" ]; then
      echo "$i"
      return
    fi
  done
  echo -1
}

status=0
upward=0
while IFS= read -r -d '' file; do
  relative=${file#"$root"/}
  own=${relative%%/*}
  own_rank=$(rank_of "$own")
  if [ "$own" = "$relative" ] || [ "$own_rank" -lt 0 ]; then
    # CMakeLists.txt and other build files at the top are not code of a layer.
    case "$relative" in
      CMakeLists.txt) continue ;;
    esac
    echo "$relative: not in a known layer (${layers[*]})" >&2
    status=2
    continue
  fi
  line_number=0
  while IFS= read -r line || [ -n "$line" ]; do
    line_number=$((line_number + 1))
    # Only quoted includes name our own files; <...> includes are the system's and libraries'.
    if [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]]; then
      target=${BASH_REMATCH[1]}
      target_layer=${target%%/*}
      if [ "$target_layer" = "$target" ]; then
        continue  # a file of the same folder, named without one
      fi
      target_rank=$(rank_of "$target_layer")
      if [ "$target_rank" -lt 0 ]; then
        continue  # not one of ours ("windows/..." inside platform names its own subfolder)
      fi
      if [ "$target_rank" -gt "$own_rank" ]; then
        echo "src/$relative:$line_number: $own/ includes \"$target\", a layer above it ($target_layer/)"
        upward=$((upward + 1))
      fi
    fi
  done <"$file"
done < <(find "$root" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.in' \) -print0 | sort -z)

# The server (server/src beside src/) stands apart from the agent: of the agent's code it may use
# the bottom layer, base/, and nothing else.
server_root="$root/../server/src"
if [ -d "$server_root" ]; then
  while IFS= read -r -d '' file; do
    line_number=0
    while IFS= read -r line || [ -n "$line" ]; do
      line_number=$((line_number + 1))
      if [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]]; then
        target=${BASH_REMATCH[1]}
        case "$target" in
          */*)
            if [ "${target%%/*}" != base ]; then
              echo "server/src/${file#"$server_root"/}:$line_number: the server includes \"$target\"; of the agent it may use base/ only"
              upward=$((upward + 1))
            fi
            ;;
        esac
      fi
    done <"$file"
  done < <(find "$server_root" -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)
fi

if [ $upward -gt 0 ]; then
  echo "check-layers: $upward include(s) run back up; move the code down or invert the call" >&2
  exit 1
fi
if [ $status -ne 0 ]; then
  exit $status
fi
echo "check-layers: every include under $root stays in its layer or goes down"
