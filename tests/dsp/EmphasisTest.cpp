#include "dsp/Emphasis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

constexpr double pi = 3.141592653589793;

std::unique_ptr<Emphasis> makeEmphasis(int order, float rate)
{
    std::unique_ptr<Emphasis> e(new Emphasis(order, rate));
    if (!e)
        throw std::bad_alloc();
    return e;
}

std::complex<double> responseAt(const Emphasis& e, int bin)
{
    return {e.complexResponse[2 * bin], e.complexResponse[2 * bin + 1]};
}

// The analog emphasis the design realises: 1 + j 2 pi f tau.
std::complex<double> analog(double hz, double tauUs)
{
    return {1.0, 2.0 * pi * hz * tauUs * 1e-6};
}

double dB(double x)
{
    return 20.0 * std::log10(x);
}

TEST(Emphasis, designsOnceAndAgainOnlyWhenTheTimeConstantChanges)
{
    auto e = makeEmphasis(10, 192'000.0f);
    e->timeConstant = 3.0f;
    e->updateResponse();
    EXPECT_FALSE(e->unitResponse());
    std::vector<float> first(e->complexResponse, e->complexResponse + Emphasis::responseCapacity);

    // Unchanged inputs: nothing is touched, bit for bit (the work area beyond the response too).
    e->updateResponse();
    EXPECT_EQ(0, std::memcmp(first.data(), e->complexResponse, first.size() * sizeof(float)));

    e->timeConstant = 3.001f;
    e->updateResponse();
    EXPECT_NE(0, std::memcmp(first.data(), e->complexResponse, (e->halfSize + 1) * 2 * sizeof(float)));
    EXPECT_EQ(e->lastSampleRate, 192'000.0f);
    EXPECT_EQ(e->lastFftSize, 1'024);
}

struct Case {
    int order;
    float rate;
};

class EmphasisFraming : public ::testing::TestWithParam<Case> { };

// The figures of the design: unit gain at 0 Hz, and for tau from 1 to 5 us the magnitude within
// about 0.12 dB of the analog emphasis up to three quarters of half the sample rate. The bound
// checked is 0.15 dB (0.12 dB plus single-precision design round-off); the phase, tied to the
// magnitude by the first-order response, within 1 degree.
TEST_P(EmphasisFraming, followsTheAnalogEmphasisOnTheOwnersBinGrid)
{
    const Case c = GetParam();
    auto e = makeEmphasis(c.order, c.rate);
    const double binHz = static_cast<double>(c.rate) / e->fftSize;
    for (const float tau : {1.0f, 2.0f, 3.0f, 5.0f}) {
        e->timeConstant = tau;
        e->updateResponse();
        ASSERT_FALSE(e->unitResponse());
        EXPECT_NEAR(e->complexResponse[0], 1.0f, 1e-4f);
        EXPECT_NEAR(e->complexResponse[1], 0.0f, 1e-6f);
        for (int k = 1; k <= e->halfSize * 3 / 4; k += std::max(1, e->halfSize / 64)) {
            const std::complex<double> h = responseAt(*e, k);
            const std::complex<double> a = analog(k * binHz, tau);
            ASSERT_NEAR(dB(std::abs(h)), dB(std::abs(a)), 0.15) << "tau " << tau << " bin " << k;
            ASSERT_NEAR(std::arg(h) * 180.0 / pi, std::arg(a) * 180.0 / pi, 1.0) << "tau " << tau << " bin " << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Owners, EmphasisFraming,
    ::testing::Values(Case{10, 192'000.0f}, Case{13, 192'000.0f}, Case{10, 176'400.0f}, Case{13, 176'400.0f}));

TEST(Emphasis, threeMicrosecondsAt192kHz)
{
    // 48 kHz: 2.60 dB and 42 degrees; 72 kHz: 4.55 dB and 54 degrees (the analog values are
    // 2.598 dB / 42.1 and 4.55 dB / 53.7).
    for (const int order : {10, 13}) {
        auto e = makeEmphasis(order, 192'000.0f);
        e->timeConstant = 3.0f;
        e->updateResponse();
        const double binHz = 192'000.0 / e->fftSize;
        const std::complex<double> at48 = responseAt(*e, static_cast<int>(48'000.0 / binHz));
        const std::complex<double> at72 = responseAt(*e, static_cast<int>(72'000.0 / binHz));
        EXPECT_NEAR(dB(std::abs(at48)), 2.60, 0.05) << order;
        EXPECT_NEAR(std::arg(at48) * 180.0 / pi, 42.0, 1.0) << order;
        EXPECT_NEAR(dB(std::abs(at72)), 4.55, 0.05) << order;
        EXPECT_NEAR(std::arg(at72) * 180.0 / pi, 54.0, 1.0) << order;
    }
}

TEST(Emphasis, timeConstantsTooShortForTheDesignGiveTheUnitResponse)
{
    // Below about 0.207 us at 192 kHz the design's pre-warp passes pi/2, and near 0.1036 us it
    // divides by zero: the filter must neither boost wildly nor produce a non-number.
    for (const float rate : {192'000.0f, 176'400.0f}) {
        for (const float tau : {0.2f, 0.1036f, 0.10362f, 0.05f, 0.001f, -1.0f, NAN}) {
            auto e = makeEmphasis(10, rate);
            e->timeConstant = tau;
            e->updateResponse();
            EXPECT_TRUE(e->unitResponse()) << tau;
            for (int k = 0; k <= e->halfSize; ++k) {
                ASSERT_EQ(e->complexResponse[2 * k], 1.0f);
                ASSERT_EQ(e->complexResponse[2 * k + 1], 0.0f);
            }
        }
    }
    // Just above the threshold the design holds and stays finite.
    auto e = makeEmphasis(13, 192'000.0f);
    e->timeConstant = 0.25f;
    e->updateResponse();
    EXPECT_FALSE(e->unitResponse());
    for (int k = 0; k <= e->halfSize; ++k)
        ASSERT_TRUE(std::isfinite(e->complexResponse[2 * k]) && std::isfinite(e->complexResponse[2 * k + 1]));
}

TEST(Emphasis, applyResponseMultipliesEveryUsedBinAsAComplexNumber)
{
    auto e = makeEmphasis(4, 192'000.0f);
    e->timeConstant = 3.0f;
    e->updateResponse();
    float spectrum[16 + 2];
    for (int i = 0; i < 18; ++i)
        spectrum[i] = 0.25f * static_cast<float>(i) - 1.0f;
    float expected[18];
    for (int k = 0; k <= 8; ++k) {
        const std::complex<float> x(spectrum[2 * k], spectrum[2 * k + 1]);
        const std::complex<float> h(e->complexResponse[2 * k], e->complexResponse[2 * k + 1]);
        const std::complex<float> y = x * h;
        expected[2 * k] = y.real();
        expected[2 * k + 1] = y.imag();
    }
    e->applyResponse(spectrum);
    for (int i = 0; i < 18; ++i)
        EXPECT_NEAR(spectrum[i], expected[i], 1e-6f) << i;
}

TEST(Emphasis, noTimeConstantTheSettingAllowsBoostsMoreThanTheLongestOne)
{
    // The setting's range is 0 to 5 us. A shorter time constant asks for less correction, so no
    // response of the range may rise above the 5 us one anywhere, nor be anything but a number:
    // the bilinear design left to itself boosts by more than 20 dB near 0.104 us (192 kHz) and
    // 0.113 us (176.4 kHz), and divides by zero there.
    auto peak = [](const Emphasis& e) -> double {
        double largest = 0.0;
        for (int k = 0; k <= e.halfSize; ++k) {
            const double h = std::abs(responseAt(e, k));
            if (!std::isfinite(h))
                return INFINITY;
            largest = std::max(largest, h);
        }
        return largest;
    };
    for (const float rate : {192'000.0f, 176'400.0f}) {
        for (const int order : {10, 13}) {
            auto e = makeEmphasis(order, rate);
            e->timeConstant = 5.0f;
            e->updateResponse();
            const double ceiling = peak(*e);
            std::vector<float> taus;
            for (int i = 0; i <= 100; ++i)
                taus.push_back(0.001f * std::pow(5'000.0f, static_cast<float>(i) / 100.0f));
            // Around the design's division by zero and its pre-warp limit, at both rates.
            for (const float edge : {0.10362f, 0.11278f, 0.2072f, 0.2256f})
                for (const float d : {-1e-4f, 0.0f, 1e-4f})
                    taus.push_back(edge + d);
            for (const float tau : taus) {
                e->timeConstant = tau;
                e->updateResponse();
                ASSERT_LE(peak(*e), ceiling) << rate << " Hz, order " << order << ", " << tau << " us";
            }
        }
    }
}

} // namespace
