#pragma once

#include "soundcard/AudioCallbackProvider.h"

#include <cstdint>
#include <vector>

namespace soundcardtest {

// The steady clock of the simulated streams: tests set it before each block. One test thread.
inline std::int64_t simulatedNanoseconds = 0;
inline std::int64_t simulatedClock() noexcept
{
    return simulatedNanoseconds;
}

// A sound-card stream without a device: the test calls block() for every block the card would
// ask for, at a time of its choosing on the simulated clock, and reads what the callback wrote.
class ManualStream : public AudioCallbackProvider {
public:
    ManualStream(int channels, std::uint32_t rate_hz, std::uint32_t maxFrames = 16'384)
        : AudioCallbackProvider(channels, rate_hz, simulatedClock)
        , output_(static_cast<std::size_t>(maxFrames) * static_cast<std::size_t>(channels))
    {
    }

    // One block of `frames` frames at simulated time `now` (nanoseconds). `opened`: the device was
    // just (re)opened; `hiccup`: the previous block reported an over- or underflow.
    const float* block(std::uint32_t frames, std::int64_t now, bool opened = false, bool hiccup = false) noexcept
    {
        simulatedNanoseconds = now;
        setFirstCallback(opened);
        setHadHickup(hiccup);
        runCallback(nullptr, output_.data(), frames);
        return output_.data();
    }

    const std::vector<float>& output() const noexcept { return output_; }

private:
    std::vector<float> output_;
};

} // namespace soundcardtest
