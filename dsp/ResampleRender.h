#pragma once

#include <cstdint>

// The inner loop of the windowed-sinc resampler (Resample<N>): output frames from a ring of
// planar channels and a table of normalised tap weights at `phases` fractional positions, the
// weights interpolated linearly between the two phases around the read position. Built for the
// baseline and for x86-64-v3 and chosen at start-up from what the processor has; both give the
// same output bit for bit (eight lanes of partial sums in both, the same roundings, nothing
// contracted into fused multiply-adds).
struct ResampleRender {
    // `phases` rows of 2 x `stride` floats: row p holds the weights of phase p, then the
    // differences of phase p + 1's weights from them.
    const float* table = nullptr;
    std::int32_t stride = 0; // a multiple of 8, the taps padded with zero weights
    std::int32_t halfWidth = 0; // n: 2n + 1 taps
    std::int32_t phases = 0;
    const float* planes[2] = {nullptr, nullptr}; // the ring of each channel, its first stride - 1 slots repeated
                                                 // after its end
    std::uint32_t ringMask = 0; // ring frames - 1 (a power of two)
    std::uint32_t writeIndex = 0; // slot of the next input frame
    double step = 1.0; // input frames per output frame, kept to 2^-32 .. half the ring

    // Renders up to `count` frames of `channels` (1 or 2) interleaved channels from `position`
    // on, stopping at the first whose kernel would reach the write index; moves position and
    // returns the frames produced. Positions are taken to 2^-32 of a frame (exact for steps of
    // single precision from 2^-8 up); one outside the ring restarts at 0.
    std::uint32_t render(float* out, std::uint32_t count, int channels, double& position) const noexcept;

    // The instruction set in use: x86-64-v3 when the processor has it, unless a test chose the
    // baseline. False, and nothing changed, when asked for a set the processor lacks.
    static bool selectWide(bool wide) noexcept;
};
