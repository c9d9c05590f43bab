/*
 * Tests the legacy back-end from its tables up to whole blocks. The first tests pin what a bitrate
 * selects, how reset records become channel state, and how the bit balance moves the step scales.
 * The block tests then run reconstruction on a DecodeContext prepared by resetState and
 * applyBitrate, and compare it exactly with LegacyReference or with steps worked out by hand. That
 * context carries histories, powers and scales from one block to the next, so decoder and
 * reference have to be fed the same blocks in the same order.
 */
#include "codec/LegacyDecoder.h"
#include "tests/codec/LegacyCodecReference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace {

TEST(LegacyDecoder, BitrateGivesDivisorTurnoverPointAndLevels)
{
    // The rates sit on both sides of the switching points: the power doubles at 96, 160, 224 and
    // so on, halfway between multiples of 64. Rates below 64 share the row of 64.
    const struct {
        std::uint32_t bitrate;
        std::uint32_t power; // D and M
    } rows[] = {{1, 1}, {32, 1}, {63, 1}, {64, 1}, {95, 1}, {96, 2}, {159, 2}, {160, 4}, {223, 4}, {224, 8}, {287, 8},
        {288, 16}, {352, 32}, {416, 64}, {479, 64}, {480, 128}, {543, 128}, {544, 256}, {576, 256}};
    for (const auto& r : rows) {
        EXPECT_EQ(LegacyDecoder::stepDivisor(r.bitrate), static_cast<double>(r.power)) << r.bitrate;
        EXPECT_EQ(LegacyDecoder::turnoverPoint(r.bitrate), r.power) << r.bitrate;
    }

    auto q = std::make_unique<LegacyQuantizer>();
    // With M = 1 each level after 1 doubles the last: 0, then 2^0 to 2^16, which makes 18. The top
    // level, 65536, is still included.
    ASSERT_EQ(q->build(1), 18u);
    for (std::uint32_t i = 1; i < 18; ++i)
        EXPECT_EQ(q->levels[i], std::ldexp(1.0, static_cast<int>(i) - 1)) << i;
    EXPECT_EQ(q->levels[0], 0.0);
    // Levels 0 to 8 go up by 1, then each is 9/8 of the one before; 76 such steps stay within
    // 65536, and 9 + 76 = 85.
    EXPECT_EQ(q->build(8), 85u);
    ASSERT_EQ(q->build(256), 1679u);
    for (std::uint32_t i = 0; i <= 256; ++i)
        ASSERT_EQ(q->levels[i], static_cast<double>(i));
    // The 257 whole levels are followed by 1422 that each grow by 1/256. One more step from
    // 65450.15 would give about 65706, past the 65536 limit.
    EXPECT_NEAR(q->levels[1678], 65450.15, 0.01);
    EXPECT_EQ(q->levels[1679], 0.0); // the tail stays zero
    EXPECT_EQ(q->build(3), 0u); // not a power of two
    // A power of two, but beyond the largest turnover point of 256, so it is refused with 0 as
    // well.
    EXPECT_EQ(q->build(512), 0u);

    auto decoder = std::make_unique<LegacyDecoder>(CodecDiagnostics::silent());
    auto context = std::make_unique<DecodeContext>();
    const struct {
        std::uint32_t bitrate, bits, levels;
    } widths[] = {{64, 5, 18}, {32, 5, 18}, {224, 7, 85}, {576, 11, 1679}};
    for (const auto& w : widths) {
        // The returned width is the smallest that can hold every level index: 18 levels need 5
        // bits, 85 need 7 and 1679 need 11.
        EXPECT_EQ(decoder->applyBitrate(w.bitrate, *context), w.bits) << w.bitrate;
        EXPECT_EQ(context->legacyLevelCount[2], static_cast<std::int32_t>(w.levels));
        // 32 kbit/s borrows the tables of 64, yet the context keeps the real rate, because the
        // step feedback derives its bit budget from it.
        EXPECT_EQ(context->bitrate, w.bitrate);
        // Indices start at 0, so the largest magnitude that fits is the level count minus one:
        // with 18 levels, -17 passes and 18 does not.
        EXPECT_TRUE(decoder->symbolFits(-static_cast<std::int32_t>(w.levels) + 1, 0));
        EXPECT_FALSE(decoder->symbolFits(static_cast<std::int32_t>(w.levels), 2));
    }
    // INT32_MIN has no positive counterpart in 32 bits, so a range check that simply negates it
    // would overflow.
    EXPECT_FALSE(decoder->symbolFits(INT32_MIN, 1));
}

