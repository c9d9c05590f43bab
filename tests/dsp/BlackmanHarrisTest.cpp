/*
 * Checks a two-channel windowed FFT by comparing its single-precision results with slow
 * double-precision references. referenceWindow() gives the expected weights, naiveDft() the
 * expected bins, and fftTolerance() the error allowed between the two. The processing tests choose
 * an order, fill spectrumBuffer, call process() and read the bins back from the same buffer. The
 * remaining tests pin down when setOrder() recomputes framing and window, how it limits the order,
 * and that order changes and transforms allocate nothing.
 */
#include "dsp/BlackmanHarris.h"

#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

namespace {

// The window entry computed independently in double precision: 4-term cosine sum over the
// rising half, x = i / (2 hop).
double referenceWindow(int i, int hop)
{
    const double x = static_cast<double>(i) / hop * 0.5;
    const double t = 2.0 * std::numbers::pi * x;
    return 0.3635819 - 0.4891775 * std::cos(t) + 0.1365995 * std::cos(2 * t) - 0.0106411 * std::cos(3 * t);
}

// Sums every bin directly, in quadratic time, and stops at n / 2 because the upper bins of a real
// input are conjugates of the lower ones.
std::vector<std::complex<double>> naiveDft(const std::vector<float>& x)
{
    const std::size_t n = x.size();
    std::vector<std::complex<double>> bins(n / 2 + 1);
    for (std::size_t c = 0; c <= n / 2; ++c) {
        std::complex<double> sum = 0;
        for (std::size_t k = 0; k < n; ++k) {
            // Reducing c * k modulo n keeps the angle within one turn, where it loses no
            // precision: for n = 8,192, c = 4,096 and k = 8,191 the product becomes 4,096 and the
            // angle -pi.
            const double angle = -2.0 * std::numbers::pi * static_cast<double>((c * k) % n) / static_cast<double>(n);
            sum += static_cast<double>(x[k]) * std::polar(1.0, angle);
        }
        bins[c] = sum;
    }
    return bins;
}

// Error bound of a single-precision FFT: each of log2(N) butterfly stages adds a rounding of at
// most a few ulps of the running sums, which never exceed sum |x|.
double fftTolerance(const std::vector<float>& x)
{
    double l1 = 0;
    for (float v : x) {
        l1 += std::fabs(v);
    }
    const double stages = std::log2(static_cast<double>(x.size()));
    // For 2,048 samples there are 11 stages, so the bound is 8 * 1.19e-7 * 12, about 1.14e-5 times
    // the summed magnitudes.
    return 8.0 * 1.1920929e-7 * (stages + 1) * l1;
}

struct AnalyserTest : ::testing::Test {
    std::unique_ptr<BlackmanHarris> analyser{new BlackmanHarris};
};

} // namespace

TEST_F(AnalyserTest, StartsAtOrderElevenWithTheStatedWindow)
{
    ASSERT_TRUE(analyser->valid());
    EXPECT_EQ(analyser->order, 11);
    EXPECT_EQ(analyser->size, 2048);
    EXPECT_EQ(analyser->sizeMask, 2047);
    EXPECT_EQ(analyser->half, 1024);
    EXPECT_EQ(analyser->hop, 1024);
    EXPECT_EQ(analyser->ringLength, 2050);
    EXPECT_FALSE(analyser->readyA);
    EXPECT_FALSE(analyser->readyB);
    // The figures worked out for the window (7 significant digits).
    EXPECT_NEAR(analyser->window[0], 0.0003628, 5e-8);
    // At entry 512 x is 0.25 and t is pi / 2, so cos(t) and cos(3t) vanish and cos(2t) is -1:
    // 0.3635819 - 0.1365995 = 0.2269824.
    EXPECT_NEAR(analyser->window[512], 0.2269824, 5e-8);
    EXPECT_NEAR(analyser->window[1023], 0.9999947, 5e-8);
    // Every entry against the double-precision formula; single-precision angles and cosines
    // differ from it by a few ulps of 1.
    for (int i = 0; i < 1024; ++i) {
        ASSERT_NEAR(analyser->window[static_cast<std::size_t>(i)], referenceWindow(i, 1024), 1e-6) << i;
    }
    for (int k = 0; k < 4 * BlackmanHarris::maxSize; ++k) {
        ASSERT_EQ(analyser->spectrumBuffer[k], 0.0F);
    }
    for (int k = 0; k < 2 * BlackmanHarris::maxSize; ++k) {
        ASSERT_EQ(analyser->packedBuffer[k], 0.0F);
    }
}

