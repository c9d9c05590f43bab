#!/usr/bin/env bash
# Installs what is needed, builds the decoder and runs it: its settings come from
# $HOME/zozuzori-decoder.ini (the defaults where there is none), its web interface is on port 8080.
# Stop it with Ctrl-C. The build is optimised at -O2 (RelWithDebInfo), the optimisation the test
# command's plain build tests and the speed table measures; -O3 (Release) measured the same within
# the machine's noise (benchmarks/README.md, "Build type").
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh"
cmake -S "$top" -B "$top/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOZ_BUILD_TESTS=OFF -DZOZ_BUILD_BENCHMARKS=OFF
cmake --build "$top/build/release" --target zozuzori-decoder -j"$(nproc)"
exec "$top/build/release/app/zozuzori-decoder"
