#!/usr/bin/env bash
# Takes the README's pictures (docs/*.png) anew from the program as it is now: builds the decoder
# and the test sender, starts a JACK server of its own (the displays draw what the program plays)
# and runs the browser cases that draw the pictures, which write them into docs/. Needs what the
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

server="zoz-pictures-$$"
export JACK_NO_START_SERVER=1 JACK_DEFAULT_SERVER="$server"
jackd -n "$server" --no-realtime -d dummy -r 192000 > "$build/jackd.log" 2>&1 &
jack=$!
trap 'kill -TERM "$jack" 2> /dev/null; wait "$jack" 2> /dev/null || true' EXIT
for _ in $(seq 50); do
    jack_lsp > /dev/null 2>&1 && break
    sleep 0.1
done

ZOZ_README_PICTURES="$top/docs" ZOZ_REQUIRE_JACK=1 node "$top/tests/web/browser/run.js" \
    --host "$build/app/zozuzori-decoder" --sender "$build/tools/zozuzori-testsend" \
    --out "$build/browser-screenshots" --only "README's pictures"