TEST_F(AnalyserTest, SetOrderReframesOnlyOnAChange)
{
    analyser->window[5] = 42.0F; // a changed window shows that setOrder(11) recomputed nothing
    analyser->setOrder(11);
    EXPECT_EQ(analyser->window[5], 42.0F);

    analyser->setOrder(12);
    EXPECT_EQ(analyser->size, 4096);
    EXPECT_EQ(analyser->hop, 2048);
    EXPECT_NEAR(analyser->window[0], 0.0003628, 5e-8);
    EXPECT_NEAR(analyser->window[1024], 0.2269824, 5e-8);

    // The current order again after overlapShift changed: hop and window stay.
    analyser->overlapShift = 1;
    analyser->setOrder(12);
    EXPECT_EQ(analyser->hop, 2048);

    // A new order takes the shift: half >> 1.
    analyser->setOrder(11);
    // Order 12 was already current, so only the detour through 11 makes this a change; the hop
    // becomes 2,048 >> 1 = 1,024.
    analyser->setOrder(12);
    EXPECT_EQ(analyser->hop, 1024);
    EXPECT_EQ(analyser->historyBlock, 2 * (4096 - 1024));
}

TEST_F(AnalyserTest, OrdersOutsideTheBuffersAreTakenAsTheNearestOneThatFits)
{
    struct Case {
        int asked;
        int got;
    };
    for (const Case c : {Case{20, 13}, Case{14, 13}, Case{0, 1}, Case{-3, 1}, Case{13, 13}, Case{1, 1}}) {
        EXPECT_EQ(analyser->setOrder(c.asked), c.got) << c.asked;
        EXPECT_EQ(analyser->size, 1 << c.got);
        EXPECT_LE(analyser->hop, BlackmanHarris::windowCapacity);
    }
}

TEST_F(AnalyserTest, ForwardTransformMatchesADirectDftAtEveryOrder)
{
    std::mt19937 random(7);
    std::uniform_real_distribution<float> sample(-1.0F, 1.0F);
    for (int order : {1, 2, 3, 5, 8, 11, 13}) {
        analyser->setOrder(order);
        const int n = 1 << order;
        std::vector<float> input(static_cast<std::size_t>(n));
        for (float& v : input) {
            v = sample(random);
        }
        std::vector<float> data(input);
        // The transform works in place and yields n / 2 + 1 complex bins, two floats more than the
        // input: 8 samples become 5 bins in 10 floats.
        data.resize(static_cast<std::size_t>(n + 2));
        analyser->forwardRealFft(data.data());
        const auto expected = naiveDft(input);
        const double tolerance = fftTolerance(input);
        for (int c = 0; c <= n / 2; ++c) {
            ASSERT_NEAR(data[2 * c], expected[c].real(), tolerance) << "order " << order << " bin " << c;
            ASSERT_NEAR(data[2 * c + 1], expected[c].imag(), tolerance) << "order " << order << " bin " << c;
        }
        // The first and last bins of a real input have no imaginary part, and here it must be
        // exactly zero, not just within tolerance.
        EXPECT_EQ(data[1], 0.0F);
        EXPECT_EQ(data[static_cast<std::size_t>(n + 1)], 0.0F);
    }
}

