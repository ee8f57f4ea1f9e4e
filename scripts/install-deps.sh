#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, and the MCP servers the MCP
# client tests talk to (tests/mcp-peers, pinned by its package-lock.json). Safe to run again:
# it only asks apt for what is missing, and runs npm ci only when the lock has changed.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"

packages=(
  build-essential g++ cmake ninja-build ccache pkg-config git
  libcurl4-openssl-dev nlohmann-json3-dev libyaml-cpp-dev libcpp-httplib-dev
  libre2-dev libpcre2-dev libspdlog-dev libfmt-dev libssl-dev zlib1g-dev libbrotli-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  ripgrep
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node.js and npm from Debian, unless the machine has them already.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
  fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The MCP peers: installed again whenever the lock's hash differs from the stamp of the last
# install.
peers="$root/tests/mcp-peers"
stamp="$peers/node_modules/.orvello-lock.sha256"
want="$(sha256sum "$peers/package-lock.json" | cut -d' ' -f1)"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  echo "installing MCP peers (npm ci in tests/mcp-peers)"
  (cd "$peers" && npm ci --no-audit --no-fund --loglevel=error)
  echo "$want" > "$stamp"
fi
