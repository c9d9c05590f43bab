#pragma once

#include <gtest/gtest.h>

namespace zoztest {

// Whether this build is instrumented by ThreadSanitizer.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool threadSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool threadSanitizerBuild = true;
#else
inline constexpr bool threadSanitizerBuild = false;
#endif
#else
inline constexpr bool threadSanitizerBuild = false;
#endif

// Whether this build is instrumented by AddressSanitizer.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool addressSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool addressSanitizerBuild = true;
#else
inline constexpr bool addressSanitizerBuild = false;
#endif
#else
inline constexpr bool addressSanitizerBuild = false;
#endif

// The part of its simulated stretch a long simulation on one thread runs: all of it in the plain
// build, which holds its hour- and minute-long claims; a share of it under the sanitizers, which
// run it four times slower and check every step's memory and arithmetic, and which every code path
// of the simulation reaches within that share too. Each such test says how it divides its stretch.
inline constexpr bool shortSimulations = threadSanitizerBuild || addressSanitizerBuild;

// Resident memory under a sanitizer also counts its shadow of every page written and its
// allocator's caches and quarantine per thread: a bound on what a step makes resident holds only in
// the plain build, which checks it.
inline constexpr bool residentMemoryIsTheProgramsOwn = !threadSanitizerBuild && !addressSanitizerBuild;

} // namespace zoztest

// At the start of a long simulation that runs on one thread only: ThreadSanitizer has nothing to
// check in it and runs it ten times slower, so its build leaves it to the plain and
// AddressSanitizer builds.
#define ZOZ_SKIP_SINGLE_THREADED_SIMULATION_UNDER_TSAN()                                                               \
    do {                                                                                                               \
        if (::zoztest::threadSanitizerBuild)                                                                           \
            GTEST_SKIP() << "a single-threaded simulation: left to the plain and AddressSanitizer builds";             \
    } while (false)

// At the start of an end-to-end test whose claim is what the real program puts on the air in real
// time (recorded and judged): the instrumented program cannot keep up with a sound card at
// 192 kHz beside anything else, and alone it held both processors for minutes of the run. The
// program's roads under AddressSanitizer run in the end-to-end tests that judge no recording.
#define ZOZ_SKIP_RECORDED_FEED_UNDER_SANITIZERS()                                                                      \
    do {                                                                                                               \
        if (::zoztest::addressSanitizerBuild || ::zoztest::threadSanitizerBuild)                                       \
            GTEST_SKIP() << "what reaches the transmitter in real time: left to the plain build";                      \
    } while (false)