TEST_F(AnalyserTest, ProcessWeightsBothEndsAndTransformsBothChannels)
{
    // Channel A constant 1: bin 0 is the sum of the weights of the whole frame.
    const int n = analyser->size;
    // Each position has four floats. Samples of channels A and B go into slots 0 and 2, and
    // process() returns real and imaginary parts in slots 0 and 1 for A, 2 and 3 for B.
    for (int k = 0; k < n; ++k) {
        analyser->spectrumBuffer[4 * k] = 1.0F;
        analyser->spectrumBuffer[4 * k + 2] = 0.0F;
    }
    analyser->process();
    double weights = 0;
    for (int k = 0; k < n; ++k) {
        weights += referenceWindow(std::min(k, n - 1 - k), 1024);
    }
    // Over the mirrored frame the constant term gives 2,048 * 0.3635819 = 744.6157, the odd cosine
    // terms take off 2 * (0.4891775 + 0.0106411) = 0.9996, and the cos(2t) term sums to zero.
    EXPECT_NEAR(weights, 743.616, 5e-4);
    EXPECT_NEAR(analyser->spectrumBuffer[0], weights, 1e-3);
    EXPECT_EQ(analyser->spectrumBuffer[1], 0.0F);
    EXPECT_EQ(analyser->spectrumBuffer[2], 0.0F);
    EXPECT_EQ(analyser->spectrumBuffer[3], 0.0F);
    EXPECT_EQ(analyser->spectrumBuffer[4 * (n / 2) + 1], 0.0F);
    EXPECT_EQ(analyser->spectrumBuffer[4 * (n / 2) + 3], 0.0F);
    EXPECT_TRUE(analyser->readyA);
    EXPECT_TRUE(analyser->readyB);

    // Two random channels at a small order against weighting plus a direct DFT.
    analyser->setOrder(6);
    const int m = analyser->size;
    std::mt19937 random(3);
    std::uniform_real_distribution<float> sample(-1.0F, 1.0F);
    std::vector<float> a(static_cast<std::size_t>(m));
    std::vector<float> b(static_cast<std::size_t>(m));
    for (int k = 0; k < m; ++k) {
        a[k] = sample(random);
        b[k] = sample(random);
        // Slots 1 and 3 are not refilled and may still hold imaginary parts from the previous
        // transform, so process() has to ignore them as input.
        analyser->spectrumBuffer[4 * k] = a[k];
        analyser->spectrumBuffer[4 * k + 2] = b[k];
    }
    for (int k = 0; k < m; ++k) {
        // Taking the analyser's own weights keeps window rounding out of the comparison, so
        // fftTolerance() has to cover only the transform. At order 6 the index runs from 0 to 31
        // and back.
        const float w = analyser->window[static_cast<std::size_t>(std::min(k, m - 1 - k))];
        a[k] *= w;
        b[k] *= w;
    }
    analyser->process();
    const auto binsA = naiveDft(a);
    const auto binsB = naiveDft(b);
    for (int c = 0; c <= m / 2; ++c) {
        ASSERT_NEAR(analyser->spectrumBuffer[4 * c], binsA[c].real(), fftTolerance(a));
        ASSERT_NEAR(analyser->spectrumBuffer[4 * c + 1], binsA[c].imag(), fftTolerance(a));
        ASSERT_NEAR(analyser->spectrumBuffer[4 * c + 2], binsB[c].real(), fftTolerance(b));
        ASSERT_NEAR(analyser->spectrumBuffer[4 * c + 3], binsB[c].imag(), fftTolerance(b));
    }

    // Reset clears the flags and keeps the spectrum.
    const float bin0 = analyser->spectrumBuffer[0];
    analyser->reset();
    EXPECT_FALSE(analyser->readyA);
    EXPECT_FALSE(analyser->readyB);
    EXPECT_EQ(analyser->spectrumBuffer[0], bin0);
}

TEST_F(AnalyserTest, AShiftedOverlapLeavesTheMiddleOfTheFrameUnweighted)
{
    // The shift has to be set before setOrder(), which reads it only when the order changes.
    analyser->overlapShift = 1;
    analyser->setOrder(12);
    ASSERT_EQ(analyser->hop, 1024);
    for (int k = 0; k < 4096; ++k) {
        analyser->spectrumBuffer[4 * k] = 1.0F;
        analyser->spectrumBuffer[4 * k + 2] = 2.0F;
    }
    analyser->process();
    // After process() packedBuffer still holds the weighted time samples, A and B interleaved.
    // With 1,024 weights at each end of 4,096 positions, 1,024 to 3,071 keep their input values,
    // which differ per channel to expose a swap.
    for (int k = 1024; k < 3072; ++k) {
        ASSERT_EQ(analyser->packedBuffer[2 * k], 1.0F) << k;
        ASSERT_EQ(analyser->packedBuffer[2 * k + 1], 2.0F) << k;
    }
    // The ends take the 1,024-entry window, mirrored.
    for (int k : {0, 100, 1023}) {
        EXPECT_EQ(analyser->packedBuffer[2 * k], analyser->window[static_cast<std::size_t>(k)]);
        EXPECT_EQ(analyser->packedBuffer[2 * (4095 - k)], analyser->window[static_cast<std::size_t>(k)]);
    }
}

TEST_F(AnalyserTest, OrderChangesAndTransformsAllocateNothing)
{
    // Allocated before the counting scope opens, and large enough for the in-place output of the
    // largest order.
    std::vector<float> data(BlackmanHarris::maxSize + 2, 0.5F);
    zoztest::AllocationScope scope;
    for (int order : {13, 5, 11}) {
        analyser->setOrder(order);
        analyser->forwardRealFft(data.data());
        analyser->process();
    }
    EXPECT_EQ(scope.count(), 0U);
}
