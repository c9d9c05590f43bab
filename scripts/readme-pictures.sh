#!/usr/bin/env bash
# Takes the README's pictures (docs/*.png) anew from the program as it is now: builds the decoder
# and the test sender and runs the browser cases that draw the pictures, which write them into
# docs/; the browser run starts the JACK servers its programs play on (the displays draw what the
# program plays). Needs what the
# tests need (scripts/install-deps.sh --tests: Chromium and the browser tests' npm packages).
#   bash scripts/readme-pictures.sh
# BUILD=<folder> uses a build folder configured already (build/test after the test command, say);
# JOBS=<n> sets the build's parallel jobs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD:-$top/build/pictures}"
if [ -z "${BUILD:-}" ]; then
    cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOZ_BUILD_TESTS=OFF -DZOZ_BUILD_BENCHMARKS=OFF \
        > /dev/null
fi
cmake --build "$build" --target zozuzori-decoder zozuzori-testsend -j"${JOBS:-$(nproc)}"

export JACK_NO_START_SERVER=1
ZOZ_README_PICTURES="$top/docs" ZOZ_REQUIRE_JACK=1 node "$top/tests/web/browser/run.js" \
    --host "$build/app/zozuzori-decoder" --sender "$build/tools/zozuzori-testsend" \
    --out "$build/browser-screenshots" --only "README's pictures"
