#include "monitor/TestSignalGenerator.h"

#include "foundation/InstanceConfig.h"
#include "monitor/TestSignalSettings.h"
#include "mpx/MpxSettings.h"

#include "tests/monitor/SignalMeasure.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <new>
#include <vector>

namespace {

using zoztest::pi;

template <typename Generator> struct Rig {
    Rig()
        : generator(new Generator(config, toneOn, signal, tilt))
    {
        if (!generator)
            throw std::bad_alloc();
    }

    // `total` samples read in blocks of `block`.
    std::vector<float> play(std::size_t total, std::uint32_t block = 333)
    {
        std::vector<float> out(total, 99.0f);
        for (std::size_t done = 0; done < total;) {
            const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(block, total - done));
            generator->read(out.data() + done, n);
            done += n;
        }
        return out;
    }

    // Frames rendered so far: every frame publishes one hop.
    std::uint64_t renders() const { return generator->toneBuffer.writePos.load() / Generator::hop; }

    ZozuzoriInstanceConfig config;
    std::atomic<bool> toneOn{true};
    TestSignalSettings signal;
    MpxSettings tilt;
    std::unique_ptr<Generator> generator;
};

template <typename Generator> class TestSignalGeneratorTest : public testing::Test {
};
using Sizes = testing::Types<TestSignalGenerator<1'024>, TestSignalGenerator<8'192>>;
TYPED_TEST_SUITE(TestSignalGeneratorTest, Sizes);

