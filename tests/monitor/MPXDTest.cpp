// The stereo decoder against a multiplex signal of the test's own (tests/monitor/StereoMpx.h):
// every figure is judged against the generator's known content or a formula, never against
// what the decoder produced before.
#include "monitor/MPXD.h"

#include "foundation/InstanceConfig.h"
#include "tests/monitor/StereoMpx.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/CapturingLogSink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace monitortest;

// Decoded output is judged from frame 20 on (0.32 s at 192 kHz): the loop has locked and its
// power estimate (time constant 10,000 samples) has settled by then.
constexpr std::size_t settledFrames = 20;

struct Decoding {
    ZozuzoriInstanceConfig config;
    std::unique_ptr<MPXD> decoder = makeDecoder(&config);
    Decoded out;

    explicit Decoding(std::uint32_t rate) { EXPECT_TRUE(decoder->setSampleRate(rate)); }
};

// --- Set-up -------------------------------------------------------------------------------------

struct RateCase {
    std::uint32_t rate;
    // (lowerSkirtEnd, upperSkirtStart, stopBandStart) of the audio, pilot and RDS masks.
    std::int32_t audio[3], pilot[3], rds[3];
    float omegaMin, omegaMax, omegaNominal, quadratureScale;
};

TEST(MPXDSetUp, buildsTheMasksAndLoopConstantsForBothOutputRates)
{
    // The bounds follow from the bin widths (46.875 Hz and 43.066 Hz) and the band edges; the
    // loop constants are 18.8, 19.2 and 19 kHz in radians per sample and 1 / (2 sin omega0).
    const RateCase cases[] = {
        {192'000, {0, 704, 816}, {800, 824, 856}, {0, 104, 136}, 0.6152286f, 0.6283185f, 0.6217736f, 0.8584019f},
        {176'400, {0, 768, 888}, {872, 896, 936}, {0, 112, 144}, 0.6696366f, 0.6838841f, 0.6767603f, 0.7983769f},
    };
    for (const RateCase& c : cases) {
        Decoding run(c.rate);
        const MPXD& d = *run.decoder;
        const BandMask<4'096>* masks[] = {&d.audioMask, &d.pilotMask, &d.rdsMask};
        const std::int32_t* expected[] = {c.audio, c.pilot, c.rds};
        for (int m = 0; m < 3; ++m) {
            EXPECT_EQ(masks[m]->lowSkirtEnd, expected[m][0]) << c.rate << " mask " << m;
            EXPECT_EQ(masks[m]->highSkirtStart, expected[m][1]) << c.rate << " mask " << m;
            EXPECT_EQ(masks[m]->highSkirtEnd, expected[m][2]) << c.rate << " mask " << m;
        }
        EXPECT_NEAR(d.pilotOmegaMin, c.omegaMin, 2e-7f);
        EXPECT_NEAR(d.pilotOmegaMax, c.omegaMax, 2e-7f);
        EXPECT_NEAR(d.pilotOmegaNominal, c.omegaNominal, 2e-7f);
        EXPECT_EQ(d.pilotOmega, d.pilotOmegaNominal);
        EXPECT_NEAR(d.quadratureScale, c.quadratureScale, 2e-7f);
    }
}

TEST(MPXDSetUp, refusesARateItsMasksDoNotFitAndThenPassesSilenceAtThePaceOfTheInput)
{
    ZozuzoriInstanceConfig config;
    auto capture = zoztest::attachCapture(config.logger);
    auto decoder = makeDecoder(&config);
    for (const std::uint32_t rate : {0u, 37'349u, 540'001u})
        EXPECT_FALSE(decoder->setSampleRate(rate)) << rate;
    EXPECT_FALSE(decoder->decoding());

    const std::vector<float> x = StereoMpx{.left = tone(0.5, 1'000.0)}.samples(10'240);
    Decoded out;
    feed(*decoder, x, out, x.size());
    ASSERT_EQ(out.left.size(), 3u * MPXD::hop);
    EXPECT_EQ(decoder->inputBuffer.available(), 1'024u);
    for (std::size_t i = 0; i < out.left.size(); ++i) {
        ASSERT_EQ(out.left[i], 0.0f);
        ASSERT_EQ(out.right[i], 0.0f);
        ASSERT_EQ(out.mpx[i], x[i]);
    }
    config.logger.shutdown();
    EXPECT_EQ(capture->messagesContaining("not supported").size(), 3u);
}

TEST(MPXDSetUp, deemphasisGainsFollowTheFirstOrderLowPassMagnitude)
{
    struct Case {
        std::uint32_t rate;
        std::int32_t mode;
        double tau;
    };
    for (const Case c : {Case{192'000, 1, 50e-6}, Case{192'000, 2, 75e-6}, Case{176'400, 1, 50e-6}}) {
        Decoding run(c.rate);
        run.decoder->setDeemphasisMode(c.mode);
        EXPECT_EQ(run.decoder->deemphasisMode, c.mode);
        for (std::uint32_t k = 0; k <= 2'048; ++k) {
            const double f = k * static_cast<double>(c.rate) / 4'096.0;
            const double x = 2.0 * pi * c.tau * f;
            // Float evaluation of the same formula: a few units in the last place.
            ASSERT_NEAR(run.decoder->deemphasisGain[k], 1.0 / std::sqrt(1.0 + x * x), 2e-6) << c.rate << " " << k;
        }
        for (std::uint32_t k = 2'049; k < MPXD::gainEntries; ++k)
            ASSERT_EQ(run.decoder->deemphasisGain[k], 0.0f);
    }
    // Any setting other than 1 and 2 is no de-emphasis.
    for (const std::int32_t setting : {0, 3, -1})
        EXPECT_EQ(MPXD::deemphasisModeFor(setting), 0) << setting;
}

// --- Block pace ---------------------------------------------------------------------------------

TEST(MPXDPace, decodesWholeFramesOnlyAndHandsOutAtMostTheCallersCapacity)
{
    Decoding run(192'000);
    MPXD& d = *run.decoder;
    std::vector<MPXD::DecodedFrame> frames(MPXD::maxFrames);
    const std::vector<float> x = StereoMpx{.left = tone(0.5, 1'000.0)}.samples(10'240);

    d.inputBuffer.write(x.data(), 4'095);
    EXPECT_EQ(d.processBlock(frames.data(), MPXD::maxFrames), 0u);
    EXPECT_EQ(d.inputBuffer.available(), 4'095u);

    d.inputBuffer.write(x.data() + 4'095, x.size() - 4'095);
    std::vector<std::uint32_t> counts;
    while (const std::uint32_t n = d.processBlock(frames.data(), MPXD::maxFrames))
        counts.push_back(n);
    EXPECT_EQ(counts, (std::vector<std::uint32_t>{3'072, 3'072, 3'072}));
    EXPECT_EQ(d.inputBuffer.available(), 1'024u);

    // A smaller capacity is honoured, and a frame is decoded only once the last one is out.
    Decoding small(192'000);
    small.decoder->inputBuffer.write(x.data(), static_cast<std::uint32_t>(x.size()));
    counts.clear();
    while (const std::uint32_t n = small.decoder->processBlock(frames.data(), 1'000))
        counts.push_back(n);
    EXPECT_EQ(counts,
        (std::vector<std::uint32_t>{1'000, 1'000, 1'000, 72, 1'000, 1'000, 1'000, 72, 1'000, 1'000, 1'000, 72}));
}

TEST(MPXDPace, outputIsTheSameWhateverTheInputChunksAndReadCapacities)
{
    StereoMpx mpx{.left = tone(0.4, 997.0), .right = tone(0.3, 3'001.0), .rds = tone(0.03, 1'100.0)};
    const std::vector<float> x = mpx.samples(150'000);

    Decoding whole(192'000);
    feed(*whole.decoder, x, whole.out, 75'000);

    std::mt19937 random(7);
    for (const std::uint32_t capacity : {4'096u, 1'000u, 1u + 3'072u}) {
        Decoding pieces(192'000);
        std::vector<MPXD::DecodedFrame> frames(MPXD::maxFrames);
        std::uniform_int_distribution<std::size_t> size(1, 9'000);
        for (std::size_t at = 0; at < x.size();) {
            const std::size_t n = std::min(size(random), x.size() - at);
            pieces.decoder->inputBuffer.write(x.data() + at, static_cast<std::uint32_t>(n));
            at += n;
            while (const std::uint32_t got = pieces.decoder->processBlock(frames.data(), capacity))
                pieces.out.append(frames.data(), got);
        }
        ASSERT_EQ(pieces.out.left.size(), whole.out.left.size()) << capacity;
        // Bit for bit: the frames are cut from the sample stream, not from the calls.
        EXPECT_EQ(pieces.out.left, whole.out.left) << capacity;
        EXPECT_EQ(pieces.out.right, whole.out.right) << capacity;
        EXPECT_EQ(pieces.out.quadrature, whole.out.quadrature) << capacity;
        EXPECT_EQ(pieces.out.pilotPhase, whole.out.pilotPhase) << capacity;
        EXPECT_EQ(pieces.out.rds, whole.out.rds) << capacity;
        EXPECT_EQ(pieces.out.mpx, whole.out.mpx) << capacity;
    }
    // The sixth float is the input sample of the same position.
    for (std::size_t i = 0; i < whole.out.mpx.size(); ++i)
        ASSERT_EQ(whole.out.mpx[i], x[i]) << i;
}

TEST(MPXDPace, resetThenFeedGivesWhatAFreshDecoderGives)
{
    const std::vector<float> first = StereoMpx{.pilot_hz = 19'100.0, .left = tone(0.7, 440.0)}.samples(40'000);
    const std::vector<float> second = StereoMpx{.left = tone(0.2, 5'000.0), .right = tone(0.5, 300.0)}.samples(40'000);
    Decoding used(192'000);
    used.decoder->setDeemphasisMode(2);
    feed(*used.decoder, first, used.out, 5'000);
    used.decoder->reset();
    Decoded afterReset;
    feed(*used.decoder, second, afterReset, 5'000);

    Decoding fresh(192'000);
    fresh.decoder->setDeemphasisMode(2);
    feed(*fresh.decoder, second, fresh.out, 5'000);
    EXPECT_EQ(afterReset.left, fresh.out.left);
    EXPECT_EQ(afterReset.right, fresh.out.right);
    EXPECT_EQ(afterReset.pilotPhase, fresh.out.pilotPhase);
}

TEST(MPXDPace, decodingAllocatesNothing)
{
    Decoding run(192'000);
    run.decoder->setDeemphasisMode(1);
    const std::vector<float> x = StereoMpx{.left = tone(0.5, 1'000.0), .rds = tone(0.03, 900.0)}.samples(60'000);
    std::vector<MPXD::DecodedFrame> frames(MPXD::maxFrames);
    run.decoder->inputBuffer.write(x.data(), 20'000);
    while (run.decoder->processBlock(frames.data(), MPXD::maxFrames) != 0) { }
    zoztest::AllocationScope scope;
    std::uint32_t delivered = 0;
    for (std::size_t at = 20'000; at < x.size(); at += 2'000) {
        run.decoder->inputBuffer.write(x.data() + at, 2'000);
        while (const std::uint32_t n = run.decoder->processBlock(frames.data(), MPXD::maxFrames))
            delivered += n;
    }
    EXPECT_EQ(scope.count(), 0u);
    EXPECT_GE(delivered, 12u * MPXD::hop);
}

// --- Quality ------------------------------------------------------------------------------------

enum Side { leftOnly, rightOnly };

struct SeparationCase {
    std::uint32_t rate;
    double pilot_hz;
    double tone_hz;
    Side side;
};

std::ostream& operator<<(std::ostream& os, const SeparationCase& c)
{
    return os << c.rate << " Hz, pilot " << c.pilot_hz << " Hz, " << (c.side == leftOnly ? "left" : "right") << " "
              << c.tone_hz << " Hz";
}

class MPXDSeparation : public ::testing::TestWithParam<SeparationCase> { };

TEST_P(MPXDSeparation, oneChannelToneStaysInItsChannelAtItsLevel)
{
    const SeparationCase c = GetParam();
    const double amplitude = 0.5;
    StereoMpx mpx{.rate_hz = static_cast<double>(c.rate), .pilot_hz = c.pilot_hz};
    (c.side == leftOnly ? mpx.left : mpx.right) = tone(amplitude, c.tone_hz, 0.7);
    // Half a second of analysis: every tone of the table has a whole number of cycles in it, so
    // the plain DFT bin sees it without leakage.
    const std::size_t from = settledFrames * MPXD::hop;
    const std::size_t n = c.rate / 2;
    Decoding run(c.rate);
    feed(*run.decoder, mpx.samples(from + n + MPXD::frameSize), run.out);
    ASSERT_GE(run.out.left.size(), from + n);

    const std::vector<float>& wanted = c.side == leftOnly ? run.out.left : run.out.right;
    const std::vector<float>& other = c.side == leftOnly ? run.out.right : run.out.left;
    const double level = amplitudeOf(wanted, from, n, c.tone_hz, c.rate);
    const double leak = amplitudeOf(other, from, n, c.tone_hz, c.rate);
    const double separation = dB(level / leak);
    // The audio mask is flat to 16.4 kHz and the locked loop's phase error costs far below
    // 0.001 dB: the gain is 0.9 within the target of 0.05 dB.
    EXPECT_NEAR(dB(level / (0.9 * amplitude)), 0.0, 0.05) << c;
    EXPECT_GE(separation, 80.0) << c;
}

std::vector<SeparationCase> separationCases()
{
    std::vector<SeparationCase> cases;
    for (const std::uint32_t rate : {192'000u, 176'400u})
        for (const double pilot : {19'000.0, 19'010.0}) {
            for (const double f : {100.0, 1'000.0, 5'000.0, 10'000.0, 15'000.0, 16'000.0})
                cases.push_back({rate, pilot, f, leftOnly});
            for (const double f : {1'000.0, 16'000.0})
                cases.push_back({rate, pilot, f, rightOnly});
        }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, MPXDSeparation, ::testing::ValuesIn(separationCases()));

TEST(MPXDQuality, weakAndOffsetPilotsStillSeparateBy60dB)
{
    for (const double pilot_hz : {19'000.0, 19'150.0})
        for (const double pilotAmplitude : {0.09, 0.03, 0.01, 0.003}) {
            StereoMpx mpx{.pilot_hz = pilot_hz, .pilotAmplitude = pilotAmplitude, .left = tone(0.5, 1'000.0)};
            const std::size_t from = settledFrames * MPXD::hop;
            const std::size_t n = 96'000;
            Decoding run(192'000);
            feed(*run.decoder, mpx.samples(from + n + MPXD::frameSize), run.out);
            const double separation = dB(amplitudeOf(run.out.left, from, n, 1'000.0, 192'000.0)
                / amplitudeOf(run.out.right, from, n, 1'000.0, 192'000.0));
            EXPECT_GE(separation, 60.0) << "pilot " << pilotAmplitude << " at " << pilot_hz << " Hz";
        }
}

TEST(MPXDQuality, pilotLeavesLeftAndRightAtLeast90dBDown)
{
    for (const double pilot_hz : {19'000.0, 19'010.0}) {
        StereoMpx mpx{.pilot_hz = pilot_hz};
        const std::size_t from = settledFrames * MPXD::hop;
        const std::size_t n = 96'000;
        Decoding run(192'000);
        feed(*run.decoder, mpx.samples(from + n + MPXD::frameSize), run.out);
        // Against the full-scale output of a channel, 0.9.
        EXPECT_LE(dB(rms(run.out.left, from, n) / 0.9), -90.0) << pilot_hz;
        EXPECT_LE(dB(rms(run.out.right, from, n) / 0.9), -90.0) << pilot_hz;
    }
}

TEST(MPXDQuality, locksToAColdPilotWithinTheFirstFrameWhateverItsPhase)
{
    // A pilot 19,003 Hz in cosine phase, 3 Hz off nominal, at 9 % injection.
    for (const double phase : {0.0, 1.0, 2.0, 3.0, 4.0, 5.0}) {
        StereoMpx mpx{.pilot_hz = 19'003.0, .pilotPhase = phase + pi / 2.0};
        const std::vector<float> x = mpx.samples(12 * MPXD::hop + MPXD::overlap);
        Decoding run(192'000);
        std::vector<MPXD::DecodedFrame> frames(MPXD::maxFrames);
        double worstHz = 0.0;
        for (std::size_t at = 0; at < x.size(); at += MPXD::hop) {
            const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(MPXD::hop, x.size() - at));
            run.decoder->inputBuffer.write(x.data() + at, n);
            while (const std::uint32_t got = run.decoder->processBlock(frames.data(), MPXD::maxFrames)) {
                run.out.append(frames.data(), got);
                const double hz = run.decoder->pilotOmega * 192'000.0 / (2.0 * pi);
                if (run.out.left.size() > MPXD::hop) // after the first frame
                    worstHz = std::max(worstHz, std::abs(hz - 19'003.0));
            }
        }
        ASSERT_GE(run.out.pilotPhase.size(), 10u * MPXD::hop);
        // The pilot output is the phase of the next sample, in cycles.
        double worstRadians = 0.0;
        for (std::size_t i = MPXD::hop; i < run.out.pilotPhase.size(); ++i) {
            const double error = wrap(2.0 * pi * run.out.pilotPhase[i] - mpx.theta(i + 1));
            worstRadians = std::max(worstRadians, std::abs(error));
        }
        EXPECT_LT(worstRadians, 1e-3) << "pilot phase " << phase;
        EXPECT_LT(worstHz, 0.5) << "pilot phase " << phase;
    }
}

TEST(MPXDQuality, outputSampleIBelongsToInputSampleI)
{
    // A mono tone: any delay of the decoder shows as an error of up to 0.45 x 2 pi f / rate
    // (0.015 per sample of delay at 1 kHz); 1e-4 leaves room only for rounding and the band
    // masks' ripple.
    const auto l = tone(0.5, 1'000.0, 0.2);
    StereoMpx mpx{.left = l, .right = l};
    Decoding run(192'000);
    feed(*run.decoder, mpx.samples(20 * MPXD::hop), run.out);
    double worst = 0.0;
    for (std::size_t i = 5 * MPXD::hop; i < run.out.left.size(); ++i) {
        const double expected = 0.9 * l(static_cast<double>(i) / 192'000.0);
        worst = std::max({worst, std::abs(run.out.left[i] - expected), std::abs(run.out.right[i] - expected)});
    }
    EXPECT_LE(worst, 1e-4);
}

struct DeemphasisCase {
    std::uint32_t rate;
    std::int32_t setting;
    double tau;
};

TEST(MPXDQuality, deemphasisFollowsTheAnalogCurveWithZeroPhase)
{
    for (const DeemphasisCase c : {DeemphasisCase{192'000, 1, 50e-6}, DeemphasisCase{192'000, 2, 75e-6},
             DeemphasisCase{176'400, 1, 50e-6}, DeemphasisCase{176'400, 2, 75e-6}}) {
        for (const double f : {1'000.0, 2'122.0, 3'183.0, 10'000.0, 15'000.0}) {
            const double phase = 0.9;
            const auto l = tone(0.5, f, phase);
            StereoMpx mpx{.rate_hz = static_cast<double>(c.rate), .left = l, .right = l};
            // One second of analysis: a whole number of cycles of every tone.
            const std::size_t from = settledFrames * MPXD::hop;
            const std::size_t n = c.rate;
            Decoding run(c.rate);
            run.decoder->setDeemphasisMode(c.setting);
            feed(*run.decoder, mpx.samples(from + n + MPXD::frameSize), run.out);
            const double x = 2.0 * pi * c.tau * f;
            const double expected = 0.9 * 0.5 / std::sqrt(1.0 + x * x);
            const double level = amplitudeOf(run.out.left, from, n, f, c.rate);
            EXPECT_NEAR(dB(level / expected), 0.0, 0.05) << c.rate << " " << c.tau << " " << f;
            EXPECT_NEAR(dB(amplitudeOf(run.out.right, from, n, f, c.rate) / expected), 0.0, 0.05);
            // The input tone's phase at `from`; an RC-style de-emphasis would lag by atan(x),
            // 45 degrees at the corner.
            const double inputPhase = 2.0 * pi * f * static_cast<double>(from) / c.rate + phase;
            EXPECT_LT(std::abs(wrap(sinePhaseOf(run.out.left, from, n, f, c.rate) - inputPhase)), 0.01)
                << c.rate << " " << c.tau << " " << f;
        }
    }
}

TEST(MPXDQuality, rdsComesOutOnTheStrongerAxisAtHalfItsCarrierAmplitude)
{
    for (const bool onCosine : {false, true}) {
        const double rdsAmplitude = 0.04;
        StereoMpx mpx{.left = tone(0.3, 700.0), .rds = tone(rdsAmplitude, 1'000.0), .rdsOnCosine = onCosine};
        const std::size_t from = settledFrames * MPXD::hop;
        const std::size_t n = 96'000;
        Decoding run(192'000);
        const std::vector<float> x = mpx.samples(from + n + MPXD::frameSize);
        std::vector<MPXD::DecodedFrame> frames(MPXD::maxFrames);
        int agreeing = 0;
        int frameCount = 0;
        for (std::size_t at = 0; at < x.size(); at += MPXD::hop) {
            run.decoder->inputBuffer.write(
                x.data() + at, static_cast<std::uint32_t>(std::min<std::size_t>(MPXD::hop, x.size() - at)));
            while (const std::uint32_t got = run.decoder->processBlock(frames.data(), MPXD::maxFrames)) {
                run.out.append(frames.data(), got);
                ++frameCount;
                agreeing += run.decoder->rdsUseQuadrature == onCosine ? 1 : 0;
            }
        }
        // Every frame, the first included: the loop locks within it.
        EXPECT_EQ(agreeing, frameCount) << onCosine;
        // The product with sin 3theta (or cos 3theta) halves the message; the RDS mask is flat
        // to 2.3 kHz.
        EXPECT_NEAR(dB(amplitudeOf(run.out.rds, from, n, 1'000.0, 192'000.0) / (rdsAmplitude / 2.0)), 0.0, 0.05);
    }
}

TEST(MPXDQuality, quadratureComponentComesOutApartFromLeftAndRight)
{
    const double amplitude = 0.3;
    StereoMpx mpx{.quadrature = tone(amplitude, 1'000.0)};
    const std::size_t from = settledFrames * MPXD::hop;
    const std::size_t n = 96'000;
    Decoding run(192'000);
    feed(*run.decoder, mpx.samples(from + n + MPXD::frameSize), run.out);
    EXPECT_NEAR(dB(amplitudeOf(run.out.quadrature, from, n, 1'000.0, 192'000.0) / amplitude), 0.0, 0.05);
    // A phase error e of the 38 kHz reference moves sin(2e) of the component into the difference
    // signal: within the lock bound of 1e-3 rad that is at most -54 dB.
    for (const std::vector<float>* channel : {&run.out.left, &run.out.right})
        EXPECT_LE(dB(amplitudeOf(*channel, from, n, 1'000.0, 192'000.0) / amplitude), -54.0);
}

// --- Faults -------------------------------------------------------------------------------------

TEST(MPXDFaults, aNonFiniteInputSampleIsTakenAsSilenceAndDoesNotStopTheDecoder)
{
    StereoMpx mpx{.left = tone(0.5, 1'000.0)};
    std::vector<float> x = mpx.samples(60 * MPXD::hop);
    std::vector<float> zeroed = x;
    for (const std::size_t at : {std::size_t{96'000}, std::size_t{96'001}, std::size_t{150'000}})
        zeroed[at] = 0.0f;
    x[96'000] = NAN;
    x[96'001] = INFINITY;
    x[150'000] = -INFINITY;

    Decoding bad(192'000);
    feed(*bad.decoder, x, bad.out, 5'000);
    Decoding clean(192'000);
    feed(*clean.decoder, zeroed, clean.out, 5'000);
    ASSERT_EQ(bad.out.left.size(), clean.out.left.size());
    EXPECT_EQ(bad.out.left, clean.out.left);
    EXPECT_EQ(bad.out.right, clean.out.right);
    EXPECT_EQ(bad.decoder->nonFiniteInputSamples(), 3u);
    for (std::size_t i = 0; i < bad.out.left.size(); ++i)
        ASSERT_TRUE(std::isfinite(bad.out.left[i]) && std::isfinite(bad.out.pilotPhase[i])) << i;
}

TEST(MPXDFaults, aLoopWhosePowerWentNonFiniteLocksAgain)
{
    // The loop stage on its own: a clean pilot, after its state was spoiled.
    Decoding run(192'000);
    MPXD& d = *run.decoder;
    const StereoMpx mpx;
    d.pilotLevel = NAN;
    d.pilotPhase = NAN;
    d.pilotOmega = INFINITY;
    double worst = 0.0;
    for (std::uint64_t block = 0; block < 6; ++block) {
        for (std::uint32_t i = 0; i < MPXD::hop; ++i)
            d.pilotBlock[i] = static_cast<float>(mpx.pilotAmplitude * std::sin(mpx.theta(block * MPXD::hop + i)));
        if (block == 0)
            d.pilotBlock[MPXD::hop - 1] = INFINITY; // carried into the next frame's first errors
        d.trackPilotPhase();
        EXPECT_TRUE(std::isfinite(d.pilotLevel) && std::isfinite(d.pilotPhase) && std::isfinite(d.pilotOmega)
            && std::isfinite(d.pilotHistory[0]) && std::isfinite(d.pilotHistory[1]));
        if (block >= 2)
            for (std::uint32_t i = 0; i < MPXD::hop; ++i)
                worst = std::max(
                    worst, std::abs(wrap(2.0 * pi * d.pilotPhaseBlock[i] - mpx.theta(block * MPXD::hop + i))));
    }
    EXPECT_EQ(d.pilotLevelRestarts(), 1u);
    EXPECT_LT(worst, 1e-3);
}

TEST(MPXDFaults, aPhaseOutsideACycleReadsTheFirstTableEntry)
{
    Decoding run(192'000);
    MPXD& d = *run.decoder;
    for (const float phase : {NAN, 1.5f, -0.25f, INFINITY}) {
        std::fill_n(d.pilotPhaseBlock, MPXD::hop, phase);
        d.pilotOmega = 0.0f; // the extrapolated positions keep the phase
        for (float* block : {d.stereoBlock, d.rdsBlock, d.rdsQuadratureBlock})
            std::fill_n(block, MPXD::frameSize, 1.0f);
        d.demodulate();
        // Entry 0: sin 2t = sin 3t = 0, cos 2t = cos 3t = 1. A NaN phase also stays NaN through
        // the extrapolated positions; a finite one is brought back into the cycle there.
        const std::uint32_t checked = std::isnan(phase) ? MPXD::frameSize : MPXD::hop;
        for (std::uint32_t i = 0; i < checked; ++i) {
            ASSERT_EQ(d.stereoBlock[i], 0.0f) << phase << " " << i;
            ASSERT_EQ(d.quadBlock[i], 2.0f) << phase << " " << i;
            ASSERT_EQ(d.rdsBlock[i], 0.0f) << phase << " " << i;
            ASSERT_EQ(d.rdsQuadratureBlock[i], 1.0f) << phase << " " << i;
        }
    }
}

} // namespace
