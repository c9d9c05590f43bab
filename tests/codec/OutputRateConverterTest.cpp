/*
 * Checks the conversion of five planes of codec samples to 192 kHz and 176.4 kHz. At the first
 * rate four zeros follow each codec sample; at the second the output runs along straight lines
 * between neighbouring samples, divided by the ratio 4.59375. The conversions go through a shared
 * holder whose output is prefilled with a marker, so positions left alone can be told from written
 * ones.
 */
#include "codec/OutputRateConverter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// Room per plane for input and output alike; the largest block converted here gives 3,840 samples.
constexpr std::uint32_t planeStride = 32768;

struct Planes {
    std::vector<float> codec = std::vector<float>(5 * planeStride, 0.0f);
    std::vector<float> output = std::vector<float>(5 * planeStride, -7.0f); // stale content shows

    std::uint32_t convert(std::uint32_t n, std::uint32_t rate)
    {
        return OutputRateConverter::convert(codec.data(), planeStride, n, output.data(), planeStride, rate);
    }
};

TEST(OutputRateConverterTest, ZeroInsertionAt192kHz)
{
    Planes planes;
    // Values start at 1, so no codec sample passes for an inserted zero, and planes lie 1,000
    // apart, more than the 768 samples, so a value from the wrong plane shows.
    for (std::uint32_t p = 0; p < 5; ++p)
        for (std::uint32_t i = 0; i < 768; ++i)
            planes.codec[p * planeStride + i] = static_cast<float>(p * 1000 + i + 1);
    ASSERT_EQ(planes.convert(768, 192000), 3840u);
    for (std::uint32_t p = 0; p < 5; ++p)
        for (std::uint32_t j = 0; j < 3840; ++j)
            ASSERT_EQ(planes.output[p * planeStride + j], j % 5 == 0 ? planes.codec[p * planeStride + j / 5] : 0.0f)
                << p << " " << j;
    EXPECT_EQ(planes.output[3840], -7.0f) << "nothing beyond the block is written";
}

TEST(OutputRateConverterTest, InterpolationCountsAt176kHz)
{
    // Fractional counts round up: 835 * 4.59375 is about 3,835.78 and gives 3,836, while 32 gives
    // exactly 147.
    struct Case {
        std::uint32_t n, out;
    } cases[] = {{1, 5}, {32, 147}, {768, 3528}, {835, 3836}, {4096, 18816}, {0, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(OutputRateConverter::outputCount(c.n, 176400), c.out) << c.n;
        EXPECT_EQ(OutputRateConverter::outputCount(c.n, 192000), c.n * 5) << c.n;
    }
}

TEST(OutputRateConverterTest, InterpolationFollowsTheCodecSamplesDividedByTheRatio)
{
    // Oracle: a straight line through the codec samples, sampled at j / 4.59375 and divided by
    // the ratio, computed in double; the last codec sample is held to the block's end. Single
    // precision allows a few units in the last place of the largest value.
    for (std::uint32_t n : {1u, 32u, 768u, 835u}) {
        Planes planes;
        for (std::uint32_t p = 0; p < 5; ++p)
            for (std::uint32_t i = 0; i < n; ++i)
                planes.codec[p * planeStride + i] = std::sin(0.01f * static_cast<float>(i * (p + 1))) + 0.25f * p;
        const std::uint32_t total = planes.convert(n, 176400);
        ASSERT_EQ(total, OutputRateConverter::outputCount(n, 176400));
        for (std::uint32_t p = 0; p < 5; ++p) {
            const float* c = &planes.codec[p * planeStride];
            const float* o = &planes.output[p * planeStride];
            EXPECT_FLOAT_EQ(o[0], c[0] / 4.59375f);
            for (std::uint32_t j = 0; j < total; ++j) {
                const double x = j / 4.59375;
                const auto i0 = static_cast<std::uint32_t>(x);
                const double f = x - i0;
                // The position stays below n, so c[i0] is in range; only the right neighbour can
                // fall past the block.
                const double next = i0 + 1 < n ? c[i0 + 1] : c[n - 1];
                const double reference = (c[i0] * (1.0 - f) + next * f) / 4.59375;
                ASSERT_NEAR(o[j], reference, 1e-6) << n << " " << p << " " << j;
            }
            // The tail holds the last codec sample: 4 samples, 5 for a one-sample block.
            const std::uint32_t held = n == 1 ? 5 : 4;
            // For n = 32 the last codec sample sits at output position 142.4, so outputs 143 to
            // 146 hold it; for n = 1 it sits at 0 and all five do.
            for (std::uint32_t j = total - held; j < total; ++j)
                EXPECT_FLOAT_EQ(o[j], c[n - 1] / 4.59375f) << n << " " << j;
        }
    }
}

TEST(OutputRateConverterTest, AnEmptyBlockWritesNothing)
{
    Planes planes;
    EXPECT_EQ(planes.convert(0, 176400), 0u);
    EXPECT_EQ(planes.convert(0, 192000), 0u);
    EXPECT_EQ(planes.output[0], -7.0f);
}

} // namespace
