#pragma once

#include <cstdint>

// A tap through which finished output reaches the displays: the output stages hand it channel 0
// of every output chunk (at most 2,048 frames at a time) and the player every pulled block. An
// implementation copies what it needs and must not change, keep or wait on the samples: it runs
// on the sound-card callback thread.
class SampleHook {
public:
    virtual ~SampleHook() = default;
    virtual void process(const float* samples, std::uint32_t count) noexcept = 0;
};