TYPED_TEST(TestSignalGeneratorTest, StartsIdleWithThirtyHertzSineSettingsAndAFilterOfItsFrameSize)
{
    Rig<TypeParam> rig;
    const auto& g = *rig.generator;
    EXPECT_EQ(g.toneSettings.signal, 0);
    EXPECT_FALSE(g.toneSettings.toneOn);
    EXPECT_EQ(g.toneSettings.frequency, 30.0f);
    EXPECT_EQ(g.oscillator.settings, &g.toneSettings);
    EXPECT_EQ(g.oscillator.phase, 0.0f);
    EXPECT_EQ(g.oscillator.sweepFrequency, 400.0f);
    EXPECT_EQ(g.oscillator.sweepRatio, 1.0f);
    EXPECT_EQ(g.toneBuffer.available(), 0u);
    EXPECT_EQ(g.toneBuffer.name, "GeneratedToneBuffer");
    EXPECT_EQ(g.emphasis.fftSize, static_cast<int>(TypeParam::hop + TypeParam::overlap));
    EXPECT_EQ(g.emphasis.halfSize, g.emphasis.fftSize / 2);
    EXPECT_EQ(g.emphasis.sampleRate, 192'000.0f);
}

// With the correction off the frames reproduce the oscillator's continuous signal: consecutive
// frames repeat the same oscillator samples over their overlap and the two tapers sum to 1 there.
// Oracle: an oscillator of its own, run sample by sample. Tolerance: the taper pair sums to 1
// within a few single-precision ulps, on samples of at most 1.
TYPED_TEST(TestSignalGeneratorTest, WithoutCorrectionTheOutputIsTheOscillatorsSignalAfterAFadeIn)
{
    const std::int32_t signals[] = {Calibrate::sine, Calibrate::square, Calibrate::bandLimitedSquare,
        Calibrate::besselNull2, Calibrate::sawtoothPause, Calibrate::sweep30To60k, Calibrate::sweep10To80k};
    for (const std::int32_t s : signals) {
        Rig<TypeParam> rig;
        rig.signal.signal = s;
        rig.signal.frequency_hz = 1'234.5f;
        const auto out = rig.play(40'000);

        ToneSettings settings{s, true, 1'234.5f};
        Calibrate reference(&settings);
        for (std::size_t i = 0; i < out.size(); ++i) {
            const float expected = reference.nextSample(192'000.0f) / 32768.0f;
            if (i >= TypeParam::overlap) {
                ASSERT_NEAR(out[i], expected, 2e-6) << "signal " << s << ", sample " << i;
            } else {
                // The first frame rises from silence.
                ASSERT_LE(std::abs(out[i]), std::abs(expected) + 2e-6f);
            }
        }
    }
}

// Measured on the output: the frequency, level or sweep law of every signal.
TYPED_TEST(TestSignalGeneratorTest, EachSignalHasItsFrequencyLevelAndSweepOnTheOutput)
{
    constexpr double rate = 192'000.0;
    constexpr double fullScale = 32767.0 / 32768.0;
    struct Case {
        std::int32_t signal;
        float set_hz;
        double hz;
        double amplitude; // of the fundamental; 0: not checked
    };
    const Case cases[] = {
        {Calibrate::sine, 997.0f, 997.0, fullScale},
        {Calibrate::sine, 57'000.0f, 57'000.0, fullScale},
        {Calibrate::sine400, 30.0f, 400.0, fullScale},
        {Calibrate::besselNull1, 30.0f, 5023.11, fullScale},
        {Calibrate::besselNull5, 30.0f, 31189.4, fullScale},
        {Calibrate::square, 1'000.0f, 1'000.0, 0.0},
        {Calibrate::square, 200.0f, 200.0, 0.0},
        {Calibrate::sawtoothFlat, 100.0f, 100.0, 0.0},
    };
    for (const auto& c : cases) {
        Rig<TypeParam> rig;
        rig.signal.signal = c.signal;
        rig.signal.frequency_hz = c.set_hz;
        const auto out = rig.play(192'000 + 8'192);
        const float* x = out.data() + 8'192; // past the fade-in
        const std::size_t n = 192'000;
        const double allowance = 0.012 + c.hz * 0.2 / rate;
        EXPECT_NEAR(zoztest::crossingFrequency(x, n, rate), c.hz, allowance) << c.signal;
        if (c.amplitude > 0.0) {
            // A pure tone measured over 192,000 samples: leakage of its own image is far below
            // 1e-6 of its level.
            EXPECT_NEAR(zoztest::toneAmplitude(x, n, c.hz, rate), c.amplitude, 1e-5) << c.signal;
        }
        const auto [lo, hi] = std::minmax_element(x, x + n);
        if (c.signal == Calibrate::square) {
            // Plateaus at 32,767 and, below the sine-edged limit, -32,768 (the overlap sums
            // them within an ulp).
            EXPECT_NEAR(*hi, 32767.0 / 32768.0, 1e-6);
            EXPECT_NEAR(*lo, c.set_hz < 384.0f ? -1.0 : -32767.0 / 32768.0, 1e-6);
        }
        if (c.signal == Calibrate::sawtoothFlat) {
            EXPECT_NEAR(*hi, 32387.08 / 32768.0, 1e-4);
            EXPECT_NEAR(*lo, -32387.08 / 32768.0, 1e-4);
        }
    }

    // A sweep: (F + offset) grows by float(1 + 0.5 / rate) per sample from 400 Hz. Measured over
    // 10-ms windows (zero crossings), whose mean frequency is the law's mean over the window;
    // the law's curvature over 10 ms is below 0.002 % of F.
    Rig<TypeParam> rig;
    rig.signal.signal = Calibrate::sweep30To60k;
    const auto out = rig.play(4 * 192'000);
    const double ratio = static_cast<double>(1.0f + 0.5f / 192'000.0f);
    for (const double seconds : {0.5, 1.5, 2.5, 3.5}) {
        const auto start = static_cast<std::size_t>(seconds * rate);
        const std::size_t width = 1'920;
        const double middle = static_cast<double>(start) + width / 2.0;
        const double law = (400.0 + 512.0) * std::pow(ratio, middle) - 512.0;
        const double measured = zoztest::crossingFrequency(out.data() + start, width, rate);
        // One period of slack at each end of the short window.
        EXPECT_NEAR(measured, law, 2.0 * law / (static_cast<double>(width) / (rate / law)) + 0.001 * law)
            << seconds << " s";
    }
}

// The correction is the analog emphasis 1 + j 2 pi f tau: its design follows that within 0.12 dB
// up to three quarters of half the rate. Each frame is filtered on its own, circularly, and the
// response's wrapped tails are only partly hidden by the crossfade of the overlap; 0.05 dB more is
// allowed for that on a steady tone.
TYPED_TEST(TestSignalGeneratorTest, TheHighTiltCorrectionLiftsTheToneAsTheAnalogEmphasis)
{
    constexpr double rate = 192'000.0;
    for (const double hz : {5'000.0, 20'000.0, 48'000.0, 72'000.0}) {
        Rig<TypeParam> plain;
        Rig<TypeParam> corrected;
        for (auto* rig : {&plain, &corrected}) {
            rig->signal.signal = Calibrate::sine;
            rig->signal.frequency_hz = static_cast<float>(hz);
        }
        corrected.tilt.highTiltOn = true;
        corrected.tilt.highTiltRc = 3.0f;
        const auto a = plain.play(96'000);
        const auto b = corrected.play(96'000);
        const double level = zoztest::toneAmplitude(a.data() + 16'384, 76'800, hz, rate);
        const double lifted = zoztest::toneAmplitude(b.data() + 16'384, 76'800, hz, rate);
        const double expected = std::abs(std::complex<double>(1.0, 2.0 * pi * hz * 3e-6));
        EXPECT_NEAR(20.0 * std::log10(lifted / level), 20.0 * std::log10(expected), 0.17) << hz << " Hz";
    }

    // RC 0 switches the correction off, whatever its flag.
    Rig<TypeParam> off;
    Rig<TypeParam> zero;
    zero.tilt.highTiltOn = true;
    zero.tilt.highTiltRc = 0.0f;
    EXPECT_EQ(off.play(20'000), zero.play(20'000));
}

TYPED_TEST(TestSignalGeneratorTest, AToneSwitchedOffBeforeAFrameFadesOutOverTheOverlap)
{
    Rig<TypeParam> rig;
    rig.signal.frequency_hz = 1'000.0f;
    rig.play(TypeParam::hop); // the buffer is empty after this and the next frame is rendered ...
    rig.toneOn = false; // ... so the one after that is silent
    const auto out = rig.play(3 * TypeParam::hop);
    // The frame rendered with the tone on plays whole, then its tail fades over 512 samples.
    EXPECT_GT(zoztest::rms(out.data(), TypeParam::hop), 0.5);
    const float* tail = out.data() + TypeParam::hop;
    float previousPeak = 1.0f;
    for (std::uint32_t k = 0; k < TypeParam::overlap; k += 128) {
        const float peak = std::abs(
            *std::max_element(tail + k, tail + k + 128, [](float p, float q) { return std::abs(p) < std::abs(q); }));
        EXPECT_LE(peak, previousPeak + 1e-6f);
        previousPeak = peak;
    }
    for (std::uint32_t i = TypeParam::overlap; i < 2 * TypeParam::hop; ++i)
        ASSERT_EQ(tail[i], 0.0f);
}

TYPED_TEST(TestSignalGeneratorTest, RenderingAndReadingAllocateNothing)
{
    Rig<TypeParam> rig;
    rig.signal.signal = Calibrate::bandLimitedSquare;
    rig.tilt.highTiltOn = true;
    rig.tilt.highTiltRc = 2.0f;
    rig.play(20'000);
    std::vector<float> block(1'000);
    zoztest::AllocationScope scope;
    rig.tilt.highTiltRc = 4.0f; // a redesign of the response on the audio thread
    for (std::uint32_t done = 0; done < 3 * TypeParam::hop; done += 1'000)
        rig.generator->read(block.data(), 1'000);
    EXPECT_EQ(scope.count(), 0u);
}

TEST(TestSignalGeneratorFeed, RendersOnlyWhenTheToneBufferRunsEmpty)
{
    Rig<TestSignalGenerator<1'024>> rig;
    std::vector<float> block(2'048);

    // Blocks of 256: the first renders before it copies, then every second block renders after
    // the copy that empties the buffer.
    std::vector<std::uint64_t> renders;
    for (int i = 0; i < 6; ++i) {
        rig.generator->read(block.data(), 256);
        renders.push_back(rig.renders());
        const auto left = rig.generator->toneBuffer.available();
        EXPECT_GE(left, 1u);
        EXPECT_LE(left, 512u);
    }
    EXPECT_EQ(renders, (std::vector<std::uint64_t>{1, 2, 2, 3, 3, 4}));
    EXPECT_EQ(rig.generator->toneBuffer.available(), 512u);

    // 100 left: 100, 512, 512, 512 and 412 are copied with a render after each of the first four.
    rig.generator->read(block.data(), 412);
    ASSERT_EQ(rig.generator->toneBuffer.available(), 100u);
    const auto before = rig.renders();
    rig.generator->read(block.data(), 2'048);
    EXPECT_EQ(rig.renders() - before, 4u);
    EXPECT_EQ(rig.generator->toneBuffer.available(), 100u);

    // A request of exactly what is readable renders once, leaving a whole hop.
    rig.generator->read(block.data(), 100);
    EXPECT_EQ(rig.renders() - before, 5u);
    EXPECT_EQ(rig.generator->toneBuffer.available(), 512u);

    // A request of nothing renders nothing while samples wait.
    rig.generator->read(block.data(), 0);
    EXPECT_EQ(rig.renders() - before, 5u);
}

TEST(TestSignalGeneratorFeed, ARequestForNothingRendersOnlyIntoAnEmptyBuffer)
{
    Rig<TestSignalGenerator<8'192>> rig;
    rig.generator->read(nullptr, 0);
    EXPECT_EQ(rig.renders(), 1u);
    EXPECT_EQ(rig.generator->toneBuffer.available(), TestSignalGenerator<8'192>::hop);
}

// Should a frame ever make nothing readable (the tone buffer's counters out of step), the block
// ends in silence instead of rendering for ever on the audio thread.
TEST(TestSignalGeneratorFeed, ARenderThatAddsNothingEndsTheBlockInSilence)
{
    Rig<TestSignalGenerator<1'024>> rig;
    rig.signal.frequency_hz = 1'000.0f;
    rig.generator->toneBuffer.readPos = 1'000'000; // far ahead of anything written
    std::vector<float> block(3'000, 99.0f);
    rig.generator->read(block.data(), 3'000);
    EXPECT_EQ(rig.renders(), 1u);
    EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](float x) { return x == 0.0f; }));
}

} // namespace
