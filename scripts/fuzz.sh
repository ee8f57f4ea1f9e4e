#!/usr/bin/env bash
# Fuzzes the libFuzzer targets of a fuzz build tree (make fuzz-build):
#   fuzz.sh BUILD [SECONDS]
#
# Fuzzes every target of BUILD for SECONDS each (default 60), keeping what it finds in
# BUILD/fuzz/corpus/<name> between runs and reading the seed corpus of the repository. Crashing
# inputs are written to the current folder (crash-*, leak-*, timeout-*) and end the run with a
# failure.
set -euo pipefail

# Stack traces of a crash name functions and lines where an LLVM symbolizer is at hand.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  for symbolizer in llvm-symbolizer-16 llvm-symbolizer /usr/lib/llvm-*/bin/llvm-symbolizer; do
    if found=$(command -v "$symbolizer"); then
      export ASAN_SYMBOLIZER_PATH
      ASAN_SYMBOLIZER_PATH=$(readlink -f "$found")
      break
    fi
  done
fi

options=(-max_len=4096 -timeout=30 -rss_limit_mb=2048)
root=$(cd "$(dirname "$0")/.." && pwd)

build=${1:?usage: fuzz.sh BUILD [SECONDS]}
seconds=${2:-60}
shopt -s nullglob
for target in "$build"/fuzz/*_fuzz; do
  name=$(basename "$target" _fuzz)
  corpus="$build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  echo "== $name (${seconds}s)"
  "$target" "${options[@]}" -max_total_time="$seconds" -print_final_stats=1 \
    "$corpus" "$root/fuzz/corpus/$name"
done
