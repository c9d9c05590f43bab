#include "dsp/BandMask.h"
#include "mpx/BandMaskFilter.h"

#include "tests/mpx/MpxTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// The gain of bin k (both floats of a bin carry it).
template <std::uint32_t N> float gain(const BandMask<N>& m, std::uint32_t k)
{
    EXPECT_EQ(m.mask[2 * k], m.mask[2 * k + 1]) << "bin " << k;
    return m.mask[2 * k];
}

// The last bin with a non-zero gain at or above `from`.
template <std::uint32_t N> std::uint32_t lastNonZero(const BandMask<N>& m, std::uint32_t from)
{
    std::uint32_t last = from;
    for (std::uint32_t k = from; k <= N / 2; ++k)
        if (gain(m, k) != 0.0f)
            last = k;
    return last;
}

struct AudioMaskCase {
    std::uint32_t rate;
    std::uint32_t highBin;
    float skirtFactor;
    std::int32_t highSkirtStart;
    std::int32_t highSkirtEnd;
};

// The audio band mask of the band stage (0 to 16,500 Hz, 500 Hz skirt) at both output rates.
template <std::uint32_t N> void checkAudioMask(const AudioMaskCase& c)
{
    auto m = mpxtest::make<BandMask<N>>();
    m->build(0, 16'500, 500, c.rate);
    EXPECT_EQ(m->maskSampleRate, c.rate);
    EXPECT_EQ(m->lowSkirtEnd, 0);
    EXPECT_EQ(m->highSkirtStart, c.highSkirtStart);
    EXPECT_EQ(m->highSkirtEnd, c.highSkirtEnd);
    EXPECT_NEAR(BandMask<N>::skirtFactor(500, static_cast<float>(c.rate) / N), c.skirtFactor, 5e-7f);
    // The pass band is untouched, the skirt falls by the factor per bin from the band edge on,
    // the first gain below 2^-19 is the last one written and the cleared range starts after it.
    for (std::uint32_t k = 0; k <= c.highBin; ++k)
        ASSERT_EQ(gain(*m, k), 1.0f) << k;
    const std::uint32_t last = lastNonZero(*m, c.highBin);
    float expected = 1.0f;
    for (std::uint32_t k = c.highBin; k <= last; ++k) {
        ASSERT_FLOAT_EQ(gain(*m, k), expected) << k;
        expected *= BandMask<N>::skirtFactor(500, static_cast<float>(c.rate) / N);
    }
    EXPECT_LT(gain(*m, last), 1.0f / 524'288.0f);
    EXPECT_GE(gain(*m, last - 1), 1.0f / 524'288.0f);
    EXPECT_EQ(m->highSkirtEnd, static_cast<std::int32_t>((2 * last + 7) & ~7u));

    // Building again for the same rate changes nothing; a rate of 0 builds nothing.
    m->mask[3] = -1.0f;
    m->build(0, 16'500, 500, c.rate);
    EXPECT_EQ(m->mask[3], -1.0f);
    auto unbuilt = mpxtest::make<BandMask<N>>();
    unbuilt->build(0, 16'500, 500, 0);
    EXPECT_EQ(unbuilt->maskSampleRate, 0u);
}

TEST(BandMask, audioMaskFigures)
{
    checkAudioMask<1'024>({192'000, 88, 0.30881616f, 176, 200});
    checkAudioMask<1'024>({176'400, 96, 0.3478404f, 192, 224});
    checkAudioMask<8'192>({192'000, 704, 0.88690001f, 1'408, 1'632});
    checkAudioMask<8'192>({176'400, 767, 0.8957865f, 1'536, 1'776});
}

