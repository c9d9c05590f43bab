// Per-sample rules of the back-ends: the prediction guard and clamp, the state reset from a
// reset block, and the step of the auxiliary channel.
#include "codec/Decoder.h"
#include "codec/StreamResetInfo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace {

// Ignores the history and returns a chosen raw value, so whatever comes out of `predictNext` is
// the work of its guard and clamp alone. Since `predictionLimit` defaults to 1.5, `{c.raw}` is
// enough to build one.
template <typename T> struct FixedPrediction {
    T value;
    T predictionLimit = T(1.5);
    T predict(const PredictionHistory<T>&) const noexcept { return value; }
};

// Raw values beyond 3 in magnitude are replaced by the extrapolation 2 x last - previous, and
// other values are clamped to 1.5. The guard is symmetric: for -3.5 with history -0.45, -0.5 the
// extrapolation is -0.55, which outgrows -0.5 and is held there.
TEST(DecoderReconstructionTest, FloatPredictionGuardAndClamp)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float raw, previous, last, expected;
    } cases[] = {
        {3.5f, 0.4f, 0.5f, 0.5f}, // 2 x 0.5 - 0.4 = 0.6 outgrows the last prediction: held at 0.5
        {3.5f, 1.2f, 0.5f, 0.0f}, // the extrapolation -0.2 changes sign: 0
        {3.5f, 0.6f, 0.5f, 0.4f}, // a shrinking extrapolation is kept
        {-3.5f, -0.45f, -0.5f, -0.5f}, {2.0f, 0.0f, 0.0f, 1.5f}, // within the guard's range: only clamped
        {-2.5f, 0.0f, 0.0f, -1.5f}, {3.0f, 0.0f, 0.0f, 1.5f}, // exactly 3 is not guarded
        {nan, 0.4f, 0.5f, 0.5f}, // a NaN takes the guard's path and never reaches the history
    };
    for (const Case& c : cases) {
        PredictionHistory<float> h;
        h.previousPrediction = c.previous;
        h.lastPrediction = c.last;
        const float p = Codec<float, 4>::predictNext(FixedPrediction<float>{c.raw, 1.5f}, h);
        EXPECT_FLOAT_EQ(p, c.expected) << c.raw << " " << c.previous << " " << c.last;
        // The history must hold the corrected value, not the raw one, because the next
        // extrapolation starts from it. An exact comparison also fails on a stored NaN, which
        // equals nothing.
        EXPECT_EQ(h.lastPrediction, p);
        EXPECT_EQ(h.previousPrediction, c.last);
    }
}

// The same 3.5 that takes the float back-end's guard simply becomes 1.5 here, whatever the history
// holds. A NaN comes out as the lower limit, so the result is still finite.
TEST(DecoderReconstructionTest, DoublePredictionIsOnlyClamped)
{
    struct Case {
        double raw, expected;
    } cases[] = {{3.5, 1.5}, {-7.0, -1.5}, {1.25, 1.25}, {std::numeric_limits<double>::quiet_NaN(), -1.5}};
    for (const Case& c : cases) {
        PredictionHistory<double> h;
        const double p = Codec<double, 0>::predictNext(FixedPrediction<double>{c.raw}, h);
        EXPECT_EQ(p, c.expected) << c.raw;
        // The history starts with a last prediction of 0, so a stored 1.25 or 1.5 would show up
        // here.
        EXPECT_EQ(h.lastPrediction, 0.0) << "the double back-end keeps no predictions";
    }
}

// Both channel records: history bytes counting through 0, 128 and 255, then the two codes.
StreamResetInfo resetBlock(std::uint8_t rRCode, std::uint8_t qSCode)
{
    StreamResetInfo info;
    // A byte b stands for the sample (b - 128) / 128: 0 gives -1, 128 gives 0 and 255 gives
    // 0.9921875. The last four bytes stand apart at 200 and up because only the double back-end
    // loads them.
    const std::uint8_t history[16] = {0, 128, 255, 1, 2, 3, 4, 5, 6, 7, 8, 9, 200, 201, 202, 203};
    for (int c = 0; c < 2; ++c) {
        // Each record takes 18 bytes, 16 of history and 2 codes, so the second channel's record
        // follows directly on the first.
        std::uint8_t* record = info.bytes.data() + StreamResetInfo::channelRecordsIndex + 18 * c;
        std::copy(history, history + 16, record);
        record[16] = rRCode;
        record[17] = qSCode;
    }
    return info;
}

