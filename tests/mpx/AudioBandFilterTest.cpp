#include "mpx/AudioBandFilter.h"

#include "tests/mpx/MpxTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <random>
#include <vector>

namespace {

using mpxtest::pi;

template <std::uint32_t N> struct Frame {
    alignas(64) float data[N + 32] = {};
};

std::vector<double> noise(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    std::vector<double> v(n);
    for (double& x : v)
        x = d(rng);
    return v;
}

// The effective gain of bin k: the mask inside the skirt, nothing from highSkirtEnd up.
template <std::uint32_t N> double effectiveGain(const BandMask<N>& m, std::uint32_t k)
{
    return 2 * k < static_cast<std::uint32_t>(m.highSkirtEnd) ? m.mask[2 * k] : 0.0;
}

// The mask-only form is a circular convolution of the frame with the mask's impulse response.
// Reference: that impulse response from the mask by a plain inverse DFT, and the convolution
// summed directly, both in double precision. The bound is the single-precision round-off of the
// two transforms: a few ulp per stage, log2 N stages, times the frame's RMS.
template <std::uint32_t N> void checkAgainstDirectConvolution(std::uint32_t rate)
{
    auto filter = mpxtest::make<AudioBandFilter<N>>(rate);
    const auto& m = filter->audioBandMask;
    std::vector<double> h(N, 0.0);
    for (std::uint32_t n = 0; n < N; ++n) {
        double sum = effectiveGain(m, 0) + effectiveGain(m, N / 2) * ((n % 2 == 0) ? 1.0 : -1.0);
        for (std::uint32_t k = 1; k < N / 2; ++k) {
            const double g = effectiveGain(m, k);
            if (g != 0.0)
                sum += 2.0 * g * std::cos(2.0 * pi * k * n / N);
        }
        h[n] = sum / N;
    }
    const std::vector<double> x = noise(N, rate + N);
    auto frame = mpxtest::make<Frame<N>>();
    double energy = 0.0;
    for (std::uint32_t i = 0; i < N; ++i) {
        frame->data[i] = static_cast<float>(x[i]);
        energy += x[i] * x[i];
    }
    filter->filterBands(frame->data, nullptr, 0.9f, 0.78f, 0.38f); // the scales have no effect here
    const double tolerance = 32.0 * FLT_EPSILON * std::log2(N) * std::sqrt(energy / N);
    for (std::uint32_t n = 0; n < N; ++n) {
        double y = 0.0;
        for (std::uint32_t k = 0; k < N; ++k)
            y += static_cast<double>(static_cast<float>(x[k])) * h[(n + N - k) % N];
        ASSERT_NEAR(frame->data[n], y, tolerance) << "N " << N << " rate " << rate << " sample " << n;
    }
}

TEST(AudioBandFilter, maskOnlyFormIsTheConvolutionWithTheMasksImpulseResponse)
{
    checkAgainstDirectConvolution<1'024>(192'000);
    checkAgainstDirectConvolution<1'024>(176'400);
    checkAgainstDirectConvolution<8'192>(192'000);
    checkAgainstDirectConvolution<8'192>(176'400);
}

// A sine of a whole number of cycles per frame, and the amplitude it comes back with.
template <std::uint32_t N> double passSine(AudioBandFilter<N>& filter, std::uint32_t cycles, float* tolerance = nullptr)
{
    auto frame = mpxtest::make<Frame<N>>();
    for (std::uint32_t i = 0; i < N; ++i)
        frame->data[i] = static_cast<float>(std::sin(2.0 * pi * cycles * i / N + 0.3));
    filter.filterBands(frame->data, tolerance, 0.9f, 0.78f, 0.38f);
    return mpxtest::measureTone(frame->data, N, static_cast<double>(cycles) / N).amplitude;
}

TEST(AudioBandFilter, skirtAndClearedRangeAt192kHz)
{
    auto filter = mpxtest::make<AudioBandFilter<1'024>>(192'000u);
    EXPECT_NEAR(passSine(*filter, 40), 1.0, 1e-5); // 7.5 kHz, in band
    EXPECT_NEAR(passSine(*filter, 88), 1.0, 1e-5); // 16.5 kHz, the band edge
    EXPECT_NEAR(passSine(*filter, 89), 0.3088162, 1e-5); // 16,687.5 Hz, first skirt bin
    EXPECT_NEAR(passSine(*filter, 90), 0.3088162 * 0.3088162, 1e-5);
    EXPECT_NEAR(passSine(*filter, 100), 0.0, 1e-6); // 18,750 Hz: cleared
    EXPECT_NEAR(passSine(*filter, 200), 0.0, 1e-6);
}

