#include "dsp/RealFft.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace {

// 64-byte aligned float storage, as every DSP buffer of the decoder is.
struct AlignedFloats {
    explicit AlignedFloats(std::size_t n)
        : data(static_cast<float*>(::operator new (n * sizeof(float), std::align_val_t{64})))
        , size(n)
    {
        std::fill_n(data, n, 0.0f);
    }
    ~AlignedFloats() { ::operator delete (data, std::align_val_t{64}); }
    float* data;
    std::size_t size;
};

std::vector<float> noise(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v)
        x = d(rng);
    return v;
}

// Bound on the round-off of a single-precision FFT of length L for an input of 2-norm r: a few
// ulp per butterfly stage (log2 L of them) times the norm.
double fftTolerance(int order, double norm)
{
    return 8.0 * FLT_EPSILON * order * norm;
}

class RealFftOrders : public ::testing::TestWithParam<int> { };

TEST_P(RealFftOrders, forwardMatchesAPlainDftInThePackedLayout)
{
    const int order = GetParam();
    RealFft fft(order);
    const std::uint32_t n = fft.size();
    const std::vector<float> x = noise(n, 7 + order);
    AlignedFloats in(n + 2);
    AlignedFloats out(n + 2);
    std::copy(x.begin(), x.end(), in.data);

    fft.forward(in.data, out.data);

    double norm = 0.0;
    for (float v : x)
        norm += static_cast<double>(v) * v;
    norm = std::sqrt(norm);
    const double tolerance = fftTolerance(order, norm);
    for (std::uint32_t k = 0; k <= n / 2; ++k) {
        std::complex<double> expected = 0.0;
        for (std::uint32_t i = 0; i < n; ++i)
            expected += static_cast<double>(x[i]) * std::polar(1.0, -2.0 * std::numbers::pi * k * i / n);
        ASSERT_NEAR(out.data[2 * k], expected.real(), tolerance) << "bin " << k;
        ASSERT_NEAR(out.data[2 * k + 1], expected.imag(), tolerance) << "bin " << k;
    }
    EXPECT_EQ(out.data[1], 0.0f);
    EXPECT_EQ(out.data[n + 1], 0.0f);
    // The forward transform leaves its input alone.
    for (std::uint32_t i = 0; i < n; ++i)
        ASSERT_EQ(in.data[i], x[i]);
}

TEST_P(RealFftOrders, inverseUndoesForwardAndAllFormsAgree)
{
    const int order = GetParam();
    RealFft fft(order);
    const std::uint32_t n = fft.size();
    const std::vector<float> x = noise(n, 11 + order);
    AlignedFloats spectrum(n + 2);
    AlignedFloats inPlace(n + 2);
    AlignedFloats back(n + 2);
    std::copy(x.begin(), x.end(), inPlace.data);

    fft.forward(inPlace.data, spectrum.data);
    fft.forwardInPlace(inPlace.data);
    // In-place and out-of-place plans may order their butterflies differently: they agree within
    // the transform's round-off.
    const double norm = std::sqrt(static_cast<double>(n) / 3.0); // 2-norm of uniform noise in [-1, 1]
    for (std::uint32_t i = 0; i < n + 2; ++i)
        ASSERT_NEAR(inPlace.data[i], spectrum.data[i], 2.0 * fftTolerance(order, norm));

    const std::vector<float> spectrumBefore(spectrum.data, spectrum.data + n + 2);
    fft.inverse(spectrum.data, back.data);
    fft.inverseInPlace(inPlace.data);
    // Forward unscaled, inverse divided by L: the round trip returns the input.
    const double tolerance = 8.0 * FLT_EPSILON * order;
    for (std::uint32_t i = 0; i < n; ++i) {
        ASSERT_NEAR(back.data[i], x[i], tolerance);
        ASSERT_NEAR(inPlace.data[i], x[i], tolerance);
    }
    // The out-of-place inverse keeps its input.
    for (std::uint32_t i = 0; i < n + 2; ++i)
        ASSERT_EQ(spectrum.data[i], spectrumBefore[i]);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RealFftOrders, ::testing::Values(2, 5, 8, 10, 11, 12));

