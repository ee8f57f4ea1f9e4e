#!/usr/bin/env bash
# Runs one libFuzzer target over its seed corpus and then a fixed number of inputs from a fixed
# seed, so that a run repeats exactly. Inputs the fuzzer finds go to a scratch folder that is
# emptied first; the seed corpus in the repository is only read.
#   fuzz-run.sh TARGET SEED_DIR WORK_DIR [RUNS] [libFuzzer options...]
set -euo pipefail
# shellcheck source=fuzz-env.sh
. "$(dirname "$0")/fuzz-env.sh"
target=${1:?target}
seeds=${2:?seed corpus}
work=${3:?work folder}
runs=${4:-1500}
shift $(($# < 4 ? $# : 4))
rm -rf "$work"
mkdir -p "$work"
exec "$target" -seed=1 -runs="$runs" -max_len=4096 -timeout=30 -rss_limit_mb=2048 \
  -print_final_stats=1 "$@" "$work" "$seeds"
