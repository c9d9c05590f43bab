#include "codec/LegacyLpcAnalysis.h"
#include "tests/codec/LegacyCodecReference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>

namespace {

TEST(LegacyLpcAnalysis, WorkedHistories)
{
    auto a16 = std::make_unique<LegacyLpcAnalysis<16>>();
    auto a6 = std::make_unique<LegacyLpcAnalysis<6>>();
    double ones[16];
    for (double& v : ones)
        v = 1.0;
    EXPECT_EQ(a16->lpcUpdateStep(ones, 0), 0.9771546496414902);
    EXPECT_EQ(a16->lastOrder(), 15u);
    EXPECT_EQ(a6->lpcUpdateStep(ones, 0), 0.8540281399302287);
    EXPECT_EQ(a6->lastOrder(), 5u);

    double zeros[16] = {};
    EXPECT_EQ(a16->lpcUpdateStep(zeros, 3), 0.0);
    EXPECT_EQ(a16->lastOrder(), 0u);

    // Only the newest sample (slot before the write position) is set: no lag correlates.
    double newest[16] = {};
    newest[4] = 0.7;
    EXPECT_EQ(a16->lpcUpdateStep(newest, 5), 0.0);
    EXPECT_EQ(a16->lastOrder(), 0u);
}

TEST(LegacyLpcAnalysis, PredictionIsLimitedAndNeverNaN)
{
    auto a16 = std::make_unique<LegacyLpcAnalysis<16>>();
    // A steep ramp extrapolates far beyond the limit.
    double ramp[16];
    for (int k = 0; k < 16; ++k)
        ramp[k] = 10.0 * k;
    EXPECT_EQ(a16->lpcUpdateStep(ramp, 0), 1.5);
    for (double& v : ramp)
        v = -v;
    EXPECT_EQ(a16->lpcUpdateStep(ramp, 0), -1.5);

    // Histories whose autocorrelation overflows drive the recursion through inf and NaN.
    const double huge = std::numeric_limits<double>::max();
    double extreme[16];
    for (int k = 0; k < 16; ++k)
        extreme[k] = (k % 3 == 0 ? huge : -huge / (k + 1));
    const double y = a16->lpcUpdateStep(extreme, 7);
    EXPECT_FALSE(std::isnan(y));
    EXPECT_LE(std::fabs(y), 1.5);
}

// Every write position and random histories against the plain transcription in the test, bit
// for bit; the object's storage carries nothing from one call to the next.
TEST(LegacyLpcAnalysis, MatchesPlainReferenceBitForBit)
{
    auto a16 = std::make_unique<LegacyLpcAnalysis<16>>();
    auto a6 = std::make_unique<LegacyLpcAnalysis<6>>();
    std::mt19937 random(5);
    std::uniform_real_distribution<double> sample(-1.0, 1.0);
    for (int trial = 0; trial < 400; ++trial) {
        double h[16];
        const double scale = trial % 4 == 0 ? 1e-3 : 1.0;
        for (double& v : h)
            v = sample(random) * scale;
        if (trial % 7 == 0) // a smooth history: high orders win
            for (int k = 0; k < 16; ++k)
                h[k] = std::sin(0.3 * k + trial) * 0.5;
        const auto p = static_cast<std::uint32_t>(trial % 16);
        ASSERT_EQ(a16->lpcUpdateStep(h, p), zoztest::LegacyReference::predict(h, p, 16)) << trial;
        ASSERT_EQ(a6->lpcUpdateStep(h, p % 6), zoztest::LegacyReference::predict(h, p % 6, 6)) << trial;
    }
}

} // namespace
