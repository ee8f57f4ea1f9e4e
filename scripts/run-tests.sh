#!/usr/bin/env bash
# Runs every CTest suite of a build tree, then the front end's unit tests (vitest), then the
# end-to-end scenarios (tests/e2e), and ends with one line "N passed, N failed" summing all.
# Extra arguments go to ctest (e.g. -L base); with them only the chosen CTest suites run.
# Exits non-zero when any test fails. TEST_JOBS sets how many tests run at once (default: one
# per processor).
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
# The front end's unit tests, counted from vitest's JSON report.
frontend=$(cd "$(dirname "$0")/.." && pwd)/frontend
if [ $# -eq 0 ] && [ -f "$frontend/package.json" ]; then
  report=$(mktemp)
  trap 'rm -f "$log" "$report"' EXIT
  (cd "$frontend" && node node_modules/vitest/vitest.mjs run --reporter=default \
    --reporter=json --outputFile.json="$report")
  vitest_status=$?
  counts=$(node -e '
    const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
    console.log(r.numPassedTests, r.numFailedTests);' "$report" 2>/dev/null)
  if [ -n "$counts" ]; then
    passed=$((passed + ${counts% *}))
    failed=$((failed + ${counts#* }))
  fi
  if [ "$vitest_status" -ne 0 ]; then
    status=1
    if [ -z "$counts" ] || [ "${counts#* }" -eq 0 ]; then
      failed=$((failed + 1))
    fi
  fi
fi

# The end-to-end scenarios: the program in browser mode driven through headless Chromium.
# ORVELLO_E2E=0 leaves them out (sanitizer builds).
e2e=$(cd "$(dirname "$0")/.." && pwd)/tests/e2e
if [ $# -eq 0 ] && [ "${ORVELLO_E2E:-1}" != 0 ] && [ -d "$e2e/node_modules/playwright-core" ]; then
  tap=$(mktemp)
  trap 'rm -f "$log" "${report:-}" "$tap"' EXIT
  started=$(date +%s)
  build_abs=$(cd "$build" && pwd)
  (cd "$e2e" && ORVELLO_BUILD=$build_abs timeout -k 10 480 node --test \
    --test-concurrency=1 --test-timeout=150000 \
    --test-reporter=spec --test-reporter-destination=stdout \
    --test-reporter=tap --test-reporter-destination="$tap" ./*.test.js)
  e2e_status=$?
  e2e_pass=$(sed -nE 's/^# pass ([0-9]+)$/\1/p' "$tap" | tail -n 1)
  e2e_fail=$(sed -nE 's/^# fail ([0-9]+)$/\1/p' "$tap" | tail -n 1)
  e2e_cancelled=$(sed -nE 's/^# cancelled ([0-9]+)$/\1/p' "$tap" | tail -n 1)
  echo "end-to-end scenarios: ${e2e_pass:-0} passed, $(( ${e2e_fail:-0} + ${e2e_cancelled:-0} )) failed in $(( $(date +%s) - started )) s"
  passed=$((passed + ${e2e_pass:-0}))
  failed=$((failed + ${e2e_fail:-0} + ${e2e_cancelled:-0}))
  if [ "$e2e_status" -ne 0 ]; then
    status=1
    if [ -z "$e2e_fail" ] || [ $(( ${e2e_fail:-0} + ${e2e_cancelled:-0} )) -eq 0 ]; then
      failed=$((failed + 1))
    fi
  fi
fi

echo "$passed passed, $failed failed"
if [ "$status" -ne 0 ] || [ "$failed" -ne 0 ]; then
  exit 1
fi
