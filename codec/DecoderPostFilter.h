#pragma once

#include <cstdint>

// Adaptive difference expander run on each decoded block of the two main channels. A side chain
// (first-order high-pass and fourth-order band-pass, each with an envelope follower) decides per
// sample how far the step from the previous input is stretched, by up to 121/40. It is the
// inverse of the sender's matching smoother, so every operation is one IEEE rounding in the
// precision given: the output must match the sender's model bit for bit.
class DecoderPostFilter {
public:
    // Rewrites `count` samples in place. Never allocates; state carries across calls.
    void process(float* samples, std::uint32_t count) noexcept;

    void reset() noexcept { *this = DecoderPostFilter{}; }

    float previousInput = 0.0f;
    float highEnvelope = 0.0f;
    float bandEnvelope = 0.0f;
    double highPassState[2] = {0.0, 0.0}; // last scaled input J and output I
    double bandInputs[4] = {0.0, 0.0, 0.0, 0.0};
    double bandOutputs[4] = {0.0, 0.0, 0.0, 0.0};
    std::uint32_t ringPosition = 0; // slot of the oldest band-pass entry
};
