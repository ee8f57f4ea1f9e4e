#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Safe to run again:
# it only asks apt for what is missing.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build ccache pkg-config git
  libcurl4-openssl-dev nlohmann-json3-dev libyaml-cpp-dev libcpp-httplib-dev
  libre2-dev libpcre2-dev libspdlog-dev libfmt-dev libssl-dev zlib1g-dev libbrotli-dev
  libgumbo-dev
  libgtest-dev libgmock-dev libbenchmark-dev libicu-dev
  ripgrep fd-find
  libwebkit2gtk-4.1-dev xvfb xauth x11-utils
  # the fuzz targets: clang with libFuzzer and the sanitizer runtimes
  clang-16 libclang-rt-16-dev
  chromium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node.js runs the pinned npm packages below; any node and npm on PATH will do.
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

# npm packages, each folder pinned by its lock; `npm ci` runs only when the lock changed since
# the folder's last install.
top=$(cd "$(dirname "$0")/.." && pwd)
npm_ci() {
  local dir="$top/$1"
  local stamp="$dir/node_modules/.orvello-lock-sha256"
  local sum
  sum=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$sum" ]; then
    return 0
  fi
  echo "npm ci in $1"
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  echo "$sum" >"$stamp"
}

npm_ci third_party/tiktoken
npm_ci tests/mcp-peers
npm_ci frontend
npm_ci tests/e2e
