#include "codec/DecoderPostFilter.h"

#include <bit>
#include <cmath>
#include <limits>

namespace {

// 1 - 0.99 and 1 / 0.55, both as rounded in single precision by the sender.
const float envelopeInputWeight = std::bit_cast<float>(0x3C23D700u);
const float envelopeRatioWeight = std::bit_cast<float>(0x3FE8BA2Eu);
constexpr float envelopeMemory = 0.99f;
constexpr float envelopeFloor = 0.001f;

constexpr double highPassGainDivisor = 1.644764842;
constexpr double highPassPole = 0.2159792992;
constexpr double bandGainDivisor = 28.70646992;
constexpr double bandA1 = 3.3547207868;
constexpr double bandA2 = -4.2731170649;
constexpr double bandA3 = 2.465807258;
constexpr double bandA4 = -0.548193795;

// Runaway state (or NaN) from a corrupt block is dropped; large negative values are only limited.
float guardValue(float v) noexcept
{
    if (v > -4e27f && v < 4e27f)
        return v < -3.9e27f ? -3.9e27f : v;
    return 0.0f;
}

double guardValue(double v) noexcept
{
    if (v > -4e27 && v < 4e27)
        return v < -3.9e27 ? -3.9e27 : v;
    return 0.0;
}

} // namespace

void DecoderPostFilter::process(float* samples, std::uint32_t count) noexcept
{
    previousInput = guardValue(previousInput);
    highEnvelope = guardValue(highEnvelope);
    bandEnvelope = guardValue(bandEnvelope);
    highPassState[0] = guardValue(highPassState[0]);
    highPassState[1] = guardValue(highPassState[1]);

    float f = 1.0f / (bandEnvelope > envelopeFloor ? bandEnvelope : envelopeFloor);
    for (std::uint32_t n = 0; n < count; ++n) {
        const float s = samples[n];
        const float k = (f * envelopeRatioWeight) * highEnvelope;
        float d = 1.0f;
        if (!(k < 1.0f)) {
            const float m = ((18.0f + k) + k) / (k * 11.0f + 9.0f);
            d = m + (1.0f - m) * m;
        }
        float y = (s - previousInput) / d + previousInput;
        // Two samples of opposite sign near the float limit overflow the step; the sample is
        // held at the limit rather than passed on as an infinity (finite inputs never give NaN).
        if (!(std::fabs(y) <= std::numeric_limits<float>::max()))
            y = y > 0.0f ? std::numeric_limits<float>::max() : y < 0.0f ? -std::numeric_limits<float>::max() : 0.0f;
        previousInput = s;
        samples[n] = y;

        const double j = static_cast<double>(y) / highPassGainDivisor;
        const double i = (highPassState[1] * highPassPole) + (j - highPassState[0]);
        highPassState[0] = j;
        highPassState[1] = i;
        const float highIn = std::fabs(static_cast<float>(i)) * envelopeInputWeight + highEnvelope * envelopeMemory;
        highEnvelope = highIn < 1.0f ? highIn : 1.0f;

        const std::uint32_t r = ringPosition;
        const double q = static_cast<double>(y) / bandGainDivisor;
        double p = bandInputs[r] - bandInputs[(r + 2) & 3] * 2.0;
        p = p + bandOutputs[r] * bandA4;
        p = p + bandOutputs[(r + 1) & 3] * bandA3;
        p = p + bandOutputs[(r + 2) & 3] * bandA2;
        p = p + bandOutputs[(r + 3) & 3] * bandA1;
        p = p + q;
        bandInputs[r] = q;
        bandOutputs[r] = p;
        const float bandIn = std::fabs(static_cast<float>(p)) * envelopeInputWeight + bandEnvelope * envelopeMemory;
        bandEnvelope = bandIn < 1.0f ? bandIn : 1.0f;
        f = 1.0f / (bandEnvelope > envelopeFloor ? bandEnvelope : envelopeFloor);
        ringPosition = (r + 1) & 3;
    }
}
