#!/usr/bin/env bash
# Installs the Debian 12 packages the decoder needs to be built and to run:
#
#     bash scripts/install-deps.sh           # build and run the decoder (scripts/run-decoder.sh)
#     bash scripts/install-deps.sh --tests   # and everything the test command needs besides
#
# Without --tests no browser, no second compiler, no test or benchmark framework and no node is
# installed: a machine at the transmitter needs none of them.
set -euo pipefail

with_tests=""
case "${1:-}" in
  "") ;;
  --tests) with_tests=1 ;;
  *)
    echo "usage: $0 [--tests]" >&2
    exit 2
    ;;
esac

# The compiler and build tools, the libraries the program links, the sound-card library with the
# JACK server (a machine without sound hardware plays through it), the audio-file library the
# program loads at run time for its backup files (its header gives the build the library's types;
# nothing links it), the option parser of the test sender that is built with it, and the time-zone
# data its schedule reads.
packages=(
  build-essential cmake pkg-config git
  libfmt-dev libboost-dev libcli11-dev
  libcrypto++-dev libsodium-dev
  portaudio19-dev libsndfile1 libsndfile1-dev jackd2
  libfftw3-dev libisal-dev
  tzdata
)
if [ -n "$with_tests" ]; then
  packages+=(
    # The test and benchmark frameworks and what only tests include.
    libgtest-dev libgmock-dev googletest libbenchmark-dev nlohmann-json3-dev zlib1g-dev
    # The format check, the static checks of the changed sources, the libFuzzer targets (clang
    # with its run-time libraries), the compiler cache and the build tool the test command drives.
    clang-format clang-tidy clang libclang-rt-14-dev ccache ninja-build
    # The browser tests: headless Chromium, driven from node by playwright-core (npm).
    chromium nodejs
  )
  # Debian's nodejs comes without npm, which is a package of its own there; a nodejs from
  # elsewhere brings its own npm and conflicts with Debian's. Asked for with the rest, so that
  # one package-list update serves the whole install.
  if ! command -v npm > /dev/null; then
    packages+=(npm)
  fi
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
install() {
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "$@"
}
if [ ${#missing[@]} -gt 0 ]; then
  install "${missing[@]}"
fi

# playwright-core for the browser tests, from the committed lock file (it brings no browser: the
# tests use Debian's chromium).
if [ -n "$with_tests" ]; then
  top=$(cd "$(dirname "$0")/.." && pwd)
  (cd "$top/tests/web/browser" && npm ci --no-audit --no-fund --ignore-scripts)
fi
