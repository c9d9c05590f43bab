// The MPX rebuilding's loops were rewritten as vector lanes with every operation and its order
// kept: its output must not have changed by one bit. A fixed stream, loud enough to keep the peak
// limiter working, goes through the whole block step with either modulator, and the hash of every
// output sample (and its pilot phase) is compared with the hash the step gave before.
#include "tests/mpx/MpxChain.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

std::uint64_t hashOf(const std::vector<float>& a, const std::vector<float>& b)
{
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const auto* v : {&a, &b})
        for (float x : *v) {
            const auto word = std::bit_cast<std::uint32_t>(x);
            for (int k = 0; k < 4; ++k) {
                h ^= (word >> (8 * k)) & 0xffu;
                h *= 0x100000001b3ull;
            }
        }
    return h;
}

struct Case {
    const char* name;
    bool enhanced;
    bool highTilt;
    std::uint64_t hash;
};

TEST(MpxOutputHash, StaysAsBefore)
{
    const Case cases[] = {
        {"1024", false, false, 0x9e1855cef2b9a391ull},
        {"8192", true, false, 0x3d3214b8db63b0f7ull},
        {"1024_high_tilt", false, true, 0xda9d4d02bff9f83aull},
        {"8192_high_tilt", true, true, 0xe1c55675e32098f4ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mpxtest::Chain chain;
        chain.settings.enhancedStream = c.enhanced;
        chain.settings.highTiltOn = c.highTilt;
        chain.settings.highTiltRc = 3.0f;
        chain.codec[0] = [](double t) { return 0.9 * std::sin(2.0 * mpxtest::pi * 1'100.0 * t); };
        chain.codec[1] = [](double t) { return -0.7 * std::sin(2.0 * mpxtest::pi * 2'900.0 * t); };
        chain.codec[2] = [](double t) { return 0.05 * std::sin(2.0 * mpxtest::pi * 700.0 * t); };
        chain.stream(0, 1.5, 0.8f);
        std::vector<float> mpx;
        std::vector<float> phase;
        // Half a second from 0.5 s on: after the start-up of the frames and the limiter, before
        // the end, which the longer modulator has not written yet.
        const auto half = static_cast<std::uint32_t>(chain.rate / 2);
        ASSERT_TRUE(chain.read(half, half, mpx, phase));
        const std::uint64_t hash = hashOf(mpx, phase);
        if (std::getenv("ZOZ_PRINT_MPX_HASHES") != nullptr)
            std::printf("        {\"%s\", %s, %s, 0x%016llxull},\n", c.name, c.enhanced ? "true" : "false",
                c.highTilt ? "true" : "false", static_cast<unsigned long long>(hash));
        EXPECT_EQ(hash, c.hash) << "the MPX output changed";
    }
}

} // namespace