// `cleared`: the ring length the reset clears (128 double, 320 float).
template <typename T>
void expectResetHistory(const PredictionHistory<T>& h, std::uint32_t loaded, std::uint32_t cleared)
{
    // Writing goes on right behind the seed, and only the seeded samples count as history.
    EXPECT_EQ(h.writeIndex, loaded);
    EXPECT_EQ(h.sampleCount, loaded);
    // Dividing by 128 is exact in float and double alike, so these checks need no tolerance.
    EXPECT_EQ(h.samples[0], T(-1));
    EXPECT_EQ(h.samples[1], T(0));
    EXPECT_EQ(h.samples[2], T(0.9921875));
    EXPECT_EQ(h.samples[11], T(9 - 128) / T(128));
    // The caller fills the rings with 0.5 beforehand, so an entry the reset skipped would be
    // caught here.
    for (std::uint32_t k = loaded; k < cleared; ++k)
        ASSERT_EQ(h.samples[k], T(0)) << k;
    for (double s : h.lagSums)
        EXPECT_EQ(s, 0.0);
}

TEST(DecoderReconstructionTest, StateResetFromTheChannelRecords)
{
    const CodecDiagnostics& silent = CodecDiagnostics::silent();
    std::unique_ptr<Decoder<double, 0>> d(new Decoder<double, 0>(silent));
    std::unique_ptr<Decoder<float, 4>> f(new Decoder<float, 4>(silent));
    ASSERT_TRUE(d && f);
    // The expected values follow the squared code: rR is (code / 255)^2 and qS is twice that. For
    // example 51 / 255 = 0.2 gives 0.04, and 102 / 255 = 0.4 gives 2 x 0.16 = 0.32.
    struct Codes {
        std::uint8_t rR, qS;
        double rRValue, qSValue;
    } codes[] = {{255, 255, 1.0, 2.0}, {0, 0, 0.0, 0.0}, {51, 102, 0.04, 0.32}};
    for (const Codes& c : codes) {
        auto context = std::make_unique<DecodeContext>();
        for (auto& h : context->doubleHistory)
            std::fill(std::begin(h.samples), std::end(h.samples), 0.5); // what a previous stream left
        for (auto& h : context->floatHistory)
            std::fill(std::begin(h.samples), std::end(h.samples), 0.5f);
        // Recognisable values in the auxiliary slot, which has no channel record: they must
        // survive both resets.
        context->doubleCoding[2] = {7.0, 8.0, 3};
        context->floatCoding[2] = {7.0f, 8.0f, 3};
        context->reservoir = -123;
        const StreamResetInfo info = resetBlock(c.rR, c.qS);

        d->resetState(info.channelRecords(), *context);
        for (int ch = 0; ch < 2; ++ch) {
            SCOPED_TRACE(ch);
            expectResetHistory(context->doubleHistory[ch], 16, 128);
            EXPECT_EQ(context->doubleHistory[ch].samples[15], (203.0 - 128) / 128);
            EXPECT_DOUBLE_EQ(context->doubleCoding[ch].rR, c.rRValue);
            EXPECT_DOUBLE_EQ(context->doubleCoding[ch].qS, c.qSValue);
        }
        // The auxiliary history is not seeded from the block; it starts with a few zeros that
        // already count as samples, 6 here and 4 in the float back-end.
        EXPECT_EQ(context->doubleHistory[2].writeIndex, 6u);
        EXPECT_EQ(context->doubleHistory[2].sampleCount, 6u);
        for (int k = 0; k < 64; ++k)
            ASSERT_EQ(context->doubleHistory[2].samples[k], 0.0);
        EXPECT_EQ(context->doubleCoding[2].rR, 7.0) << "the auxiliary step state is left as it was";
        EXPECT_EQ(context->doubleCoding[2].band, 3);
        EXPECT_EQ(context->reservoir, 0);

        // The double reset has just zeroed the reservoir, so it is spoiled again to show that the
        // float reset clears it too.
        context->reservoir = -123;
        f->resetState(info.channelRecords(), *context);
        for (int ch = 0; ch < 2; ++ch) {
            SCOPED_TRACE(ch);
            // Twelve values only: history bytes 12 to 15 are not part of the float seed.
            expectResetHistory(context->floatHistory[ch], 12, 320);
            // The two newest seed samples, -119/128 and -120/128, double as the past predictions,
            // which gives the guard in `predictNext` something to extrapolate from at the first
            // sample.
            EXPECT_EQ(context->floatHistory[ch].lastPrediction, context->floatHistory[ch].samples[11]);
            EXPECT_EQ(context->floatHistory[ch].previousPrediction, context->floatHistory[ch].samples[10]);
            EXPECT_EQ(context->floatHistory[ch].recomputeSums, 0);
            EXPECT_FLOAT_EQ(context->floatCoding[ch].rR, static_cast<float>(c.rRValue));
            EXPECT_FLOAT_EQ(context->floatCoding[ch].qS, static_cast<float>(c.qSValue));
        }
        EXPECT_EQ(context->floatHistory[2].writeIndex, 4u);
        EXPECT_EQ(context->floatHistory[2].sampleCount, 4u);
        EXPECT_EQ(context->floatCoding[2].qS, 8.0f);
        EXPECT_EQ(context->reservoir, 0);
        EXPECT_EQ(context->doubleHistory[0].samples[0], -1.0) << "the float reset leaves the double area alone";
    }
}

