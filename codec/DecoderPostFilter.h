#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

// Adaptive difference expander run on each decoded block of the two main channels. A side chain
// (first-order high-pass and fourth-order band-pass, each with an envelope follower) decides per
// sample how far the step from the previous input is stretched, by up to 121/40. It is the
// inverse of the sender's matching smoother, so every operation is one IEEE rounding in the
// precision given: the output must match the sender's model bit for bit.
class DecoderPostFilter {
public:
    // Rewrites `count` samples in place. Never allocates; state carries across calls.
    void process(float* samples, std::uint32_t count) noexcept
    {
        beginBlock();
        for (std::uint32_t n = 0; n < count; ++n)
            samples[n] = filter(samples[n]);
    }

    // The block-start half of process: state that a corrupt block drove away is dropped here.
    void beginBlock() noexcept;

    // The per-sample half of process: the next output for input s. A decoder that rebuilds the
    // samples one by one calls it as each is made, so that the filter's dependency chain overlaps
    // the prediction's; beginBlock, then filter on every sample, equals process on the block.
    float filter(float s) noexcept
    {
        const float f = 1.0f / (bandEnvelope > envelopeFloor ? bandEnvelope : envelopeFloor);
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
        ringPosition = (r + 1) & 3;
        return y;
    }

    void reset() noexcept { *this = DecoderPostFilter{}; }

    float previousInput = 0.0f;
    float highEnvelope = 0.0f;
    float bandEnvelope = 0.0f;
    double highPassState[2] = {0.0, 0.0}; // last scaled input J and output I
    double bandInputs[4] = {0.0, 0.0, 0.0, 0.0};
    double bandOutputs[4] = {0.0, 0.0, 0.0, 0.0};
    std::uint32_t ringPosition = 0; // slot of the oldest band-pass entry

private:
    // 1 - 0.99 and 1 / 0.55, both as rounded in single precision by the sender.
    static constexpr float envelopeInputWeight = std::bit_cast<float>(0x3C23D700u);
    static constexpr float envelopeRatioWeight = std::bit_cast<float>(0x3FE8BA2Eu);
    static constexpr float envelopeMemory = 0.99f;
    static constexpr float envelopeFloor = 0.001f;

    static constexpr double highPassGainDivisor = 1.644764842;
    static constexpr double highPassPole = 0.2159792992;
    static constexpr double bandGainDivisor = 28.70646992;
    static constexpr double bandA1 = 3.3547207868;
    static constexpr double bandA2 = -4.2731170649;
    static constexpr double bandA3 = 2.465807258;
    static constexpr double bandA4 = -0.548193795;
};
