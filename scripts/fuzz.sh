#!/usr/bin/env bash
# The libFuzzer targets of a fuzz build tree (make fuzz-build).
#
#   fuzz.sh replay TARGET SEED_DIR
#       runs TARGET once over every input of its seed corpus and nothing else (what make test
#       does): a crash, leak or time-out on a seed fails the run.
#   fuzz.sh run BUILD [SECONDS]
#       fuzzes every target of BUILD for SECONDS each (default 60), keeping what it finds in
#       BUILD/fuzz/corpus/<name> between runs and reading the seed corpus of the repository.
#       Crashing inputs are written to the current folder (crash-*, leak-*, timeout-*) and end
#       the run with a failure.
set -euo pipefail

# Stack traces of a crash name functions and lines.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  for symbolizer in llvm-symbolizer-16 llvm-symbolizer; do
    if found=$(command -v "$symbolizer"); then
      export ASAN_SYMBOLIZER_PATH
      ASAN_SYMBOLIZER_PATH=$(readlink -f "$found")
      break
    fi
  done
fi

options=(-max_len=4096 -timeout=30 -rss_limit_mb=2048)
root=$(cd "$(dirname "$0")/.." && pwd)

case "${1:-}" in
  replay)
    target=${2:?target}
    seeds=${3:?seed corpus}
    shopt -s nullglob
    inputs=("$seeds"/*)
    if [ ${#inputs[@]} -eq 0 ]; then
      echo "fuzz.sh: no seed inputs in $seeds" >&2
      exit 1
    fi
    # Inputs named as files are run once each; libFuzzer does not mutate them.
    exec "$target" "${options[@]}" "${inputs[@]}"
    ;;
  run)
    build=${2:?build directory}
    seconds=${3:-60}
    shopt -s nullglob
    for target in "$build"/fuzz/*_fuzz; do
      name=$(basename "$target" _fuzz)
      corpus="$build/fuzz/corpus/$name"
      mkdir -p "$corpus"
      echo "== $name (${seconds}s)"
      "$target" "${options[@]}" -max_total_time="$seconds" -print_final_stats=1 \
        "$corpus" "$root/fuzz/corpus/$name"
    done
    ;;
  *)
    echo "usage: fuzz.sh replay TARGET SEED_DIR | fuzz.sh run BUILD [SECONDS]" >&2
    exit 2
    ;;
esac