TEST(BandMask, lowerSkirtFallsFromTheLowerEdgeDownwards)
{
    // 4 kHz to 8 kHz at 192 kHz, 1,024 points: lower bin 21 (3,937.5 Hz) keeps 1, bins below fall.
    auto m = mpxtest::make<BandMask<1'024>>();
    m->build(4'000, 8'000, 500, 192'000);
    EXPECT_EQ(m->lowSkirtEnd, 48); // (2 * 21 + 7) rounded down to a multiple of 8
    const float factor = BandMask<1'024>::skirtFactor(500, 187.5f);
    float expected = 1.0f;
    for (std::int32_t k = 21; k >= 0; --k) {
        ASSERT_FLOAT_EQ(gain(*m, static_cast<std::uint32_t>(k)), expected) << k;
        expected = expected < 1.0f / 524'288.0f ? 0.0f : expected * factor;
    }
    EXPECT_EQ(gain(*m, 0), 0.0f); // 0.3088^21 is far below 2^-19
}

TEST(BandMask, applyMultipliesTheSkirtsAndClearsAboveTheUpperOne)
{
    auto m = mpxtest::make<BandMask<1'024>>();
    m->build(0, 16'500, 500, 192'000);
    std::vector<float> spectrum(1'024 + 2, 2.0f);
    m->apply(spectrum.data());
    // From highSkirtEnd (200: bin 100, 18,750 Hz, the skirt's last tiny gain) up everything is 0.
    for (std::uint32_t i = 0; i < 200; ++i)
        ASSERT_FLOAT_EQ(spectrum[i], 2.0f * m->mask[i]) << i;
    for (std::uint32_t i = 200; i <= 1'024; ++i)
        ASSERT_EQ(spectrum[i], 0.0f) << i;
    EXPECT_EQ(spectrum[1'025], 2.0f); // imaginary part of the top bin: left as the transform gave it
}

// The limiter's masks at four times the output rate, 150 Hz skirts: the audio band alone, and the
// audio band merged with the stereo band 21.5-54.5 kHz. Neither passes anything around the pilot
// or at and above the RDS carrier.
TEST(BandMask, limiterMasksFigures)
{
    {
        auto f = mpxtest::make<BandMaskFilter<1'024>>(192'000u);
        const auto& wide = f->wideBandMask;
        const auto& mono = f->monoBandMask;
        EXPECT_FLOAT_EQ(BandMask<4'096>::skirtFactor(150, 187.5f), 0.25f);
        EXPECT_EQ(wide.lowSkirtEnd, 0);
        EXPECT_EQ(wide.highSkirtStart, 176);
        EXPECT_EQ(wide.highSkirtEnd, 608);
        EXPECT_EQ(mono.highSkirtStart, 176);
        EXPECT_EQ(mono.highSkirtEnd, 200);
        for (std::uint32_t k = 99; k <= 103; ++k) // 18,562.5 to 19,312.5 Hz
            EXPECT_EQ(gain(wide, k), 0.0f) << k;
        EXPECT_GT(gain(wide, 98), 0.0f);
        EXPECT_GT(gain(wide, 104), 0.0f);
        for (std::uint32_t k = 302; k <= 2'048; ++k)
            ASSERT_EQ(gain(wide, k), 0.0f) << k;
        for (std::uint32_t k = 114; k <= 291; ++k)
            ASSERT_EQ(gain(wide, k), 1.0f) << k;
        for (std::uint32_t k = 100; k <= 2'048; ++k)
            ASSERT_EQ(gain(mono, k), 0.0f) << k;
    }
    {
        auto f = mpxtest::make<BandMaskFilter<8'192>>(192'000u);
        const auto& wide = f->wideBandMask;
        EXPECT_NEAR(BandMask<32'768>::skirtFactor(150, 23.4375f), 0.65393484f, 1e-7f);
        EXPECT_EQ(wide.highSkirtStart, 1'408);
        EXPECT_EQ(wide.highSkirtEnd, 4'720);
        for (std::uint32_t k = 737; k <= 884; ++k) // 17,273 to 20,719 Hz
            ASSERT_EQ(gain(wide, k), 0.0f) << k;
        EXPECT_GT(gain(wide, 736), 0.0f);
        EXPECT_GT(gain(wide, 885), 0.0f);
        for (std::uint32_t k = 2'359; k <= 16'384; ++k)
            ASSERT_EQ(gain(wide, k), 0.0f) << k;
        // 57 kHz, the RDS carrier, lies well inside the cleared range.
        EXPECT_EQ(gain(wide, 57'000 * 8'192 / 192'000), 0.0f);
    }
    EXPECT_NEAR(BandMask<32'768>::skirtFactor(150, 176'400.0f / 8'192), 0.6788f, 1e-4f);
}

} // namespace
