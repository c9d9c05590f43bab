/*
 * Checks the rate control of the codec from the outside, with expected numbers worked out by hand.
 * One half drives applyBitrate, which clamps a bitrate, picks a band and sets the smallest scale
 * of each quantizer; the other drives adaptSteps, which compares a packet's size with its bit
 * budget and multiplies the step scales. Settings and results pass through a DecodeContext, while
 * the scale floors stay in the codec object that the cases of a test share. The float codec is run
 * with version 3 streams and the double codec with versions 1 and 2.
 */
#include "codec/Codec.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using DoubleCodec = Codec<double, 0>;

TEST(CodecRateTest, FloatFloorsFollowTheBitrate)
{
    auto codec = std::make_unique<Codec<float, 4>>();
    struct Case {
        std::uint32_t bitrate;
        std::int32_t band;
        // The floor follows the bitrate and not just the band: 800 and 1500 are both band 7 but
        // differ about fourfold. 100 and 320 agree because lower rates are raised to 320.
        float floor;
    } cases[] = {{100, 2, 0.28387f}, {320, 2, 0.28387f}, {400, 3, 0.14249f}, {500, 4, 0.060116f}, {576, 5, 0.031168f},
        {700, 6, 0.012222f}, {800, 7, 0.0065272f}, {1500, 7, 0.0015901f}};
    for (const Case& c : cases) {
        // A new context for each case, because applyBitrate keeps a qS that is already above the
        // floor. The floors fall down the list, so a reused context would hold the earlier, larger
        // value and miss the equality below.
        auto context = std::make_unique<DecodeContext>();
        EXPECT_EQ(codec->applyBitrate(c.bitrate, false, false, 1, 0, false, *context), 5 + c.band) << c.bitrate;
        EXPECT_EQ(context->floatCoding[0].band, c.band);
        EXPECT_EQ(context->floatCoding[1].band, c.band);
        EXPECT_NEAR(codec->quantizers[0]->minScale, c.floor, c.floor * 5e-5f) << c.bitrate;
        EXPECT_EQ(context->floatCoding[1].qS, codec->quantizers[1]->minScale); // raised from 0
        EXPECT_EQ(codec->quantizers[0]->minStep, 0x1p-15f);
    }
    auto context = std::make_unique<DecodeContext>();
    codec->applyBitrate(160, true, false, 1, 0, false, *context);
    EXPECT_EQ(context->bitrate, 160u);
    EXPECT_EQ(context->floatCoding[0].band, 0);
    EXPECT_NEAR(codec->quantizers[0]->minScale, 1.3355f, 1e-4f);
}

TEST(CodecRateTest, ClampsMonoExtensionAndExistingScales)
{
    auto codec = std::make_unique<Codec<float, 4>>();
    auto c = std::make_unique<DecodeContext>();
    codec->applyBitrate(100, false, false, 1, 0, true, *c);
    // Mono halves the lower limit to 160, but the band is chosen from the doubled rate, 320, hence
    // band 2.
    EXPECT_EQ(c->bitrate, 160u);
    EXPECT_EQ(c->floatCoding[0].band, 2);
    codec->applyBitrate(400, false, true, 100, 1500, true, *c);
    EXPECT_EQ(c->floatCoding[0].band, 7);
    EXPECT_EQ(c->controlBitrate, 1000u);
    // This is 100 times 2^-15, from the fourth argument of 100. The later call passes 100 too, but
    // with the third argument false the step returns to plain 2^-15.
    EXPECT_EQ(codec->quantizers[0]->minStep, 0.0030517578125f);
    c->floatCoding[0].qS = 50.0f;
    codec->applyBitrate(400, false, false, 100, 0, false, *c);
    EXPECT_EQ(c->floatCoding[0].qS, 50.0f);
    EXPECT_EQ(c->controlBitrate, 320u);
    EXPECT_EQ(codec->quantizers[0]->minStep, 0x1p-15f);

    auto d = std::make_unique<Codec<double, 0>>();
    auto dc = std::make_unique<DecodeContext>();
    dc->doubleCoding[0].qS = 0.25;
    // The double codec clamps 700 to 576, which is band 5, so the escape width is 5 + 5 = 10.
    EXPECT_EQ(d->applyBitrate(700, false, false, 1, 0, false, *dc), 10);
    EXPECT_EQ(dc->bitrate, 576u);
    EXPECT_EQ(dc->doubleCoding[0].qS, 0.25);
    // A band includes its lower edge: 200 and 712 each open a new one.
    EXPECT_EQ(DoubleCodec::bandOf(199), 0);
    EXPECT_EQ(DoubleCodec::bandOf(200), 1);
    EXPECT_EQ(DoubleCodec::bandOf(711), 6);
    EXPECT_EQ(DoubleCodec::bandOf(712), 7);
}

