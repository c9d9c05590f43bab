#include "codec/LegacyLpcAnalysis.h"
#include "codec/KernelSet.h"
#include "tests/codec/LegacyCodecReference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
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

// The three channels run together, sample after sample with the sums carried from one step to
// the next, must give each channel's prediction, order and error energies exactly as its own
// step does, with every kernel set. The rings wrap many times; the samples appended include
// silence, values whose products overflow, and infinities in one channel, which must stay in
// that channel's lane.
TEST(LegacyLpcAnalysis, ChannelsRunTogetherEqualSingleStepsBitForBit)
{
    const KernelSet chosen = activeKernelSet();
    for (const KernelSet set : {KernelSet::baseline, KernelSet::x86_64_v3}) {
        if (!selectKernelSet(set)) {
            std::printf("kernel set %d not supported by this processor: not checked\n", static_cast<int>(set));
            continue;
        }
        SCOPED_TRACE(static_cast<int>(set));
        auto together = std::make_unique<LegacyLpcAnalysis<16>[]>(2);
        auto together2 = std::make_unique<LegacyLpcAnalysis<6>>();
        auto single = std::make_unique<LegacyLpcAnalysis<16>>();
        auto single2 = std::make_unique<LegacyLpcAnalysis<6>>();
        auto pending = std::make_unique<LegacyChannelAnalyses::PendingSums[]>(2);
        double rings[3][16] = {};
        std::uint32_t oldest[3] = {3, 11, 4};
        std::mt19937 random(11);
        std::uniform_real_distribution<double> sample(-1.0, 1.0);
        for (auto& ring : rings)
            for (double& v : ring)
                v = sample(random);
        const double* const histories[3] = {rings[0], rings[1], rings[2]};
        const std::uint32_t lengths[3] = {16, 16, 6};
        for (int run = 0; run < 12; ++run) {
            // Each run starts afresh from the histories as they are, as a decoding call does.
            LegacyChannelAnalyses::start(histories, oldest, pending[0]);
            for (int i = 0; i < 150; ++i) {
                double predictions[3];
                LegacyChannelAnalyses::step(together[0], together[1], *together2, histories, oldest, pending[i % 2],
                    pending[(i + 1) % 2], predictions);
                for (int c = 0; c < 3; ++c) {
                    SCOPED_TRACE(testing::Message() << "run " << run << " sample " << i << " channel " << c);
                    const double want = zoztest::LegacyReference::predict(rings[c], oldest[c], lengths[c]);
                    ASSERT_EQ(std::memcmp(&predictions[c], &want, sizeof want), 0) << predictions[c] << " " << want;
                    if (c < 2) {
                        single->lpcUpdateStep(rings[c], oldest[c]);
                        ASSERT_EQ(together[c].lastOrder(), single->lastOrder());
                        ASSERT_EQ(
                            std::memcmp(together[c].errorEnergies(), single->errorEnergies(), 16 * sizeof(double)), 0);
                    } else {
                        single2->lpcUpdateStep(rings[c], oldest[c]);
                        ASSERT_EQ(together2->lastOrder(), single2->lastOrder());
                        ASSERT_EQ(
                            std::memcmp(together2->errorEnergies(), single2->errorEnergies(), 6 * sizeof(double)), 0);
                    }
                }
                for (int c = 0; c < 3; ++c) {
                    // Mostly the prediction plus a small residual, so that high orders win at times.
                    double x = predictions[c] + 0.05 * sample(random);
                    const auto kind = random() % 200;
                    // A lone zero, kept apart from the silent stretches below.
                    if (kind == 0)
                        x = 0.0; // NOLINT(bugprone-branch-clone)
                    else if (kind == 1)
                        x = std::numeric_limits<double>::max() / (1 + random() % 4);
                    else if (kind == 2 && run % 3 == c)
                        x = -std::numeric_limits<double>::infinity();
                    else if (kind < 20 && run % 4 == 1)
                        x = 0.0; // a silent stretch
                    rings[c][oldest[c]] = x;
                    oldest[c] = (oldest[c] + 1) % lengths[c];
                }
            }
        }
    }
    selectKernelSet(chosen);
}

} // namespace
