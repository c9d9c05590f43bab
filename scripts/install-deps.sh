#!/usr/bin/env bash
# Installs every Debian 12 package that the build, the tests and the program need.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libfmt-dev libboost-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libcrypto++-dev libsodium-dev
  portaudio19-dev libsndfile1 jackd2
  libfftw3-dev libisal-dev
  nlohmann-json3-dev
  tzdata clang-format clang libclang-rt-14-dev ccache
  zlib1g-dev
  # The browser tests: headless Chromium, driven from node by playwright-core (npm).
  chromium nodejs
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

# playwright-core for the browser tests, from the committed lock file (it brings no browser: the
# tests use Debian's chromium).
top=$(cd "$(dirname "$0")/.." && pwd)
if command -v npm > /dev/null; then
  (cd "$top/tests/web/browser" && npm ci --no-audit --no-fund --ignore-scripts)
else
  echo "npm is missing: the browser tests will be skipped" >&2
fi