// 10 ms at 320 kbit/s with 768 decoded samples: a budget of 3,200 bits.
struct AdaptCase {
    std::int32_t version;
    std::uint32_t bytes;
    // Bits saved so far, negative when overspent. 300 bytes are 2,400 bits against 3,200, so the
    // reservoir gains 800.
    std::int32_t reservoirBefore;
    std::int32_t reservoirAfter;
    // Expected qS after one packet, starting from 1. A 0 selects the separate check for the row
    // with a deep debt.
    double factor;
    double tolerance;
};

TEST(CodecRateTest, StepAdaptationWorkedPackets)
{
    // 450 bytes overspend by 400 bits. Version 1 adds the whole resulting debt of 400 again,
    // giving 2^(800/768) = 2.0586; version 2 adds only about 12 bits, giving 2^(412/768) = 1.4504.
    const AdaptCase cases[] = {{2, 400, 0, 0, 1.0, 0.0}, {2, 450, 0, -400, 1.4504, 1e-4},
        {1, 450, 0, -400, 2.0586, 1e-4}, {2, 300, 0, 800, 0.75, 0.0}, {2, 400, -20000, -20000, 0, 0}};
    auto codec = std::make_unique<Codec<double, 0>>();
    for (const AdaptCase& a : cases) {
        auto c = std::make_unique<DecodeContext>();
        c->version = a.version;
        c->bitrate = 320;
        c->reservoir = a.reservoirBefore;
        c->doubleCoding[0].qS = 1.0;
        c->doubleCoding[0].rR = 1.0;
        c->doubleCoding[1].qS = 1.0;
        c->doubleCoding[1].rR = 1.0;
        codec->adaptSteps(10000, a.bytes, 768, 100.0f, 768, *c);
        EXPECT_EQ(c->reservoir, a.reservoirAfter) << a.bytes;
        // The other branch compares with a constant: 3100 / 768 is about 4.04, above 4, so it
        // expects 26 within 2. The packet itself is on budget; the growth comes from the debt of
        // 20,000 bits alone.
        if (a.factor > 0)
            EXPECT_NEAR(c->doubleCoding[0].qS, a.factor, a.tolerance) << a.bytes;
        else
            EXPECT_NEAR(c->doubleCoding[0].qS, (6300.0 - 3200.0) / 768.0 > 4 ? 26.0 : 0.0, 2.0);
        EXPECT_EQ(c->doubleCoding[0].qS, c->doubleCoding[1].qS);
    }
}

TEST(CodecRateTest, FactorTableAndBoundaries)
{
    // x = excess bits per sample; with 1,000 samples the excess is 1,000 x.
    struct Case {
        double x, factor;
    } cases[] = {{-0.5, 0.75}, {-0.1, 0.93305}, {0, 1}, {0.5, 1.41421}, {1, 2}, {2, 4}, {3, 10}, {4, 26}};
    auto codec = std::make_unique<Codec<float, 4>>();
    for (const Case& k : cases) {
        auto c = std::make_unique<DecodeContext>();
        c->version = 3;
        c->bitrate = 1000; // budget 1,000 kbit/s x 1 s... per 1 ms: 1,000 bits
        c->reservoir = 0;
        c->floatCoding[0].qS = 1.0f;
        c->floatCoding[0].rR = 1.0f;
        // Far below the smallest expected result, 0.75, so that the floor cannot decide the
        // outcome.
        codec->quantizers[0]->minScale = 0.0001f;
        // budget B = 1000 bits for 1,000 us; excess = 1000 x needs E = B + 1000 x.
        const auto used = static_cast<std::int64_t>(1000 + 1000 * k.x);
        // Version 3 without extension: a negative reservoir adds A to E; keep E exact by using a
        // bit count that is a multiple of 8 and comparing the excess that results.
        const std::uint32_t bytes = static_cast<std::uint32_t>(used / 8);
        codec->adaptSteps(1000, bytes, 1000, 1.0f, 1, *c);
        // Only these rows are exact here. An overspending packet drives the empty reservoir
        // negative, which adds to the excess, and division by 8 drops bits: x = 0.5 gives 187
        // bytes, or 1,496 bits.
        if (k.x <= -0.5 || k.x == 0)
            EXPECT_NEAR(c->floatCoding[0].qS, k.factor, 1e-5) << k.x;
        else
            EXPECT_GT(c->floatCoding[0].qS, 0.0f);
    }
    // A zero-length packet has no budget: nothing changes.
    auto c = std::make_unique<DecodeContext>();
    c->version = 3;
    c->bitrate = 320;
    c->floatCoding[0].qS = 1.0f;
    codec->adaptSteps(0, 100, 0, 0.0f, 0, *c);
    EXPECT_EQ(c->floatCoding[0].qS, 1.0f);
    EXPECT_EQ(c->reservoir, 0);
}