TEST(DecoderReconstructionTest, AuxiliaryStepFollowsTheWiderMainCell)
{
    // A fresh auxiliary history predicts 0, so the first sample is the residual times the step:
    // max(width 0, width 1) / 1.4142 (the single-precision constant), at least 0.02.
    struct Case {
        // In the second row 0.0282 / 1.4142 is about 0.01994, so the minimum of 0.02 applies. The
        // last two rows put the wider cell first on one side, then on the other.
        double width0, width1, step;
    } cases[] = {
        {0.01, 0.002, 0.02},
        {0.028, 0.0282, 0.02}, // both below 0.02 x 1.4142
        {0.5, 0.1, 0.5 / static_cast<double>(1.4142f)},
        {0.02, 0.03, 0.03 / static_cast<double>(1.4142f)},
    };
    auto fc = std::make_unique<Codec<float, 4>>();
    auto dc = std::make_unique<Codec<double, 0>>();
    for (const Case& c : cases) {
        // With a residual of 1 and a prediction of 0, the output is the step itself.
        const std::int32_t symbol = 1;
        float out = 0.0f;
        {
            // Each run needs its own context: a sample left in the auxiliary history could make
            // the next prediction non-zero.
            auto context = std::make_unique<DecodeContext>();
            const float w0 = static_cast<float>(c.width0), w1 = static_cast<float>(c.width1);
            fc->reconstructAux(&symbol, &out, &w0, &w1, 1, *context);
            EXPECT_FLOAT_EQ(out, static_cast<float>(c.step)) << c.width0 << " " << c.width1;
            EXPECT_EQ(context->floatHistory[2].sampleCount, 1u);
        }
        {
            auto context = std::make_unique<DecodeContext>();
            dc->reconstructAux(&symbol, &out, &c.width0, &c.width1, 1, *context);
            EXPECT_EQ(out, static_cast<float>(c.step)) << c.width0 << " " << c.width1;
            // The history keeps the step in full double precision; only the output is narrowed to
            // float.
            EXPECT_EQ(context->doubleHistory[2].samples[0], c.step);
        }
    }
}

TEST(DecoderReconstructionTest, PlaneValuesStayInTheFloatRange)
{
    const float largest = std::numeric_limits<float>::max();
    struct Case {
        double in;
        float out;
    } cases[] = {{0.5, 0.5f}, {-1.25, -1.25f}, {3.4028234663852886e38, largest}, {1e39, largest}, {-1e300, -largest},
        {std::numeric_limits<double>::infinity(), largest}, {std::numeric_limits<double>::quiet_NaN(), 0.0f}};
    for (const Case& c : cases) {
        using DoubleCodec = Codec<double, 0>;
        using FloatCodec = Codec<float, 4>;
        EXPECT_EQ(DoubleCodec::toPlane(c.in), c.out) << c.in;
        // Casting a finite double beyond the float range, such as 1e39, is undefined, so those
        // rows go to the double codec only. Infinities and NaN convert properly and are let
        // through by name, since both fail the magnitude test.
        if (std::fabs(c.in) <= 1e38 || std::isinf(c.in) || std::isnan(c.in)) {
            EXPECT_EQ(FloatCodec::toPlane(static_cast<float>(c.in)), c.out) << c.in;
        }
    }
}

} // namespace
