#include "mpx/morebits1ch_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

namespace {

constexpr std::int32_t frameLength = 16; // bins 0 to 8

std::vector<float> spectrumOf(const std::vector<std::complex<float>>& bins)
{
    std::vector<float> s(frameLength + 8, 0.0f);
    for (std::size_t k = 0; k < bins.size(); ++k) {
        s[2 * k] = bins[k].real();
        s[2 * k + 1] = bins[k].imag();
    }
    return s;
}

std::complex<float> bin(const std::vector<float>& s, int k)
{
    return {s[2 * k], s[2 * k + 1]};
}

TEST(Morebits1chFilter, noThresholdAndNoKneeLeavesTheSpectrum)
{
    std::mt19937 rng(3);
    std::normal_distribution<float> d(0.0f, 2.0f);
    std::vector<std::complex<float>> bins(frameLength / 2 + 1);
    for (auto& b : bins)
        b = {d(rng), d(rng)};
    std::vector<float> source = spectrumOf(bins);
    std::vector<float> limited(frameLength + 8, 0.0f);
    morebits1ch_filter(0.0f, 0.0f, 1.38f, limited.data(), frameLength, 0, source.data());
    for (int k = 0; k <= frameLength / 2; ++k) {
        EXPECT_FLOAT_EQ(bin(limited, k).real(), bins[k].real()) << k;
        EXPECT_FLOAT_EQ(bin(limited, k).imag(), bins[k].imag()) << k;
        // The floor of every bin is its magnitude, in both floats.
        EXPECT_FLOAT_EQ(source[2 * k], std::abs(bins[k])) << k;
        EXPECT_EQ(source[2 * k], source[2 * k + 1]) << k;
    }
}

// The first pass's transfer with the band stage's values (slope 1 + 0.38, knee A * 1.76 / 1.38):
// magnitudes up to A vanish, from A to 2A they lose A, from 2A to about 4.63A they follow
// slope * (m - knee), and above that they pass. Phases are kept.
TEST(Morebits1chFilter, firstPassTransferFollowsTheFloorAndTheThreshold)
{
    const float a = 1.0f;
    const float slope = 1.38f;
    const float knee = (2.0f * a * slope - a) / slope;
    const std::vector<float> magnitudes = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 4.7f, 6.0f};
    const auto expectedOut = [&](float m) {
        if (m <= a)
            return 0.0f;
        const float floor = std::min(m, slope * std::max(0.0f, m - knee));
        return std::max(floor, m - a);
    };
    std::vector<std::complex<float>> bins;
    for (std::size_t k = 0; k < magnitudes.size(); ++k)
        bins.push_back(std::polar(magnitudes[k], 0.7f * static_cast<float>(k)));
    std::vector<float> source = spectrumOf(bins);
    std::vector<float> limited(frameLength + 8, -1.0f);
    morebits1ch_filter(a, knee, slope, limited.data(), frameLength, 0, source.data());
    for (std::size_t k = 0; k < magnitudes.size(); ++k) {
        const std::complex<float> out = bin(limited, static_cast<int>(k));
        EXPECT_NEAR(std::abs(out), expectedOut(magnitudes[k]), 1e-5f) << magnitudes[k];
        if (std::abs(out) > 0.0f) {
            EXPECT_NEAR(std::arg(out), std::arg(bins[k]), 1e-5f) << magnitudes[k];
        }
    }
    EXPECT_NEAR(std::abs(bin(limited, 7)), 4.7f, 1e-5f); // above slope * knee / (slope - 1): untouched
    EXPECT_NEAR(std::abs(bin(limited, 6)), slope * (4.0f - knee), 1e-5f);
}

TEST(Morebits1chFilter, laterPassesLowerToTheStoredFloorAndNeverRaise)
{
    const float a = 1.0f;
    const float slope = 1.38f;
    const float knee = (2.0f * a * slope - a) / slope;
    std::vector<std::complex<float>> bins;
    for (int k = 0; k <= frameLength / 2; ++k)
        bins.push_back(std::polar(0.6f * static_cast<float>(k), -0.3f * static_cast<float>(k)));
    std::vector<float> source = spectrumOf(bins);
    std::vector<float> limited(frameLength + 8, 0.0f);
    morebits1ch_filter(a, knee, slope, limited.data(), frameLength, 0, source.data());
    const std::vector<float> floors = source;

    // A later pass works on a spectrum of its own (the clamped frame's, in the stage): here the
    // first pass's output raised by 50 %, lowered by half the threshold, never below the floors
    // and never above its own magnitudes.
    for (float& x : limited)
        x *= 1.5f;
    const std::vector<float> before = limited;
    morebits1ch_filter(a / 2.0f, knee, slope, limited.data(), frameLength, 1, source.data());
    for (int k = 0; k <= frameLength / 2; ++k) {
        const float m = std::abs(bin(before, k));
        const float expected = std::min(m, std::max(floors[2 * k], m - a / 2.0f));
        EXPECT_NEAR(std::abs(bin(limited, k)), expected, 1e-5f) << k;
        EXPECT_LE(std::abs(bin(limited, k)), m * (1.0f + 1e-6f)) << k;
    }
    EXPECT_EQ(source, floors); // later passes only read the floors
}

TEST(Morebits1chFilter, aZeroBinStaysZero)
{
    std::vector<float> source(frameLength + 8, 0.0f);
    std::vector<float> limited(frameLength + 8, 5.0f);
    morebits1ch_filter(0.1f, 0.2f, 1.38f, limited.data(), frameLength, 0, source.data());
    for (int i = 0; i < frameLength + 2; ++i)
        EXPECT_EQ(limited[i], 0.0f);
    morebits1ch_filter(0.05f, 0.2f, 1.38f, limited.data(), frameLength, 3, source.data());
    for (int i = 0; i < frameLength + 2; ++i)
        EXPECT_EQ(limited[i], 0.0f);
}

} // namespace
