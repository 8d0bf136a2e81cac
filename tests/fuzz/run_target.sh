#!/usr/bin/env bash
# Runs one fuzz target over its seed corpus with a fresh scratch corpus in front of it, so that
# what the run finds is written there and the repository's corpus is only read.
#   run_target.sh TARGET SCRATCH_DIR CORPUS_DIR [libFuzzer options...]
set -euo pipefail
target=$1 scratch=$2 corpus=$3
shift 3
rm -rf "$scratch"
mkdir -p "$scratch"
exec "$target" "$@" "$scratch" "$corpus"
