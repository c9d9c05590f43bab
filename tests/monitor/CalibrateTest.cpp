#include "monitor/Calibrate.h"

#include "tests/monitor/SignalMeasure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

using zoztest::pi;

std::vector<float> run(Calibrate& c, float rate, std::size_t n, std::vector<float>* phases = nullptr)
{
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = c.nextSample(rate);
        if (phases != nullptr)
            phases->push_back(c.phase);
    }
    return out;
}

struct ToneCase {
    std::int32_t signal;
    float setFrequency;
    double expected_hz;
};

// Every sine the oscillator offers runs at its frequency and full scale at both program rates.
// Tolerance: the phase accumulates in single precision, each step rounding by at most half an
// ulp of a value below 1.5 (6e-8 turns), at most 0.012 Hz over a second, plus the increment's
// own rounding (6e-8 of the frequency); and the measurement places its first and last zero
// crossings by linear interpolation, within 0.1 sample even at three samples per period.
TEST(Calibrate, EverySineRunsAtItsFrequencyAndFullScale)
{
    const ToneCase cases[] = {
        {Calibrate::sine, 1'000.0f, 1'000.0}, {Calibrate::sine, 57'000.0f, 57'000.0},
        {Calibrate::sine400, 30.0f, 400.0}, {Calibrate::besselNull1, 30.0f, 5023.11},
        {Calibrate::besselNull2, 30.0f, 6360.78}, {Calibrate::besselNull3, 30.0f, 8665.62},
        {Calibrate::besselNull4, 30.0f, 13587.0}, {Calibrate::besselNull5, 30.0f, 31189.4},
        {Calibrate::square, 4'800.0f, 4'800.0}, // 0.025 x rate and up: a sine
        {Calibrate::bandLimitedSquare, 6'000.0f, 6'000.0},
        {99, 2'500.0f, 2'500.0}, // unknown values: a sine at the set frequency
    };
    for (const float rate : {192'000.0f, 176'400.0f}) {
        for (const auto& c : cases) {
            if (c.signal == Calibrate::square && rate < 192'000.0f)
                continue; // 4,800 Hz is below 0.025 x 176,400: a square there
            ToneSettings settings{c.signal, true, c.setFrequency};
            Calibrate osc(&settings);
            const auto x = run(osc, rate, static_cast<std::size_t>(rate));
            const double allowance = 0.012 + 6e-8 * c.expected_hz + c.expected_hz * 0.2 / rate;
            EXPECT_NEAR(zoztest::crossingFrequency(x, rate), c.expected_hz, allowance)
                << "signal " << c.signal << " at " << rate;
            const auto [lo, hi] = std::minmax_element(x.begin(), x.end());
            // The sampled peak lies within half a sample of the true one.
            const double floor = 32767.0 * std::cos(pi * c.expected_hz / rate);
            EXPECT_LE(*hi, 32767.0f);
            EXPECT_GE(*hi, floor - 1.0);
            EXPECT_GE(*lo, -32767.0f);
            EXPECT_LE(*lo, -floor + 1.0);
        }
    }
}

TEST(Calibrate, SquareBelowTheSineEdgedLimitHasFlatPlateausAndQuarterSineEdges)
{
    ToneSettings settings{Calibrate::square, true, 100.0f};
    Calibrate osc(&settings);
    std::vector<float> phases;
    const auto x = run(osc, 192'000.0f, 192'000, &phases);
    std::size_t high = 0;
    std::size_t low = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double p = phases[i];
        if (x[i] == 32767.0f)
            ++high;
        else if (x[i] == -32768.0f)
            ++low;
        // Within the edges the level follows a quarter sine of 0.025 turns.
        if (p > 0.001 && p < 0.024) {
            EXPECT_NEAR(x[i], 32767.0 * std::sin(pi / 2 * p / 0.025), 2.0);
        }
        if (p > 0.476 && p < 0.524) {
            EXPECT_NEAR(x[i], 32767.0 * std::sin(pi / 2 * (0.5 - p) / 0.025), 2.0);
        }
    }
    // Each plateau holds 0.45 of every period: 86,400 of 192,000 samples, give or take a sample
    // per period at its ends.
    EXPECT_NEAR(static_cast<double>(high), 86'400.0, 200.0);
    EXPECT_NEAR(static_cast<double>(low), 86'400.0, 200.0);
}

// The band-limited square against its series evaluated here in double precision: odd harmonics
// up to N - 1 (N = half the samples per period), tapered linearly (squared for N <= 50), times
// 4/pi and clipped; exactly full scale wherever the fundamental lies beyond the threshold T.
// The phase is the oscillator's own, so only the single-precision evaluation differs: per added
// harmonic k the argument k x rounds by at most half an ulp of k x (below k x 2^-24, or 2^-24 x
// 2 pi after the division by k), 2 pi x phase by at most 2.4e-7 rad, and each sine by 2^-24, so
// each term is off by at most 6.8e-7; times 4/pi and full scale, 0.0284 units per term.
TEST(Calibrate, BandLimitedSquareFollowsItsTaperedSeries)
{
    struct Case {
        std::int32_t signal;
        float hz;
        int n; // harmonic limit
        bool squaredTaper;
    };
    const Case cases[] = {
        {Calibrate::square, 1'000.0f, 96, false},
        {Calibrate::square, 384.0f, 250, false}, // the lowest band-limited frequency of value 1
        {Calibrate::bandLimitedSquare, 1'910.0f, 50, true},
        {Calibrate::bandLimitedSquare, 1'880.0f, 51, false},
        {Calibrate::bandLimitedSquare, 100.0f, 960, false},
    };
    for (const auto& c : cases) {
        ToneSettings settings{c.signal, true, c.hz};
        Calibrate osc(&settings);
        std::vector<float> phases;
        const auto x = run(osc, 192'000.0f, 20'000, &phases);
        const double t = std::max(0.025, std::min(1.0, 2.0 * (1.0 - std::log2(c.n) / 10.0)));
        std::size_t summed = 0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double a = 2.0 * pi * static_cast<double>(phases[i]);
            const double s1 = std::sin(a);
            double y = s1 < -t ? -1.0 : 1.0;
            if (std::abs(s1) <= t) {
                ++summed;
                y = s1;
                for (int j = 1; j <= (c.n - 2) / 2; ++j) {
                    double w = 1.0 - j * 2.0 / c.n;
                    if (c.squaredTaper)
                        w *= w;
                    y += w * std::sin((2 * j + 1) * a) / (2 * j + 1);
                }
            }
            const double expected = 32767.0 * std::clamp(4.0 / pi * y, -1.0, 1.0);
            ASSERT_NEAR(x[i], expected, 0.0284 * ((c.n - 2) / 2 + 1)) << c.hz << " Hz, sample " << i;
        }
        EXPECT_GT(summed, 0u);
        EXPECT_NEAR(zoztest::crossingFrequency(x, 192'000.0), c.hz, 0.05);
    }
}

TEST(Calibrate, VeryLowBandLimitedSquaresAreHardSquares)
{
    ToneSettings settings{Calibrate::bandLimitedSquare, true, 5.0f};
    Calibrate osc(&settings);
    for (int i = 0; i < 192'000; ++i) {
        const float x = osc.nextSample(192'000.0f);
        const float s = std::sin(6.2831855f * osc.phase);
        ASSERT_EQ(x, s >= 0.0f ? 32767.0f : -32767.0f);
    }
}

TEST(Calibrate, SawtoothsPauseATenthOfEveryPeriodAndPeakBelowFullScale)
{
    ToneSettings nine{Calibrate::sawtoothPause, true, 10.0f};
    ToneSettings ten{Calibrate::sawtoothFlat, true, 10.0f};
    Calibrate a(&nine);
    Calibrate b(&ten);
    std::vector<float> phases;
    const auto x = run(a, 192'000.0f, 192'000, &phases);
    const auto y = run(b, 192'000.0f, 192'000);
    EXPECT_EQ(x, y); // with both peaks at 1 the two shapes are one
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (phases[i] <= 0.1f) {
            ASSERT_EQ(x[i], 0.0f);
        }
    }
    // The rounded drop lowers the ramp's ends; the gain of 1.0280299 lifts them back to about
    // 98.8 % of full scale (32,387.08), and nothing is clipped.
    const auto [lo, hi] = std::minmax_element(x.begin(), x.end());
    EXPECT_NEAR(*hi, 32387.08, 1.0);
    EXPECT_NEAR(*lo, -32387.08, 1.0);
}

// The sweeps change (F + offset) by a factor of float(1 + 0.5 / rate) per sample between their
// bounds: one pass takes ln((high + k) / (low + k)) / ln(ratio) samples. Tolerance 0.5 %: the
// frequency recursion rounds once per sample, a relative error of at most 6e-8 per step whose
// systematic part over the 1.8 million steps of a pass stays well below that.
TEST(Calibrate, SweepsStartAt400HzAndTurnAtTheirBounds)
{
    struct Case {
        std::int32_t signal;
        double offset, low, high;
    };
    for (const auto& c :
        {Case{Calibrate::sweep30To60k, 512, 30, 60'000}, Case{Calibrate::sweep10To80k, 64, 10, 80'000}}) {
        ToneSettings settings{c.signal, true, 1'000.0f};
        Calibrate osc(&settings);
        const float rate = 192'000.0f;
        osc.nextSample(rate);
        EXPECT_EQ(osc.sweepFrequency, 400.0f);
        const float up = 1.0f + 0.5f / rate;
        EXPECT_EQ(osc.sweepRatio, up);

        std::vector<std::size_t> turns;
        float previousRatio = osc.sweepRatio;
        for (std::size_t i = 1; i < 60u * 192'000u && turns.size() < 3; ++i) {
            osc.nextSample(rate);
            if (osc.sweepRatio != previousRatio) {
                turns.push_back(i);
                // The sample that turns lies just beyond its bound.
                if (osc.sweepRatio < 1.0f) {
                    EXPECT_GT(osc.sweepFrequency, c.high);
                } else {
                    EXPECT_LT(osc.sweepFrequency, c.low);
                }
                previousRatio = osc.sweepRatio;
            }
        }
        ASSERT_EQ(turns.size(), 3u);
        const double pass = std::log((c.high + c.offset) / (c.low + c.offset)) / std::log(static_cast<double>(up));
        EXPECT_NEAR(static_cast<double>(turns[2] - turns[1]), pass, 0.005 * pass);
        EXPECT_NEAR(static_cast<double>(turns[1] - turns[0]), pass, 0.005 * pass);
    }
}

TEST(Calibrate, ResetRestartsASweepWithoutAPhaseJumpAndOnlySweepsMoveTheSweep)
{
    ToneSettings settings{Calibrate::sweep30To60k, true, 1'000.0f};
    Calibrate osc(&settings);
    run(osc, 192'000.0f, 50'000);
    EXPECT_GT(osc.sweepFrequency, 400.0f);
    const float phase = osc.phase;
    osc.reset();
    EXPECT_EQ(osc.phase, phase);
    osc.nextSample(192'000.0f);
    EXPECT_EQ(osc.sweepFrequency, 400.0f);
    EXPECT_NEAR(osc.phase, phase + 400.0f / 192'000.0f, 1e-6);

    settings.signal = Calibrate::sine;
    const float frequency = osc.sweepFrequency;
    const float ratio = osc.sweepRatio;
    run(osc, 192'000.0f, 1'000);
    EXPECT_EQ(osc.sweepFrequency, frequency);
    EXPECT_EQ(osc.sweepRatio, ratio);
}

TEST(Calibrate, AFrequencyOfZeroHoldsThePhaseWhileFixedTonesRunOn)
{
    ToneSettings settings{Calibrate::sine, true, 0.0f};
    Calibrate osc(&settings);
    osc.phase = 0.3f;
    const auto x = run(osc, 192'000.0f, 100);
    EXPECT_EQ(osc.phase, 0.3f);
    EXPECT_TRUE(std::all_of(x.begin(), x.end(), [&](float v) { return v == x[0]; }));
    settings.signal = Calibrate::bandLimitedSquare; // no division by zero in the harmonic limit
    EXPECT_TRUE(std::isfinite(osc.nextSample(192'000.0f)));
    settings.signal = Calibrate::sine400;
    osc.nextSample(192'000.0f);
    EXPECT_NE(osc.phase, 0.3f);
}

} // namespace
