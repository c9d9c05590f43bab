#include "mpx/BandMaskFilter.h"

#include "tests/mpx/MpxTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

namespace {

using mpxtest::pi;

template <std::uint32_t N> struct Frames {
    alignas(64) float composite[N + 32] = {};
    alignas(64) float pilotRds[N + 32] = {};
    alignas(64) float input[N + 32] = {};
};

// A frame as the modulator builds it: audio (mono tone plus a stereo subcarrier) and a pilot,
// every component windowed at the frame edges like the analysis window does.
template <std::uint32_t N> std::unique_ptr<Frames<N>> composite(double audioAmplitude, double pilotAmplitude)
{
    auto f = mpxtest::make<Frames<N>>();
    const double rate = 192'000.0;
    for (std::uint32_t i = 0; i < N; ++i) {
        double w = 1.0;
        if (i < 512)
            w = 0.5 * (1.0 - std::cos(pi * (i + 0.5) / 512.0));
        else if (i >= N - 512)
            w = 0.5 * (1.0 - std::cos(pi * (N - i - 0.5) / 512.0));
        const double t = i / rate;
        const double audio = audioAmplitude
            * (0.6 * std::sin(2.0 * pi * 1'000.0 * t)
                + 0.4 * std::sin(2.0 * pi * 3'000.0 * t) * std::sin(2.0 * pi * 38'000.0 * t));
        const double pilot = pilotAmplitude * std::sin(2.0 * pi * 19'000.0 * t);
        f->pilotRds[i] = static_cast<float>(w * pilot);
        f->composite[i] = static_cast<float>(w * (audio + pilot));
        f->input[i] = f->composite[i];
    }
    return f;
}

// Inside the ceiling nothing is corrected: interpolation and decimation return gain x the frame,
// with or without the spectral passes. Round-off of the 4N-point transforms bounds the error.
TEST(BandMaskFilter, aFrameInsideTheCeilingComesBackScaledByTheGain)
{
    for (const bool passes : {false, true}) {
        auto limiter = mpxtest::make<BandMaskFilter<1'024>>(192'000u);
        auto f = composite<1'024>(0.5, 0.09);
        limiter->limitPeaks(f->composite, f->pilotRds, 1.0f, 0.8f, passes, false);
        for (std::uint32_t i = 0; i < 1'024; ++i) {
            ASSERT_NEAR(f->composite[i], 0.8f * f->input[i], 2e-6f) << i;
            ASSERT_EQ(limiter->lastGainReduction()[i], 0.0f) << i;
        }
    }
}

// The bound the limiter guarantees without its spectral passes: with the protected part inside the
// ceiling, every output sample i lies within the ceiling at its own position, peakLimit x
// ceilingShape[4i] (the pull toward the protected part removes whatever the correction left, and
// the correction and the decimation keep the frame band-limited below half its rate). The
// allowance covers the single-precision round-off of the transforms of frames of amplitude 3.
// (The passes subtract their correction from the protected copy as well, so that the pull
// measures the audio part without them; with them the bound holds only approximately.)
template <std::uint32_t N> void checkCeiling(bool mono)
{
    const bool passes = false;
    auto limiter = mpxtest::make<BandMaskFilter<N>>(192'000u);
    auto f = composite<N>(3.0, 0.09);
    const float limit = 1.0f;
    limiter->limitPeaks(f->composite, f->pilotRds, limit, 1.0f, passes, mono);
    float largest = 0.0f;
    for (std::uint32_t i = 1; i + 1 < N; ++i) {
        ASSERT_TRUE(std::isfinite(f->composite[i]));
        ASSERT_LE(std::abs(f->composite[i]), limit * limiter->ceilingShape[4 * i] + 2e-4f)
            << "sample " << i << (passes ? " passes" : "") << (mono ? " mono" : "");
        largest = std::max(largest, std::abs(f->composite[i]));
        // Where the pull is complete the output is the protected part itself.
        if (limiter->lastGainReduction()[i] == 1.0f) {
            ASSERT_FLOAT_EQ(f->composite[i], f->pilotRds[i]) << i;
        }
    }
    EXPECT_GT(largest, 0.9f * limit); // limited, not silenced
}

TEST(BandMaskFilter, everyOutputSampleStaysUnderTheCeiling)
{
    for (const bool mono : {false, true}) {
        checkCeiling<1'024>(mono);
        checkCeiling<8'192>(mono);
    }
}

// The pilot is never corrected: the final correction's masks are zero around 19 kHz and the pull
// moves the audio part only. With a gain of 1 the pilot of the output is the input's, however
// hard the audio is limited; the allowance is the 0.1 dB the pilot level must keep, and a phase
// error of a thousandth of a radian.
TEST(BandMaskFilter, thePilotPassesUntouched)
{
    constexpr std::uint32_t n = 8'192;
    for (const bool mono : {false, true}) {
        auto limiter = mpxtest::make<BandMaskFilter<n>>(192'000u);
        auto f = composite<n>(3.0, 0.09);
        limiter->limitPeaks(f->composite, f->pilotRds, 1.0f, 1.0f, false, mono);
        // 7,680 samples of the flat middle hold 760 pilot cycles exactly.
        const mpxtest::Tone pilot = mpxtest::measureTone(f->composite + 256, 7'680, 19'000.0 / 192'000.0);
        const mpxtest::Tone reference = mpxtest::measureTone(f->pilotRds + 256, 7'680, 19'000.0 / 192'000.0);
        EXPECT_NEAR(20.0 * std::log10(pilot.amplitude / reference.amplitude), 0.0, 0.1) << mono;
        EXPECT_NEAR(mpxtest::wrapRadians(pilot.phase - reference.phase), 0.0, 1e-3) << mono;
    }
}

// A full pull falls back by 1/6,400 per sample where the ceiling is flat (33 ms at 192 kHz), on
// both sides of the peak that caused it.
TEST(BandMaskFilter, aFullPullIsReleasedAtOneIn6400PerSample)
{
    constexpr std::uint32_t n = 8'192;
    auto limiter = mpxtest::make<BandMaskFilter<n>>(192'000u);
    auto f = mpxtest::make<Frames<n>>();
    for (std::uint32_t i = 0; i < n; ++i) {
        const double t = i / 192'000.0;
        f->pilotRds[i] = static_cast<float>(0.05 * std::sin(2.0 * pi * 19'000.0 * t));
        f->composite[i] = f->pilotRds[i];
    }
    // One overwhelming click in the middle of the frame.
    f->composite[4'096] += 50.0f;
    limiter->limitPeaks(f->composite, f->pilotRds, 0.5f, 1.0f, false, false);
    const float* gr = limiter->lastGainReduction();
    const auto peak = static_cast<std::uint32_t>(std::max_element(gr + 1'000, gr + 7'000) - gr);
    EXPECT_NEAR(peak, 4'096.0, 8.0);
    EXPECT_GT(gr[peak], 0.9f);
    for (std::uint32_t k = 100; k < 1'500; k += 100) {
        EXPECT_NEAR(gr[peak + k], gr[peak] - k / 6'400.0f, 2e-3f) << k;
        EXPECT_NEAR(gr[peak - k], gr[peak] - k / 6'400.0f, 2e-3f) << k;
    }
}

} // namespace

namespace {

// The widening of the overshoot as plainly as it can be written: positions in order, each
// raising (or lowering) its eight cells one by one.
void spreadOneByOne(const float* excess, float* spread, std::uint32_t length)
{
    constexpr float weights[8] = {0.14644662f, 0.5f, 0.85355341f, 1.0f, 0.85355341f, 0.5f, 0.14644662f, 0.0f};
    for (std::uint32_t i = 3; i + 4 <= length; ++i) {
        const float v = excess[i];
        for (std::uint32_t k = 0; k < 8 && i - 3 + k < length; ++k) {
            float& cell = spread[i - 3 + k];
            if (v > 0.0f)
                cell = std::max(cell, weights[k] * v);
            else if (v < 0.0f)
                cell = std::min(cell, weights[k] * v);
        }
    }
}

// The limiter spreads overshoot in groups of eight positions held in vectors; it must give what
// the one-by-one widening gives, bit for bit: peaks of both signs side by side (a cell raised and
// then lowered, or the other way round), lone peaks and runs, peaks at every group boundary and at
// both frame ends, equal values (ties), signed zeros, infinities and NaNs.
TEST(BandMaskFilter, spreadingTheOvershootInGroupsEqualsSpreadingItOneByOne)
{
    constexpr std::uint32_t U = BandMaskFilter<1'024>::U;
    std::vector<float> excess(U + 32, 0.0f);
    std::uint32_t seed = 12'345;
    const auto next = [&seed] {
        seed = seed * 1'664'525u + 1'013'904'223u;
        return seed >> 8;
    };
    const float specials[] = {INFINITY, -INFINITY, NAN, -0.0f, 0.25f, -0.25f};
    for (std::uint32_t density : {1u, 8u, 64u, 512u}) {
        std::fill(excess.begin(), excess.end(), 0.0f);
        for (std::uint32_t j = 0; j < U; ++j) {
            if (next() % 512 >= density)
                continue;
            const std::uint32_t r = next();
            excess[j] = r % 17 == 0 ? specials[r % 6] : (static_cast<float>(r % 2001) - 1000.0f) / 4096.0f;
        }
        // Both ends and the edges of the first groups.
        for (std::uint32_t j : {0u, 1u, 2u, 3u, 10u, 11u, 12u, U - 13, U - 12, U - 5, U - 4, U - 3, U - 1})
            excess[j] = (j % 2 == 0 ? 1.0f : -1.0f) * static_cast<float>(j % 7 + 1) / 8.0f;
        std::vector<float> expected(excess);
        std::vector<float> spread(excess);
        spreadOneByOne(excess.data(), expected.data(), U);
        BandMaskFilter<1'024>::spreadPeaks(excess.data(), spread.data());
        for (std::uint32_t j = 0; j < U; ++j) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(spread[j]), std::bit_cast<std::uint32_t>(expected[j]))
                << "cell " << j << " at density " << density << ": " << spread[j] << " instead of " << expected[j];
        }
    }
}

// The hold and release as one chain through the frame, forwards and then backwards.
void holdAndReleaseInOneChain(float* reduction, const float* steps, std::uint32_t length)
{
    float carry = 0.0f;
    for (std::uint32_t i = 0; i < length; ++i) {
        reduction[i] = std::max(reduction[i], carry);
        carry = reduction[i] - steps[i];
    }
    carry = 0.0f;
    for (std::uint32_t i = length; i-- > 0;) {
        reduction[i] = std::max(reduction[i], carry);
        carry = reduction[i] - steps[i];
    }
}

// The limiter runs the hold and release on stretches of the frame side by side and mends their
// starts afterwards; it must give what the single chain gives, bit for bit: no reduction at all,
// sparse and dense peaks, a peak whose release runs through every stretch, peaks on the stretch
// boundaries, equal neighbours (ties), with the release steps of the frame's shape and with steps
// that vary from sample to sample.
template <std::uint32_t N> void checkHoldAndRelease()
{
    std::vector<float> steps(N);
    std::uint32_t seed = 777;
    const auto next = [&seed] {
        seed = seed * 1'664'525u + 1'013'904'223u;
        return seed >> 8;
    };
    const float released = 0.00015625f;
    for (bool varying : {false, true}) {
        for (std::uint32_t i = 0; i < N; ++i)
            steps[i] = varying ? released * static_cast<float>(next() % 4'000 + 1) / 100.0f : released;
        for (std::uint32_t pattern = 0; pattern < 6; ++pattern) {
            std::vector<float> reduction(N, 0.0f);
            switch (pattern) {
            case 0: break; // nothing to hold
            case 1: reduction[2] = 0.9f; break; // released across the whole frame
            case 2: reduction[N - 3] = 0.7f; break; // the same backwards
            case 3:
                for (std::uint32_t q = 1; q < 16; ++q) { // on and next to any stretch boundary
                    reduction[q * N / 16 - 1] = 0.3f;
                    reduction[q * N / 16] = 0.3f;
                    reduction[q * N / 16 + 1] = 0.05f * static_cast<float>(q);
                }
                break;
            default:
                for (std::uint32_t i = 0; i < N; ++i)
                    if (next() % (pattern == 4 ? 97 : 3) == 0)
                        reduction[i] = static_cast<float>(next() % 1'001) / 1'000.0f;
                break;
            }
            std::vector<float> expected(reduction);
            holdAndReleaseInOneChain(expected.data(), steps.data(), N);
            BandMaskFilter<N>::holdAndRelease(reduction.data(), steps.data());
            for (std::uint32_t i = 0; i < N; ++i)
                ASSERT_EQ(std::bit_cast<std::uint32_t>(reduction[i]), std::bit_cast<std::uint32_t>(expected[i]))
                    << "sample " << i << " of pattern " << pattern << (varying ? " (varying steps)" : "") << ": "
                    << reduction[i] << " instead of " << expected[i];
        }
    }
}

TEST(BandMaskFilter, holdAndReleaseInStretchesEqualsTheSingleChain)
{
    checkHoldAndRelease<1'024>();
    checkHoldAndRelease<8'192>();
}

} // namespace