TEST(RealFft, inverseTakesTheImaginaryPartsOfTheEndBinsAsZero)
{
    // Read as the lower bins of a larger spectrum, the top bin of a shorter transform carries an
    // imaginary part that must not count.
    RealFft fft(6);
    const std::uint32_t n = fft.size();
    AlignedFloats clean(n + 2);
    AlignedFloats dirty(n + 2);
    for (std::uint32_t i = 0; i < n + 2; ++i)
        clean.data[i] = dirty.data[i] = static_cast<float>((i * 37) % 11) - 5.0f;
    clean.data[1] = clean.data[n + 1] = 0.0f;
    dirty.data[1] = 3.0f;
    dirty.data[n + 1] = -7.0f;
    AlignedFloats a(n + 2);
    AlignedFloats b(n + 2);
    fft.inverse(clean.data, a.data);
    fft.inverse(dirty.data, b.data);
    for (std::uint32_t i = 0; i < n; ++i)
        ASSERT_EQ(a.data[i], b.data[i]);
    fft.inverseInPlace(dirty.data);
    for (std::uint32_t i = 0; i < n; ++i)
        ASSERT_EQ(dirty.data[i], a.data[i]);
}

TEST(RealFft, unscaledInverseIsTheInverseTimesTheLength)
{
    RealFft fft(9);
    const std::uint32_t n = fft.size();
    const std::vector<float> x = noise(n + 2, 5);
    AlignedFloats scaled(n + 2);
    AlignedFloats unscaled(n + 2);
    std::copy(x.begin(), x.end(), scaled.data);
    std::copy(x.begin(), x.end(), unscaled.data);
    fft.inverseInPlace(scaled.data);
    fft.inverseInPlaceUnscaled(unscaled.data);
    // The same plan; 1/L is a power of two, so the scaling is exact.
    for (std::uint32_t i = 0; i < n; ++i)
        ASSERT_EQ(unscaled.data[i] / static_cast<float>(n), scaled.data[i]);
}

TEST(RealFft, plansComeFromWrittenWisdomAndComputeWhatEstimatedPlansDo)
{
    constexpr int order = 9;
    const std::string path = ::testing::TempDir() + "realfft-" + std::to_string(::getpid()) + ".wisdom";
    RealFft::forgetWisdom();
    EXPECT_FALSE(RealFft::importWisdom((path + ".missing").c_str()));
    const RealFft estimated(order);
    EXPECT_FALSE(estimated.fromWisdom());

    ASSERT_TRUE(RealFft::writeWisdom(path.c_str(), order));
    RealFft::forgetWisdom();
    ASSERT_TRUE(RealFft::importWisdom(path.c_str()));
    std::remove(path.c_str());
    RealFft measured(order);
    EXPECT_TRUE(measured.fromWisdom());
    // A size the file does not hold is estimated.
    EXPECT_FALSE(RealFft(order + 1).fromWisdom());
    RealFft::forgetWisdom();

    const std::uint32_t n = measured.size();
    const std::vector<float> x = noise(n, 3);
    AlignedFloats a(n + 2);
    AlignedFloats b(n + 2);
    AlignedFloats in(n + 2);
    std::copy(x.begin(), x.end(), in.data);
    estimated.forward(in.data, a.data);
    measured.forward(in.data, b.data);
    const double norm = std::sqrt(static_cast<double>(n) / 3.0);
    for (std::uint32_t i = 0; i < n + 2; ++i)
        ASSERT_NEAR(a.data[i], b.data[i], 2.0 * fftTolerance(order, norm)) << i;
    std::copy(x.begin(), x.end(), b.data);
    measured.forwardInPlace(b.data);
    for (std::uint32_t i = 0; i < n + 2; ++i)
        ASSERT_NEAR(a.data[i], b.data[i], 2.0 * fftTolerance(order, norm)) << i;
    measured.inverse(a.data, b.data);
    measured.inverseInPlace(a.data);
    for (std::uint32_t i = 0; i < n; ++i) {
        ASSERT_NEAR(b.data[i], x[i], 8.0 * FLT_EPSILON * order);
        ASSERT_NEAR(a.data[i], x[i], 8.0 * FLT_EPSILON * order);
    }
}

} // namespace
