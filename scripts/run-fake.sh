#!/usr/bin/env bash
# Starts the desktop program on a throw-away configuration in a temporary folder, talking to
# orvello-fake-model --echo on 127.0.0.1, to try the chat without a key. The folder and the
# fake model go when the program ends. Arguments after the build folder go to the program
# (e.g. --browser).
set -euo pipefail
build=${1:?build directory}
shift

tmp=$(mktemp -d "${TMPDIR:-/tmp}/orvello-fake.XXXXXX")
fake_pid=
cleanup() {
  if [ -n "$fake_pid" ]; then
    kill "$fake_pid" 2>/dev/null || true
    wait "$fake_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$tmp/home/.config/orvello" "$tmp/home/.local/share" "$tmp/home/.cache" "$tmp/workspace"
"$build/src/testing/orvello-fake-model" --echo >"$tmp/fake-model.out" 2>&1 &
fake_pid=$!

url=
for _ in $(seq 100); do
  url=$(head -n 1 "$tmp/fake-model.out" 2>/dev/null || true)
  case "$url" in http://127.0.0.1:*/v1) break ;; esac
  url=
  kill -0 "$fake_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$url" ]; then
  echo "run-fake: the fake model did not start:" >&2
  cat "$tmp/fake-model.out" >&2
  exit 1
fi

cat >"$tmp/home/.config/orvello/config.yaml" <<YAML
model:
  provider: openai
  model: fake-model
  api_key: sk-fake-local
  api_base: $url
trust:
  allow_local_endpoints: true
tools:
  workspace_root: $tmp/workspace
YAML

echo "run-fake: fake model at $url; configuration in $tmp (removed on exit)"
HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config" XDG_DATA_HOME="$tmp/home/.local/share" \
  XDG_CACHE_HOME="$tmp/home/.cache" XDG_STATE_HOME="$tmp/home/.local/state" \
  "$build/src/desktop/orvello-desktop" "$@" &
app_pid=$!
# A quit signal for this script is passed on to the program, which ends in order.
trap 'kill -TERM "$app_pid" 2>/dev/null || true' INT TERM
status=0
while :; do
  wait "$app_pid" && status=0 || status=$?
  kill -0 "$app_pid" 2>/dev/null || break
done
exit "$status"
