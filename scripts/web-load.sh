#!/usr/bin/env bash
# Load runs of the web server on loopback. First: 200 clients (each from a loopback address of its
# own) make 20,000 requests while 50 WebSocket clients poll for updates, beside a thread on the
# sound card's block clock; prints requests per second and latency percentiles; fails on a failed
# request, a late audio block or a descriptor or thread left behind. Arguments: connections,
# requests, WebSocket clients. Then a page run: 50 clients poll the JSON control API (each request
# waiting for a display refresh) while one client loads a static page; prints control requests per
# second and the page latency percentiles. These two measure the server's own capacity (the budget
# that bounds a flood is lifted for them). Last, the attack run: the decoder itself under each
# attack of a stranger with many addresses (busy channels held by their addresses, refused
# requests, refused channels), while an operator's open page polls and the operator loads the page
# anew as a browser does (its connections opened a moment before their requests), once more under
# busy channels with no page open, the operator's browser arriving during the attack, and under
# remote-control channels beside the operator's script; prints a table and fails when a page does
# not load whole within 5 s, the open page loses its channel, the script's channel is closed more
# than once or the decoder takes more than 60 % of a core. Built at -O2 (RelWithDebInfo), as
# scripts/run-decoder.sh builds the program.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="$top/build/load"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOZ_BUILD_TESTS=OFF > /dev/null
cmake --build "$build" -j"$(nproc)" --target web_server_load web_attack_load zozuzori-decoder > /dev/null
"$build/benchmarks/web_server_load" "${1:-200}" "${2:-20000}" "${3:-50}"
"$build/benchmarks/web_server_load" pages 50 10
exec "$build/benchmarks/web_attack_load" "$build/app/zozuzori-decoder" 10
