#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace zoztest {

// Whether a JACK server answers on this machine. Asked with jack_lsp, which must not start a
// server of its own (JACK_NO_START_SERVER), and given a bounded time.
inline bool jackServerReachable()
{
    static const bool reachable = std::system("JACK_NO_START_SERVER=1 timeout 30 jack_lsp >/dev/null 2>&1") == 0;
    return reachable;
}

// Set to 1 by the test script, which runs a dummy JACK server for the whole run: a missing server
// is then a failure, not a reason to skip.
inline bool jackRequired()
{
    const char* value = std::getenv("ZOZ_REQUIRE_JACK");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

inline constexpr const char* noJackMessage = "no JACK server: start `jackd -d dummy -r 192000`";

} // namespace zoztest

// At the start of a test that plays through a real JACK server: skips the test when none answers,
// or fails it when ZOZ_REQUIRE_JACK=1.
#define ZOZ_REQUIRE_JACK_SERVER()                                                                                      \
    do {                                                                                                               \
        if (!::zoztest::jackServerReachable()) {                                                                       \
            if (::zoztest::jackRequired())                                                                             \
                FAIL() << ::zoztest::noJackMessage;                                                                    \
            GTEST_SKIP() << ::zoztest::noJackMessage;                                                                  \
        }                                                                                                              \
    } while (false)
