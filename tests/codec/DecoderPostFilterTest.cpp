#include "codec/DecoderPostFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

TEST(DecoderPostFilterTest, AlternatingInputIsExpandedAsWorkedOut)
{
    DecoderPostFilter filter;
    float x[4] = {0.5f, -0.5f, 0.5f, -0.5f};
    filter.process(x, 4);
    EXPECT_EQ(x[0], 0.5f);
    EXPECT_EQ(x[1], -1.0168864727020264f);
    EXPECT_EQ(x[2], 1.7868473529815674f);
    EXPECT_EQ(x[3], -2.138103485107422f);

    std::vector<float> longer(4000);
    for (std::size_t i = 0; i < longer.size(); ++i)
        longer[i] = (i % 2 == 0) ? 0.5f : -0.5f;
    DecoderPostFilter settled;
    settled.process(longer.data(), static_cast<std::uint32_t>(longer.size()));
    EXPECT_NEAR(std::fabs(longer.back()), 2.51f, 0.02f);
}

TEST(DecoderPostFilterTest, SilenceAndConstantsPassUnchanged)
{
    DecoderPostFilter filter;
    std::vector<float> silence(256, 0.0f);
    filter.process(silence.data(), 256);
    for (float v : silence)
        EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(filter.highEnvelope, 0.0f);
    EXPECT_EQ(filter.bandEnvelope, 0.0f);

    DecoderPostFilter constant;
    std::vector<float> c(512, 0.3f);
    constant.process(c.data(), 512);
    for (float v : c)
        EXPECT_EQ(v, 0.3f);
}

TEST(DecoderPostFilterTest, GuardsResetRunawayStateAtTheNextCall)
{
    struct Case {
        double in, out;
    } cases[] = {{5e27, 0.0}, {-5e27, 0.0}, {std::numeric_limits<double>::quiet_NaN(), 0.0}, {-3.95e27, -3.9e27},
        {3.95e27, 3.95e27}};
    for (const Case& c : cases) {
        DecoderPostFilter filter;
        filter.previousInput = static_cast<float>(c.in);
        filter.highPassState[1] = c.in;
        filter.process(nullptr, 0);
        EXPECT_EQ(filter.previousInput, static_cast<float>(c.out)) << c.in;
        EXPECT_EQ(filter.highPassState[1], c.out) << c.in;
    }
}

TEST(DecoderPostFilterTest, BlockSizesDoNotChangeTheOutput)
{
    std::vector<float> input(3000);
    std::uint32_t seed = 12345;
    for (float& v : input) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<float>(static_cast<std::int32_t>(seed >> 8) % 20000) / 20000.0f;
    }
    std::vector<float> whole = input;
    DecoderPostFilter a;
    a.process(whole.data(), static_cast<std::uint32_t>(whole.size()));

    std::vector<float> chunked = input;
    DecoderPostFilter b;
    const std::uint32_t sizes[] = {1, 7, 64, 0, 333, 5};
    std::size_t pos = 0;
    for (std::size_t k = 0; pos < chunked.size(); ++k) {
        const std::uint32_t n = std::min<std::uint32_t>(sizes[k % 6], static_cast<std::uint32_t>(chunked.size() - pos));
        b.process(chunked.data() + pos, n);
        pos += n;
    }
    EXPECT_EQ(whole, chunked);
}

TEST(DecoderPostFilterTest, ResetThenFeedMatchesAFreshFilter)
{
    std::vector<float> input(2000);
    std::uint32_t seed = 777;
    for (float& v : input) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<float>(static_cast<std::int32_t>(seed >> 8) % 20000) / 10000.0f - 1.0f;
    }
    DecoderPostFilter used;
    std::vector<float> first = input;
    used.process(first.data(), 1000); // leaves every member of the state non-zero
    ASSERT_NE(used.bandOutputs[0], 0.0);
    used.reset();

    DecoderPostFilter fresh;
    std::vector<float> a = input, b = input;
    used.process(a.data(), static_cast<std::uint32_t>(a.size()));
    fresh.process(b.data(), static_cast<std::uint32_t>(b.size()));
    EXPECT_EQ(a, b);
}

TEST(DecoderPostFilterTest, SamplesNearTheFloatLimitStayFinite)
{
    // Steps between samples of opposite sign near the float limit overflow; the output is held
    // at the limit and never becomes an infinity or a NaN, in this block or the next.
    const float big = 3.0e38f;
    std::vector<float> block = {big, -big, big, -big, 1.0f, 0.0f, -big, 0.5f};
    DecoderPostFilter filter;
    for (int round = 0; round < 2; ++round) {
        std::vector<float> out = block;
        filter.process(out.data(), static_cast<std::uint32_t>(out.size()));
        for (float v : out)
            EXPECT_TRUE(std::isfinite(v)) << round << " " << v;
    }
}

} // namespace
