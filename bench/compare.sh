#!/usr/bin/env bash
# Our find and grep tools against fd and rg, each a whole process, on one tree: runs
# interleaved (ours, theirs, ours, ...), result sets checked to be identical, median times and
# their ratio printed. Installs nothing: scripts/install-deps.sh brings fd-find and ripgrep.
#
#   bench/compare.sh [build dir]          (default build/release; needs bench/search_cli)
#
# ORVELLO_BENCH_TREE  the tree to search; it must be a git work tree (run `git init` in it),
#                     since fd and rg honour .gitignore files only there. Default: a generated
#                     tree of about 50,000 files with nested .gitignore files, removed at the end.
# ORVELLO_BENCH_RUNS  runs of each command (default 7).
# ORVELLO_BENCH_GREP_PATH  the folder grep searches (default fs).
# ORVELLO_BENCH_RARE  the rare literal searched for (default zqxjv_rare_marker).
#
# The grep tool reads the .gitignore files from the folder it searches down, so rg runs with
# --no-ignore-parent; both tools always leave out the folders build, dist, vendor and
# node_modules and "*.min.js" files, so fd and rg are told to do the same; find answers links
# (to files or folders) as files, so fd lists links as well. fd and rg read no configuration: HOME and XDG_CONFIG_HOME point at an
# empty folder while they run.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/release}
cli=$(cd "$build" && pwd)/bench/search_cli
runs=${ORVELLO_BENCH_RUNS:-7}
grep_path=${ORVELLO_BENCH_GREP_PATH:-fs}
rare=${ORVELLO_BENCH_RARE:-zqxjv_rare_marker}

[ -x "$cli" ] || { echo "compare.sh: $cli is missing; build the target search_cli" >&2; exit 2; }
fd=$(command -v fdfind || command -v fd || true)
[ -n "$fd" ] || { echo "compare.sh: fd is missing; run scripts/install-deps.sh" >&2; exit 2; }
command -v rg >/dev/null || { echo "compare.sh: rg is missing; run scripts/install-deps.sh" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home"
export LC_ALL=C GIT_CONFIG_NOSYSTEM=1

tree=${ORVELLO_BENCH_TREE:-}
if [ -z "$tree" ]; then
  tree=$work/tree
  echo "generating a tree of about 50,000 files in $tree"
  "$cli" generate "$tree" 50000
  git -C "$tree" init -q
fi
tree=$(cd "$tree" && pwd)
if ! git -C "$tree" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "compare.sh: $tree is not a git work tree; run git init in it" >&2
  exit 2
fi

theirs_env=(env HOME="$work/home" XDG_CONFIG_HOME="$work/home" RIPGREP_CONFIG_PATH=)
skipped=(build dist vendor node_modules)
fd_skip="" rg_skip="-g '!*.min.js'"
for d in "${skipped[@]}"; do
  fd_skip+=" -E '$d/'"
  rg_skip+=" -g '!$d/'"
done
rg_args=(rg -n --no-heading --color=never --no-config --no-ignore-parent "$rg_skip")

# Each case: a label, our command and theirs (run inside the tree), the goal ratio.
labels=() ours=() theirs=() ours_list=() theirs_list=() goals=()
add() {
  labels+=("$1") ours+=("$2") theirs+=("$3") ours_list+=("$4") theirs_list+=("$5") goals+=("$6")
}
add "find **/*.c, whole tree" \
  "'$cli' find . '**/*.c'" \
  "'$fd' -t f -t l -g$fd_skip '*.c'" \
  "'$cli' find . '**/*.c' --list" \
  "'$fd' -t f -t l -g$fd_skip '*.c'" 1.0
add "grep regex struct [a-z_]+_ops (word-bounded) in $grep_path" \
  "'$cli' grep . '$grep_path' '\\bstruct [a-z_]+_ops\\b'" \
  "${rg_args[*]} -e '\\bstruct [a-z_]+_ops\\b' '$grep_path'" \
  "'$cli' grep . '$grep_path' '\\bstruct [a-z_]+_ops\\b' --list" \
  "${rg_args[*]} -e '\\bstruct [a-z_]+_ops\\b' '$grep_path' | cut -d: -f1,2" 1.0
add "grep folio_put, literal, ignoring case, in $grep_path" \
  "'$cli' grep . '$grep_path' folio_put --literal --ignore-case" \
  "${rg_args[*]} -F -i -e folio_put '$grep_path'" \
  "'$cli' grep . '$grep_path' folio_put --literal --ignore-case --list" \
  "${rg_args[*]} -F -i -e folio_put '$grep_path' | cut -d: -f1,2" 1.0
add "grep rare literal in $grep_path" \
  "'$cli' grep . '$grep_path' '$rare' --literal" \
  "${rg_args[*]} -F -e '$rare' '$grep_path'" \
  "'$cli' grep . '$grep_path' '$rare' --literal --list" \
  "${rg_args[*]} -F -e '$rare' '$grep_path' | cut -d: -f1,2" 1.0

cd "$tree"
status=0
for i in "${!labels[@]}"; do
  eval "${ours_list[$i]}" 2>"$work/ours.err" | sort >"$work/ours.txt"
  "${theirs_env[@]}" bash -c "${theirs_list[$i]}" | sort >"$work/theirs.txt" || true
  if cmp -s "$work/ours.txt" "$work/theirs.txt"; then
    checks[$i]="same $(wc -l <"$work/ours.txt") results"
  elif grep -q "answer truncated" "$work/ours.err" &&
    [ -z "$(comm -23 "$work/ours.txt" "$work/theirs.txt")" ]; then
    checks[$i]="ours stopped at its limit; all $(wc -l <"$work/ours.txt") found are theirs too"
  else
    checks[$i]="DIFFERENT results ($(wc -l <"$work/ours.txt") vs $(wc -l <"$work/theirs.txt"))"
    status=1
  fi
done

now() { date +%s%N; }
declare -A times
for ((r = 0; r < runs; r++)); do
  for i in "${!labels[@]}"; do
    t0=$(now); eval "${ours[$i]}" >/dev/null; t1=$(now)
    "${theirs_env[@]}" bash -c "${theirs[$i]}" >/dev/null || true; t2=$(now)
    times[$i,ours]+="$(((t1 - t0) / 1000)) "
    times[$i,theirs]+="$(((t2 - t1) / 1000)) "
  done
done

median() { tr ' ' '\n' | grep -v '^$' | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "tree: $tree ($runs runs each, interleaved; medians)"
for i in "${!labels[@]}"; do
  a=$(echo "${times[$i,ours]}" | median)
  b=$(echo "${times[$i,theirs]}" | median)
  awk -v l="${labels[$i]}" -v a="$a" -v b="$b" -v g="${goals[$i]}" -v c="${checks[$i]}" \
    'BEGIN { printf "%-52s ours %8.1f ms  theirs %8.1f ms  ratio %.2fx (goal <= %.1fx)  %s\n", l, a/1000, b/1000, a/b, g, c }'
done
exit $status
