#!/usr/bin/env bash
# Load run of the web server on loopback: 200 connections making 20,000 requests while 50
# WebSocket clients poll for updates, beside a thread on the sound card's block clock. Prints
# requests per second and latency percentiles; fails on a failed request, a late audio block or a
# descriptor or thread left behind. Arguments: connections, requests, WebSocket clients.
# Then a page run: 50 clients poll the JSON control API (each request waiting for a display
# refresh) while one client loads a static page; prints control requests per second and the page
# latency percentiles. Built at -O2 (RelWithDebInfo), as scripts/run-decoder.sh builds the program.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="$top/build/load"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOZ_BUILD_TESTS=OFF > /dev/null
cmake --build "$build" -j"$(nproc)" --target web_server_load > /dev/null
"$build/benchmarks/web_server_load" "${1:-200}" "${2:-20000}" "${3:-50}"
exec "$build/benchmarks/web_server_load" pages 50 10
