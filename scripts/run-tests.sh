#!/usr/bin/env bash
# Runs every CTest suite of a build tree and ends with one line "N passed, N failed".
# Extra arguments go to ctest (e.g. -L base). Exits non-zero when any test fails.
# TEST_JOBS sets how many tests run at once (default: one per processor).
set -uo pipefail
build=${1:?build directory}
shift
log=$(mktemp)
trap 'rm -f "$log"' EXIT

ctest --test-dir "$build" -j "${TEST_JOBS:-$(nproc)}" --output-on-failure --timeout 300 "$@" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}

summary=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
if [ -n "$summary" ]; then
  failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$summary")
  total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$summary")
  passed=$((total - failed))
else
  passed=0
  failed=$([ "$status" -eq 0 ] && echo 0 || echo 1)
fi
echo "$passed passed, $failed failed"
if [ "$status" -ne 0 ] || [ "$failed" -ne 0 ]; then
  exit 1
fi