TEST(LegacyDecoder, ResetSeedsChannelsFromTheRecords)
{
    auto decoder = std::make_unique<LegacyDecoder>(CodecDiagnostics::silent());
    auto context = std::make_unique<DecodeContext>();
    // Leftovers from an earlier stream, set so that the checks below can tell a cleared field from
    // one that was never touched.
    context->doubleHistory[2].samples[3] = 5.0;
    context->doubleHistory[0].writeIndex = 9;
    context->reservoir = 77;
    ChannelResetRecords records{};
    for (std::size_t k = 0; k < 16; ++k) {
        // Bytes 0 to 240 cover the signed mapping around 128: 0 becomes -1.0, 128 becomes 0 and
        // 240 becomes 0.875.
        records[0].history[k] = static_cast<std::uint8_t>(k * 16);
        records[1].history[k] = 128;
    }
    records[0].rRCode = 255;
    records[0].qSCode = 255;
    records[1].rRCode = 0;
    records[1].qSCode = 51;
    decoder->resetState(records, *context);
    for (int k = 0; k < 16; ++k) {
        EXPECT_EQ(context->doubleHistory[0].samples[k], (k * 16 - 128) / 128.0) << k;
        EXPECT_EQ(context->doubleHistory[1].samples[k], 0.0);
    }
    EXPECT_EQ(context->doubleHistory[0].writeIndex, 0u);
    EXPECT_EQ(context->doubleCoding[0].rR, 0.05);
    // The scale is the square of code * 8 / 255, so the top code gives 8 squared.
    EXPECT_EQ(context->doubleCoding[0].qS, 64.0);
    EXPECT_EQ(context->doubleCoding[1].rR, 0.0);
    EXPECT_NEAR(context->doubleCoding[1].qS, 2.56, 1e-12); // (51 * 8 / 255)^2
    EXPECT_EQ(context->doubleHistory[2].samples[3], 0.0);
    EXPECT_EQ(context->reservoir, 0);
}

