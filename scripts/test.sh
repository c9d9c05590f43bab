#!/usr/bin/env bash
# Installs what is needed, checks the formatting, the include rules and (clang-tidy) the sources the
# last commit changed, then builds and runs the whole test suite three ways: a plain build, a build
# with AddressSanitizer and UndefinedBehaviorSanitizer, and a ThreadSanitizer build for the
# lock-free and threaded code; then runs each libFuzzer target for a bounded time.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
bash "$top/scripts/install-deps.sh" --tests

# The tree is kept formatted.
mapfile -t sources < <(git -C "$top" ls-files '*.cpp' '*.h' '*.h.in' 2>/dev/null || true)
if [ ${#sources[@]} -gt 0 ]; then
  (cd "$top" && clang-format --dry-run --Werror "${sources[@]}")
fi

# Compile flags per build; compiling is most of the run's time. The plain build keeps the
# optimisation the program ships with. Line tables are all the debug information a test run needs
# (file and line in backtraces and sanitizer reports) and compile much faster than full debug
# information. The sanitizer builds do not need -O2: instrumented code at -O2 compiles about three
# times slower than at -O1 without making the tests faster. AddressSanitizer with
# UndefinedBehaviorSanitizer compiles another third faster at -Og, with the same test time;
# ThreadSanitizer and the fuzz targets keep -O1, which runs them faster.
plain_flags="-O2 -g1 -DNDEBUG"
asan_flags="-Og -g1 -DNDEBUG"
sanitizer_flags="-O1 -g1 -DNDEBUG"
# The test code (test programs and their support, compiled three times) is more than half of every
# build's work. Without line tables it compiles about an eighth faster; a failed assertion still
# names its file and line, and a report still names the test's functions. In the plain build it is
# also not optimised: that takes a third off its compile time (a cold plain build on two processors
# with it at -O2 took 1,171 s of user time, against 708 s) for about a tenth more summed test time. The libraries under test
# keep the flags above, but what their headers define (inline functions, templates) is compiled
# into each test program with the test code's flags, and the libraries' own calls may land on that
# copy: in the plain build such code runs unoptimised in the tests. The decoding's bit-exact hashes
# are therefore checked by a program compiled with the build's flags alone (AS_SHIPPED in
# tests/codec), the decoder as it ships. Under AddressSanitizer unoptimised code compiles no
# faster, and under either sanitizer it would keep every local variable in memory, each access
# instrumented.
plain_test_code_flags="-O0 -g0"
sanitizer_test_code_flags="-g0"

# The sound-card tests play through JACK servers with the dummy driver, each test on a server of its
# own that it starts and ends (tests/support/JackServer.h, and the browser run's own): a server one
# test wedged fails that test alone, which then shows the server's log. Where jackd is installed,
# ZOZ_REQUIRE_JACK makes those tests fail rather than skip when they cannot have their server.
# JACK_NO_START_SERVER keeps clients from starting servers of their own.
export JACK_NO_START_SERVER=1
jack_checked=""
check_jack() {
  [ -z "$jack_checked" ] || return 0
  jack_checked=1
  if ! command -v jackd > /dev/null || ! command -v jack_lsp > /dev/null; then
    echo "NOTE: jackd or jack_lsp not found: the sound-card tests that need a JACK server skip." >&2
    return
  fi
  # A JACK server that ended without its clean-up keeps its place in the machine's registry
  # (/dev/shm/jack-shm-registry). JACK gives such a place back only to a server of the same name
  # and has eight, so once eight servers of other names have ended that way no server with a new
  # name can start on the machine until it reboots (the tests' servers give theirs back). With no
  # JACK server running nothing there is in use, and the registry and the servers' segments go.
  if ! grep -qsx -e jackd -e jackdmp /proc/[0-9]*/comm; then
    rm -f /dev/shm/jack-shm-registry /dev/shm/jack_* /dev/shm/jack-* 2> /dev/null || true
  fi
  export ZOZ_REQUIRE_JACK=1
}
# Each of those servers takes a place of the machine's registry of JACK servers, which has eight:
# ctest counts six of them out to the tests (resource `jack`), two left for servers of others.
jack_places=$(mktemp)
printf '{"version": {"major": 1, "minor": 0}, "local": [{"jack": [{"id": "registry", "slots": 6}]}]}\n' \
  > "$jack_places"
trap 'exit 130' INT TERM

# Wall time per stage, so that a growing stage shows in the log.
trap summary EXIT
stage_start=$SECONDS
stage_times=()
stage_done() {
  stage_times+=("$1: $((SECONDS - stage_start)) s")
  echo "== $1: $((SECONDS - stage_start)) s"
  stage_start=$SECONDS
}
summary() {
  local status=$?
  rm -f "$jack_places"
  echo "== Stage times (wall clock, $jobs processors):"
  local t
  for t in "${stage_times[@]}"; do
    echo "  $t"
  done
  if [ "$status" -ne 0 ]; then
    echo "  stopped after $((SECONDS - stage_start)) s of the next stage, exit status $status"
  elif command -v ccache > /dev/null; then
    ccache --show-stats 2>/dev/null | grep -Ei 'hits|misses' | sed 's/^/  ccache: /' || true
  fi
  echo "  total: $SECONDS s"
}

# Compiling is most of a run's time. Where the machine keeps a compiler cache between runs, ccache
# serves every unchanged translation unit from it; the cache is keyed on paths relative to the
# checkout, so a fresh clone in another folder finds what an earlier one compiled.
# A build from nothing (no ccache, or a cache that holds fewer files than the tree has .cpp files)
# compiles each folder's sources a few at a time in one file instead (a unity build), with the test
# framework's headers precompiled once per build: the shared headers are then parsed once per
# combined file rather than once per source. A combined file names its parts by absolute path, so
# a cache filled that way serves only this checkout's folder; the cache records that it was (a
# marker file in it), and later runs with it build the same way, so that they find what the first
# one compiled. That choice is the plain build's: day-to-day builds fill the cache with plain
# objects only, so the sanitizer and fuzz builds would find nothing of theirs from another folder
# and are always unity builds (a second run in the same checkout still finds what they compiled).
cold_build=(-DZOZ_UNITY_BUILD=ON -DZOZ_TEST_PCH=ON)
launcher=("${cold_build[@]}")
compiler_cache=()
if command -v ccache > /dev/null; then
  export CCACHE_BASEDIR="$top" CCACHE_NOHASHDIR=1
  # A precompiled header is cached only with these two relaxations: the header's macros are
  # taken to be what they were, and __DATE__/__TIME__ (which nothing here uses) are not checked.
  export CCACHE_SLOPPINESS="pch_defines,time_macros"
  # On a miss ccache would run the preprocessor once more, to look the object up by its output; in
  # depend mode it takes the headers the compiler itself lists (-MD, which every compile here
  # writes) instead. A cold build of the codec's tests and what they link (not as unity files) took
  # 198 s against 221 s on two processors, and a second build folder found the same objects; a
  # folder's tests combined in one file take 2-3 s to preprocess.
  export CCACHE_DEPEND=1
  cache_dir=$(ccache -k cache_dir)
  cached_files=$(ccache --print-stats 2>/dev/null | awk '$1 == "files_in_cache" { print $2 }')
  unity_marker="$cache_dir/zozuzori-unity-builds"
  source_count=$(git -C "$top" ls-files '*.cpp' 2>/dev/null | wc -l)
  if [ -e "$unity_marker" ] || [ "${cached_files:-0}" -lt "$source_count" ]; then
    mkdir -p "$cache_dir"
    touch "$unity_marker"
    launcher=("${cold_build[@]}")
    echo "Compiler cache $cache_dir: unity builds (${cached_files:-0} files cached)."
  else
    launcher=(-DZOZ_UNITY_BUILD=OFF -DZOZ_TEST_PCH=OFF)
    echo "Compiler cache $cache_dir: one source at a time (${cached_files} files cached)."
  fi
  compiler_cache=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  ccache --zero-stats > /dev/null 2>&1 || true
fi

# Ninja starts a target's compiles before the libraries it links are done, which keeps every
# processor busy; a build folder made earlier with another generator keeps that one.
generator() {
  if [ ! -f "$1/CMakeCache.txt" ] && command -v ninja > /dev/null; then
    echo "-GNinja"
  fi
}

# The slowest tests of a stage, from its ctest output, so that a growing test shows.
slowest_tests() {
  echo "Slowest tests of this stage:"
  grep -E 'Test +#[0-9]+: .* sec$' "$1" | sed -E 's/^.*Test +#[0-9]+: ([^ ]+) .* ([0-9.]+) sec$/\2 s  \1/' \
    | sort -rn | awk 'NR <= 10 { print "  " $0 }'
}

# Runs ctest with the given arguments, keeping its output for the summary. No test is retried: a
# test that fails under load shows a fault or a wrong expectation.
# Every stage runs one test more than there are processors: the plain stage's tests wait more than
# they compute (the browser runs on pages, the real-time cases on servers and the clock), and the
# sanitizer stages' end-to-end and JACK cases wait for their programs and servers. Measured side by
# side on two processors each (the others busy), the plain stage's tests took 819 s against 939 s,
# the processors idle 15 % of it instead of 26 %, and the AddressSanitizer stage's 565 s against
# 644 s, idle 4 % instead of 15 %; with one test per processor the ThreadSanitizer stage's tests
# left the processors idle 13 % of their 489 s.
ctest_jobs=$((jobs + 1))
run_ctest() {
  local dir=$1
  shift
  local status=0
  ctest --test-dir "$dir" --output-on-failure -j"$ctest_jobs" --resource-spec-file "$jack_places" "$@" 2>&1 \
    | tee "$dir/ctest.log" || status=$?
  slowest_tests "$dir/ctest.log"
  return "$status"
}

build_and_test() {
  local dir=$1 sanitize=$2 labels=$3 benchmarks=$4 flags=$5 test_code_flags=$6
  local mode=("${launcher[@]}")
  if [ -n "$sanitize" ]; then
    # The plain build measured the machine's FFT plans already: the same for every build.
    mode=("${cold_build[@]}" -DZOZ_FFT_WISDOM_FROM="$top/build/test/fftw.wisdom")
  fi
  cmake $(generator "$dir") -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOZ_SANITIZE="$sanitize" \
    -DZOZ_BUILD_BENCHMARKS="$benchmarks" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" -DZOZ_TEST_CODE_FLAGS="$test_code_flags" "${mode[@]}" \
    "${compiler_cache[@]}"
  if [ -n "$labels" ]; then
    # Only the test programs of the chosen folders.
    local targets=()
    for label in ${labels//|/ }; do
      targets+=(--target "${label}_tests")
    done
    cmake --build "$dir" -j"$jobs" "${targets[@]}"
  elif [ -n "$sanitize" ]; then
    # Every test program and what its tests start, not the programs no test runs.
    cmake --build "$dir" -j"$jobs" --target zoz_test_programs
  else
    cmake --build "$dir" -j"$jobs"
  fi
  check_jack
  local skip=()
  if [ "$sanitize" = thread ]; then
    # Long signal measurements on one thread: nothing for ThreadSanitizer to check there.
    skip=(-LE single-threaded)
  fi
  if [ -n "$labels" ]; then
    run_ctest "$dir" -L "$labels" "${skip[@]}"
  else
    run_ctest "$dir"
  fi
}

# The layers point one way (ARCHITECTURE.md).
bash "$top/scripts/check-includes.sh"
stage_done "package check, format check and include rules"
# The sources the last commit changed pass clang-tidy's checks (.clang-tidy); seconds per source.
bash "$top/scripts/tidy-changed.sh" "$top/build/tidy"
stage_done "clang-tidy on the last commit's sources"
# The benchmarks are built (so that they keep compiling) but not run.
build_and_test "$top/build/test" "" "" ON "$plain_flags" "$plain_test_code_flags"
stage_done "plain build and tests"
ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS="suppressions=$top/scripts/lsan-suppressions.txt" \
  UBSAN_OPTIONS=print_stacktrace=1 build_and_test "$top/build/asan" "address;undefined" "" OFF "$asan_flags" "$sanitizer_test_code_flags"
stage_done "AddressSanitizer and UndefinedBehaviorSanitizer build and tests"
# Every folder with threads or lock-free hand-overs: logger queue, FIFOs, counting signals, status
# sink, receiver, output and decoder threads, autosave, RDS text sources, output buffer, sound-card request
# thread and streams, output stages, NMEA reader, web server threads, the monitoring player's and
# backup player's hand-overs, the controller's thread.
TSAN_OPTIONS=halt_on_error=1 build_and_test "$top/build/tsan" "thread" \
  "foundation|platform|reception|decoding|codec|params|pages|mpx|rds|gps|soundcard|playout|web|monitor|app" \
  OFF "$sanitizer_flags" "$sanitizer_test_code_flags"
stage_done "ThreadSanitizer build and tests"

# libFuzzer targets (clang): a bounded run each, as many at a time as there are processors; a
# crash or sanitizer report fails the run. Each run starts from an empty corpus, and most of what
# a target finds it finds in the first seconds.
fuzz_dir="$top/build/fuzz"
fuzz_seconds=${ZOZ_FUZZ_SECONDS:-20}
if compgen -G "$top/tests/fuzz/*_fuzz.cpp" > /dev/null; then
  CC=clang CXX=clang++ cmake $(generator "$fuzz_dir") -S "$top" -B "$fuzz_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOZ_BUILD_FUZZ=ON \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="$sanitizer_flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$sanitizer_flags" \
    "${cold_build[@]}" "${compiler_cache[@]}"
  targets=()
  for source in "$top"/tests/fuzz/*_fuzz.cpp; do
    targets+=(--target "$(basename "$source" .cpp)")
  done
  cmake --build "$fuzz_dir" -j"$jobs" "${targets[@]}"

  fuzz_logs=$(mktemp -d)
  fuzz_pids=()
  fuzz_names=()
  running_fuzzers() {
    local n=0 pid
    for pid in "${fuzz_pids[@]}"; do
      if kill -0 "$pid" 2>/dev/null; then
        n=$((n + 1))
      fi
    done
    echo "$n"
  }
  for fuzzer in "$fuzz_dir"/tests/fuzz/*_fuzz; do
    [ -x "$fuzzer" ] || continue
    while [ "$(running_fuzzers)" -ge "$jobs" ]; do
      sleep 1
    done
    name=$(basename "$fuzzer")
    echo "fuzzing $name for ${fuzz_seconds} s"
    (
      corpus=$(mktemp -d)
      status=0
      "$fuzzer" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -print_final_stats=1 "$corpus" \
        > "$fuzz_logs/$name.log" 2>&1 || status=$?
      rm -rf "$corpus"
      exit "$status"
    ) &
    fuzz_pids+=($!)
    fuzz_names+=("$name")
  done
  fuzz_failed=0
  for i in "${!fuzz_pids[@]}"; do
    name=${fuzz_names[$i]}
    if wait "${fuzz_pids[$i]}"; then
      echo "fuzzing $name: no finding ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' \
        "$fuzz_logs/$name.log" | grep -o '[0-9]*$' || echo '?') runs)"
    else
      echo "fuzzing $name FAILED:" >&2
      cat "$fuzz_logs/$name.log" >&2
      fuzz_failed=1
    fi
  done
  rm -rf "$fuzz_logs"
  [ "$fuzz_failed" -eq 0 ]
  stage_done "fuzz build and runs"
fi
