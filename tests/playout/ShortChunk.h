#pragma once

#include "dsp/Resample.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace playouttest {

// Appends input to an output's resampler behind the output's back, so that once the output has
// appended `pull` frames more (its whole pull buffer) the ring holds `left` frames beyond the
// kernel of the next frame to render. The output's next request then reads the ring as holding
// far too little: it is bounded to the pull buffer, and the ring runs short within that chunk.
inline void disturbRing(Resample<2>& ring, std::uint32_t pull, std::uint32_t left)
{
    const auto next = static_cast<std::uint32_t>(ring.readPosition());
    const std::uint32_t write
        = (next + static_cast<std::uint32_t>(ring.halfWidth()) + left - pull) & Resample<2>::ringMask;
    const std::vector<float> noise((write - ring.writeIndex()) & Resample<2>::ringMask, -0.5f);
    ring.appendMono(noise.data(), static_cast<std::uint32_t>(noise.size()));
}

// Checks what an output played of a programme that rises by `rampStep` per sample, around the one
// chunk (from `shortStart` to `chunkEnd`) its resampler could produce only `left` frames of: the
// frames it could not produce hold the last frame it did produce (or the previous chunk's last),
// and every other frame follows the one before by a programme step, but for one jump over what the
// bounded pull skipped. So a frame of raw input, stale data or silence shows as a step off the ramp.
inline void expectLastFrameHeld(
    const std::vector<float>& played, std::size_t shortStart, std::size_t chunkEnd, std::uint32_t left, float rampStep)
{
    ASSERT_LT(chunkEnd, played.size());
    // The held run: the last produced frame and its copies up to the end of the chunk.
    std::size_t held = chunkEnd - 1;
    while (held > 0 && played[held - 1] == played[chunkEnd - 1])
        --held;
    ASSERT_GT(held, 0u);
    const auto step = [&](std::size_t i) {
        const float d = played[i] - played[i - 1];
        return d > 0.5f * rampStep && d < 1.5f * rampStep;
    };
    const auto jump = [&](std::size_t i) { return played[i] - played[i - 1] > 100.0f * rampStep; };
    EXPECT_NEAR(static_cast<double>(chunkEnd - 1 - held), static_cast<double>(chunkEnd - shortStart - left), 2.0)
        << "frames held";
    // A frame the resampler produced, after its predecessor or after the jump.
    EXPECT_TRUE(step(held) || jump(held)) << "held " << played[held] << " after " << played[held - 1];

    int jumps = 0;
    std::size_t offSteps = 0;
    std::size_t firstOff = 0;
    for (std::size_t i = 1; i < played.size(); ++i) {
        if (i > held && i < chunkEnd)
            continue;
        if (jump(i))
            ++jumps;
        else if (!step(i) && offSteps++ == 0)
            firstOff = i;
    }
    EXPECT_EQ(jumps, 1);
    EXPECT_EQ(offSteps, 0u) << "first at frame "
                            << static_cast<std::ptrdiff_t>(firstOff) - static_cast<std::ptrdiff_t>(shortStart)
                            << " of the short chunk: " << played[firstOff - 1] << " then " << played[firstOff];
}

} // namespace playouttest