// The worked feedback: 20,000 us at 256 kbit/s is a budget of 5,120 bits.
TEST(LegacyDecoder, StepAdaptationWorkedExamples)
{
    auto context = std::make_unique<DecodeContext>();
    auto start = [&context](double scale) {
        context->bitrate = 256;
        context->reservoir = 0;
        context->doubleCoding[0].qS = scale;
        context->doubleCoding[1].qS = scale;
    };
    start(1.0);
    LegacyDecoder::adaptSteps(20000, 700, 1.0f, 100, *context);
    // 700 bytes are 5,600 bits, 480 over the budget; overspending raises the balance and coarsens
    // both steps.
    EXPECT_EQ(context->reservoir, 480);
    EXPECT_EQ(context->doubleCoding[0].qS, 1.1875);
    EXPECT_EQ(context->doubleCoding[1].qS, 1.1875);

    start(1.0);
    LegacyDecoder::adaptSteps(20000, 500, 1.0f, 100, *context);
    EXPECT_EQ(context->reservoir, -1120);
    // 500 bytes are 4,000 bits, 1,120 under budget. The scale drops by half of 0.4140625, that is
    // to 0.79296875.
    EXPECT_EQ(context->doubleCoding[0].qS, 1.0 - (1.0 - 0.5859375) / 2);

    // The drop is subtracted, not multiplied in: 0.1 - 0.207 would be negative, so the scale stops
    // at 0.
    start(0.1);
    LegacyDecoder::adaptSteps(20000, 500, 1.0f, 100, *context);
    EXPECT_EQ(context->doubleCoding[1].qS, 0.0); // never below zero

    start(1.0);
    LegacyDecoder::adaptSteps(20000, 500, 1e-10f, 100, *context); // nearly silent, under budget
    EXPECT_EQ(context->doubleCoding[0].qS, 1.0);
    // 640 bytes are exactly 5,120 bits. The sample count of 0 must not turn the scale into NaN,
    // which would fail the comparison.
    LegacyDecoder::adaptSteps(20000, 640, 0.0f, 0, *context); // exactly on budget: d = 0
    EXPECT_EQ(context->doubleCoding[0].qS, 1.0);

    start(1.0);
    // Each empty packet is 5,120 bits under budget, so the first alone would already pass the
    // floor of -10 * 256.
    for (int i = 0; i < 10; ++i)
        LegacyDecoder::adaptSteps(20000, 0, 1.0f, 100, *context);
    EXPECT_EQ(context->reservoir, -2560); // floor: ten kilobits per kbit/s

    start(1.0);
    LegacyDecoder::adaptSteps(0, 700, 1.0f, 100, *context); // no duration: nothing to compare with
    EXPECT_EQ(context->reservoir, 0);
    EXPECT_EQ(context->doubleCoding[0].qS, 1.0);
}

// Holds one decoder with its context. The planes start at -9 so that a sample left unwritten does
// not pass for silence.
struct BlockFixture : ::testing::Test {
    std::unique_ptr<LegacyDecoder> decoder = std::make_unique<LegacyDecoder>(CodecDiagnostics::silent());
    std::unique_ptr<DecodeContext> context = std::make_unique<DecodeContext>();
    std::vector<float> planes = std::vector<float>(3 * LegacyDecoder::planeLength, -9.0f);

    // Channel 0 gets a flat history and channel 1 a ramp of `spread` per entry, so mixing up the
    // two channels shows. A spread of 0 makes both flat.
    void reset(std::uint32_t bitrate, std::uint8_t history, std::uint8_t rR, std::uint8_t qS, int spread = 3)
    {
        ChannelResetRecords records{};
        for (int c = 0; c < 2; ++c) {
            for (int k = 0; k < 16; ++k)
                records[c].history[k] = static_cast<std::uint8_t>(history + spread * k * c);
            records[c].rRCode = rR;
            records[c].qSCode = qS;
        }
        decoder->resetState(records, *context);
        decoder->applyBitrate(bitrate, *context);
    }
};