// With a tolerance of nothing (or a negative one, which counts as nothing, or with the threshold
// scaled to 0) the refinement changes nothing, and the extra-resolution form is the mask on a
// spectrum tapered from kA and cut from kB: at 1,024 points and 192 kHz bins 91 to 95 lose 1/6,
// 2/6, ... 5/6 and bins 96 (18 kHz) and up are gone.
TEST(AudioBandFilter, extraResolutionWithoutToleranceIsTheTaperedMask)
{
    constexpr auto bins = AudioBandFilter<1'024>::resolutionBins();
    EXPECT_EQ(bins.taperStart, 91);
    EXPECT_EQ(bins.cut, 96);
    EXPECT_EQ(bins.lowBandStart, 2);
    EXPECT_EQ(bins.lowBandEnd, 21);
    EXPECT_EQ(bins.highBandStart, 32);
    EXPECT_EQ(bins.highBandEnd, 85);
    constexpr auto bins8192 = AudioBandFilter<8'192>::resolutionBins();
    EXPECT_EQ(bins8192.taperStart, 725);
    EXPECT_EQ(bins8192.cut, 768);
    EXPECT_EQ(bins8192.lowBandStart, 17);
    EXPECT_EQ(bins8192.lowBandEnd, 171);
    EXPECT_EQ(bins8192.highBandStart, 256);
    EXPECT_EQ(bins8192.highBandEnd, 683);

    auto filter = mpxtest::make<AudioBandFilter<1'024>>(192'000u);
    const auto& m = filter->audioBandMask;
    for (std::uint32_t k = 80; k <= 100; ++k) {
        const double taper = k < 91 ? 1.0 : k < 96 ? 1.0 - (k - 90) / 6.0 : 0.0;
        auto negative = mpxtest::make<Frame<1'024>>();
        std::fill_n(negative->data, 1'024, -0.3f);
        const double amplitude = passSine(*filter, k, negative->data);
        EXPECT_NEAR(amplitude, effectiveGain(m, k) * taper, 1e-4) << k;
        // The reduced tolerance is stored back rectified; the rest of the frame is left alone.
        for (std::uint32_t i = 0; i < AudioBandFilter<1'024>::M; ++i)
            ASSERT_EQ(negative->data[i], 0.0f);
        for (std::uint32_t i = AudioBandFilter<1'024>::M; i < 1'024; ++i)
            ASSERT_EQ(negative->data[i], -0.3f);
    }

    // The threshold scaled to 0 with a real tolerance: the limiter keeps every bin and the clamp
    // keeps the tapered frame, so the result is the same.
    const std::vector<double> x = noise(1'024, 5);
    auto a = mpxtest::make<Frame<1'024>>();
    auto b = mpxtest::make<Frame<1'024>>();
    auto zeros = mpxtest::make<Frame<1'024>>();
    auto tolerance = mpxtest::make<Frame<1'024>>();
    for (std::uint32_t i = 0; i < 1'024; ++i) {
        a->data[i] = b->data[i] = static_cast<float>(x[i]);
        tolerance->data[i] = 0.05f;
    }
    filter->filterBands(a->data, zeros->data, 0.9f, 0.78f, 0.38f);
    filter->filterBands(b->data, tolerance->data, 0.0f, 0.78f, 0.38f);
    for (std::uint32_t i = 0; i < 1'024; ++i)
        ASSERT_NEAR(a->data[i], b->data[i], 1e-5f) << i;
}

// The refinement moves the quarter-rate signal by at most 0.4 * toleranceScale times the
// tolerance per sample. Back at the full rate, and through a mask that never amplifies, the change
// has at most half that energy (the quarter-rate samples carry four times the amplitude; the
// quarter-rate top bin is counted twice at the full rate): a bound on the difference between the
// refined and the unrefined result that holds whatever the limiter did.
template <std::uint32_t N> void checkRefinementStaysInsideTheTolerance(unsigned seed)
{
    constexpr std::uint32_t M = AudioBandFilter<N>::M;
    auto filter = mpxtest::make<AudioBandFilter<N>>(192'000u);
    std::mt19937 rng(seed);
    std::normal_distribution<double> audio(0.0, 0.2);
    std::uniform_real_distribution<double> tol(0.0, 0.02);
    auto refined = mpxtest::make<Frame<N>>();
    auto plain = mpxtest::make<Frame<N>>();
    auto tolerance = mpxtest::make<Frame<N>>();
    auto zeros = mpxtest::make<Frame<N>>();
    for (std::uint32_t i = 0; i < N; ++i) {
        // Audio with strong upper-band content, so that the limiter has something to remove.
        const double v = audio(rng) + 0.3 * std::sin(2.0 * pi * 1'000.0 * i / 192'000.0)
            + 0.2 * std::sin(2.0 * pi * 12'000.0 * i / 192'000.0);
        refined->data[i] = plain->data[i] = static_cast<float>(v);
        tolerance->data[i] = static_cast<float>(tol(rng));
    }
    filter->filterBands(refined->data, tolerance->data, 0.9f, 0.78f, 0.38f);
    filter->filterBands(plain->data, zeros->data, 0.9f, 0.78f, 0.38f);

    double toleranceEnergy = 0.0;
    for (std::uint32_t i = 0; i < M; ++i)
        toleranceEnergy += static_cast<double>(tolerance->data[i]) * tolerance->data[i];
    double change = 0.0;
    for (std::uint32_t i = 0; i < N; ++i) {
        const double d = static_cast<double>(refined->data[i]) - plain->data[i];
        change += d * d;
    }
    const double h = 0.4 * 0.78;
    EXPECT_GT(change, 0.0); // the refinement did something
    EXPECT_LE(change, h * h / 2.0 * toleranceEnergy * 1.001);
}

TEST(AudioBandFilter, refinementStaysInsideTheTolerance)
{
    checkRefinementStaysInsideTheTolerance<1'024>(1);
    checkRefinementStaysInsideTheTolerance<8'192>(2);
}

TEST(AudioBandFilter, aSilentFrameStaysSilentInBothForms)
{
    auto filter = mpxtest::make<AudioBandFilter<8'192>>(176'400u);
    auto frame = mpxtest::make<Frame<8'192>>();
    auto tolerance = mpxtest::make<Frame<8'192>>();
    std::fill_n(tolerance->data, 8'192, 0.01f);
    filter->filterBands(frame->data, nullptr, 0.0f, 0.0f, 0.0f);
    for (float v : frame->data)
        ASSERT_EQ(v, 0.0f);
    filter->filterBands(frame->data, tolerance->data, 0.9f, 0.78f, 0.38f);
    for (std::uint32_t i = 0; i < 8'192; ++i)
        ASSERT_NEAR(frame->data[i], 0.0f, 1e-6f);
}

// The modulator filters an enhanced plane twice, the second time with the mask-only form, and
// then scales it; one call with two mask passes and the gain must give the same frame within the
// transforms' round-off (a few ulp per stage, log2 N stages, times the frame's RMS).
template <std::uint32_t N> void checkTwoPassesAndGain(std::uint32_t rate, bool refined)
{
    auto once = mpxtest::make<AudioBandFilter<N>>(rate);
    auto twice = mpxtest::make<AudioBandFilter<N>>(rate);
    auto a = mpxtest::make<Frame<N>>();
    auto b = mpxtest::make<Frame<N>>();
    auto toleranceA = mpxtest::make<Frame<N>>();
    auto toleranceB = mpxtest::make<Frame<N>>();
    const std::vector<double> x = noise(N, N + (refined ? 1 : 0));
    double energy = 0.0;
    for (std::uint32_t i = 0; i < N; ++i) {
        const double v = 0.3 * x[i] + 0.6 * std::sin(2.0 * pi * 3'000.0 * i / rate);
        a->data[i] = b->data[i] = static_cast<float>(v);
        toleranceA->data[i] = toleranceB->data[i] = static_cast<float>(0.05 + 0.02 * x[(i * 7) % N]);
        energy += v * v;
    }
    constexpr float gain = 5.0f;
    once->filterBands(a->data, refined ? toleranceA->data : nullptr, 0.9f, 0.78f, 0.38f, 2, gain);
    twice->filterBands(b->data, refined ? toleranceB->data : nullptr, 0.9f, 0.78f, 0.38f);
    twice->filterBands(b->data, nullptr, 0.0f, 0.0f, 0.0f);
    const double tolerance = gain * 64.0 * FLT_EPSILON * std::log2(N) * std::sqrt(energy / N);
    double peak = 0.0;
    for (std::uint32_t i = 0; i < N; ++i) {
        ASSERT_NEAR(a->data[i], gain * b->data[i], tolerance) << "N " << N << " sample " << i;
        peak = std::max(peak, std::abs(static_cast<double>(a->data[i])));
    }
    EXPECT_GT(peak, gain * 0.3); // the tone went through
    if (refined) {
        for (std::uint32_t i = 0; i < N / 4; ++i)
            ASSERT_EQ(toleranceA->data[i], toleranceB->data[i]) << i;
    }
}

TEST(AudioBandFilter, twoMaskPassesAndAGainAreTheFrameFilteredAgainAndScaled)
{
    for (bool refined : {false, true}) {
        SCOPED_TRACE(refined ? "extra resolution" : "mask only");
        checkTwoPassesAndGain<1'024>(192'000u, refined);
        checkTwoPassesAndGain<8'192>(176'400u, refined);
    }
}

} // namespace
