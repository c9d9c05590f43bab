#!/usr/bin/env bash
# Installs what is needed, builds and runs the whole test suite three ways: a plain build, a build
# with AddressSanitizer and UndefinedBehaviorSanitizer, and a ThreadSanitizer build for the
# lock-free and threaded code.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
bash "$top/scripts/install-deps.sh"

# The tree is kept formatted.
mapfile -t sources < <(git -C "$top" ls-files '*.cpp' '*.h' '*.h.in' 2>/dev/null || true)
if [ ${#sources[@]} -gt 0 ]; then
  (cd "$top" && clang-format --dry-run --Werror "${sources[@]}")
fi

build_and_test() {
  local dir=$1 sanitize=$2 labels=$3
  cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOZ_SANITIZE="$sanitize" -DZOZ_BUILD_BENCHMARKS="$4"
  if [ -n "$labels" ]; then
    # Only the test programs of the chosen folders.
    local targets=()
    for label in ${labels//|/ }; do
      targets+=(--target "${label}_tests")
    done
    cmake --build "$dir" -j"$jobs" "${targets[@]}"
  else
    cmake --build "$dir" -j"$jobs"
  fi
  if [ -n "$labels" ]; then
    ctest --test-dir "$dir" --output-on-failure -j"$jobs" -L "$labels"
  else
    ctest --test-dir "$dir" --output-on-failure -j"$jobs"
  fi
}

build_and_test "$top/build/test" "" "" ON
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  build_and_test "$top/build/asan" "address;undefined" "" OFF
# Threaded and lock-free code: logger queue, FIFOs, counting signals, status sink, receiver and
# decoder threads, autosave, RDS text sources, output buffer.
TSAN_OPTIONS=halt_on_error=1 build_and_test "$top/build/tsan" "thread" "foundation|platform|reception|codec|params|mpx" OFF

# libFuzzer targets (clang): a short bounded run each; a crash or sanitizer report fails the run.
fuzz_dir="$top/build/fuzz"
if compgen -G "$top/tests/fuzz/*_fuzz.cpp" > /dev/null; then
  CC=clang CXX=clang++ cmake -S "$top" -B "$fuzz_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOZ_BUILD_FUZZ=ON
  targets=()
  for source in "$top"/tests/fuzz/*_fuzz.cpp; do
    targets+=(--target "$(basename "$source" .cpp)")
  done
  cmake --build "$fuzz_dir" -j"$jobs" "${targets[@]}"
  for fuzzer in "$fuzz_dir"/tests/fuzz/*_fuzz; do
    [ -x "$fuzzer" ] || continue
    corpus=$(mktemp -d)
    echo "fuzzing $(basename "$fuzzer")"
    "$fuzzer" -max_total_time="${ZOZ_FUZZ_SECONDS:-30}" -rss_limit_mb=2048 -print_final_stats=1 "$corpus"
    rm -rf "$corpus"
  done
fi
