#!/usr/bin/env bash
# Fuzzes every target of a fuzz build tree for a while each, keeping what it finds in
# <build>/fuzz/corpus/<name> between runs. Crashing inputs are written to the current folder
# (crash-*, leak-*, timeout-*) and end the run with a failure.
#   run-fuzz.sh BUILD [SECONDS]
set -euo pipefail
# shellcheck source=fuzz-env.sh
. "$(dirname "$0")/fuzz-env.sh"
build=${1:?build directory}
seconds=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
shopt -s nullglob
for target in "$build"/fuzz/*_fuzz; do
  name=$(basename "$target" _fuzz)
  corpus="$build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  echo "== $name (${seconds}s)"
  "$target" -max_total_time="$seconds" -max_len=4096 -timeout=30 -rss_limit_mb=2048 \
    -print_final_stats=1 "$corpus" "$root/fuzz/corpus/$name"
done