// Several consecutive blocks at several bitrates against the plain reference: samples of all
// three channels, energy and count, the histories and powers carried in the context.
TEST_F(BlockFixture, MatchesPlainReferenceBitForBit)
{
    // These rates select turnover points 1, 4 and 256.
    for (std::uint32_t bitrate : {64u, 200u, 576u}) {
        SCOPED_TRACE(bitrate);
        reset(bitrate, 100, 90, 10);
        zoztest::LegacyReference reference;
        std::uint8_t history[16];
        for (int k = 0; k < 16; ++k)
            history[k] = static_cast<std::uint8_t>(100);
        reference.reset(bitrate, history, 90, 10);
        reference.power[2] = context->doubleCoding[2].rR; // a reset leaves channel 2's power alone
        // The reference seeds both main channels from one history, so channel 1's ramp from
        // reset() is written in by hand.
        for (int k = 0; k < 16; ++k)
            reference.ring[1][k] = (100 + 3 * k - 128) / 128.0;
        std::mt19937 random(bitrate);
        const std::int32_t limit = std::min(context->legacyLevelCount[0] - 1, 6); // levels up to 32
        // Neither side is reset between sizes, so each block continues from the last. 17 samples
        // wrap the 16-entry history once, and an empty block must leave the state as it was.
        for (std::uint32_t n : {0u, 1u, 17u, 400u, 8192u}) {
            std::vector<std::int32_t> q[3];
            for (auto& channel : q) {
                channel.resize(n);
                for (auto& v : channel) {
                    const auto m
                        = static_cast<std::int32_t>(random() % 30 == 0 ? random() % (limit + 1) : random() % 4);
                    v = random() % 2 ? -m : m;
                }
            }
            float energy = 0.0f;
            std::int32_t count = 0;
            decoder->reconstructBlock(
                ChannelSymbols{{q[0].data(), q[1].data(), q[2].data()}}, planes.data(), n, &energy, &count, *context);
            std::vector<float> want[3];
            std::vector<double> steps[2];
            const float wantEnergy = reference.block(q, want, steps);
            // Energy and count cover the two main channels only, hence 2 * n rather than 3 * n.
            ASSERT_EQ(count, static_cast<std::int32_t>(2 * n));
            ASSERT_EQ(energy, wantEnergy);
            for (int c = 0; c < 3; ++c)
                for (std::uint32_t i = 0; i < n; ++i)
                    ASSERT_EQ(planes[c * LegacyDecoder::planeLength + i], want[c][i]) << c << " " << i;
            for (int c = 0; c < 3; ++c) {
                // State is compared in double: a drift too small to show in the float samples
                // would still spread into later blocks.
                ASSERT_EQ(context->doubleCoding[c].rR, reference.power[c]) << c;
                ASSERT_EQ(context->doubleHistory[c].writeIndex, reference.position[c]) << c;
            }
        }
    }
}

// Channel 2's step: the larger main step over 1.4142 (single precision), at least 0.02. Zero
// histories predict 0, so the first sample of each channel is its residual alone.
TEST_F(BlockFixture, AuxiliaryStepAndMinimumStep)
{
    const struct {
        double rR0, rR1; // main steps are sqrt(rR) with qS 1 and divisor 1
        // The first case has main steps 2^-7 and 2^-9; 2^-7 / 1.4142 is about 0.0055, so the 0.02
        // minimum applies. In the second, 0.5 beats 0.125 and gives about 0.354. In the third,
        // both main steps fall to their own minimum.
        double auxStep;
    } cases[] = {{0x1p-14, 0x1p-18, 0.02}, {0.25, 0x1p-6, 0.5 / 1.414199948310852}, {0.0, 0.0, 0.02}};
    for (const auto& c : cases) {
        // History byte 128 decodes to 0. The power and scale codes are placeholders, overwritten
        // below with exact powers of two that the codes cannot express.
        reset(64, 128, 0, 0, 0);
        context->doubleCoding[0].rR = c.rR0;
        context->doubleCoding[1].rR = c.rR1;
        context->doubleCoding[0].qS = 1.0;
        context->doubleCoding[1].qS = 1.0;
        const std::int32_t one = 1, minusThree = -3;
        float energy = 0.0f;
        std::int32_t count = 0;
        decoder->reconstructBlock(
            ChannelSymbols{{&one, &minusThree, &one}}, planes.data(), 1, &energy, &count, *context);
        // 2^-15 is the minimum main step; with zero power, channel 0 therefore yields 2^-15 and
        // channel 1 yields -2^-13.
        const double step0 = std::max(std::sqrt(c.rR0), 0x1p-15);
        const double step1 = std::max(std::sqrt(c.rR1), 0x1p-15);
        EXPECT_EQ(planes[0], static_cast<float>(step0));
        EXPECT_EQ(planes[LegacyDecoder::planeLength], static_cast<float>(-4.0 * step1)); // level of 3 is 4
        EXPECT_EQ(planes[2 * LegacyDecoder::planeLength], static_cast<float>(c.auxStep));
        EXPECT_EQ(decoder->steps[0][0], step0);
    }
}

} // namespace