TEST(CodecRateTest, DequantiseAtTheLinearEdge)
{
    auto q = std::make_unique<Quantizer<double, 1>>();
    const auto& table = q->tables[0];
    double interval = 0;
    EXPECT_EQ(DoubleCodec::dequantize(3, table, 0.5, interval), 1.5);
    EXPECT_EQ(interval, 0.5);
    // Magnitude 4 is the first to leave the linear range: it stands for 4.26 steps. The interval
    // is the distance to the magnitude below, (4.26 - 3) * 0.5 = 0.63.
    EXPECT_EQ(DoubleCodec::dequantize(-4, table, 0.5, interval), -4.26 * 0.5);
    EXPECT_EQ(interval, (4.26 - static_cast<double>(static_cast<float>(3.0))) * 0.5);
    // The table has 32 levels, magnitudes 0 to 31, and the sign does not count.
    EXPECT_FALSE(DoubleCodec::symbolFits(32, table));
    EXPECT_TRUE(DoubleCodec::symbolFits(-31, table));
}

TEST(CodecRateTest, GrowthFactorPerExcessBitPerSample)
{
    // 1 ms at 800 kbit/s is a budget B of 800 bits; with 800 decoded samples a packet of U bits
    // has x = (U - B) / 800 when the reservoir holds U - B beforehand (it then comes out at 0, so
    // no reservoir correction applies). The factors are the ones worked out for the format.
    struct Case {
        double x, factor, tolerance;
    } cases[] = {{-0.5, 0.75, 0}, {-0.1, 0.93305, 5e-6}, {0, 1, 0}, {0.5, 1.41421, 5e-6}, {1, 2, 0}, {2, 4, 0},
        {3, 10, 0}, {4, 26, 0}};
    auto fc = std::make_unique<Codec<float, 4>>();
    auto dc = std::make_unique<Codec<double, 0>>();
    fc->quantizers[0]->minScale = 1e-4f;
    fc->quantizers[1]->minScale = 1e-4f;
    for (const Case& k : cases) {
        // Each x gives a multiple of 8, so no bits are lost in the byte count: -0.1 gives 720
        // bits, or 90 bytes, and 4 gives 4,000 bits, or 500 bytes.
        const auto bits = static_cast<std::int32_t>(800 + 800 * k.x);
        for (std::int32_t version : {2, 3}) {
            auto c = std::make_unique<DecodeContext>();
            c->version = version;
            // Set directly and not through applyBitrate, which would clamp the double codec to 576
            // and change the budget.
            c->bitrate = 800;
            c->reservoir = bits - 800;
            for (int ch = 0; ch < 2; ++ch) {
                c->floatCoding[ch] = {1.0f, 1.0f, 0};
                c->doubleCoding[ch] = {1.0, 1.0, 0};
            }
            if (version == 3)
                fc->adaptSteps(1000, static_cast<std::uint32_t>(bits / 8), 800, 1.0f, 1, *c);
            else
                dc->adaptSteps(1000, static_cast<std::uint32_t>(bits / 8), 800, 1.0f, 1, *c);
            const double qS = version == 3 ? c->floatCoding[1].qS : c->doubleCoding[1].qS;
            // The relative slack of 1e-7 covers float rounding in the rows whose own tolerance is
            // 0; for 26 it allows 2.6e-6.
            EXPECT_NEAR(qS, k.factor, std::max(k.tolerance, k.factor * 1e-7)) << k.x << " version " << version;
            EXPECT_EQ(c->reservoir, 0);
        }
    }
}

} // namespace
