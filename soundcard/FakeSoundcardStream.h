#pragma once

#include "soundcard/AudioCallbackProvider.h"

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

class ZozuzoriInstanceConfig;

// Drives the audio callback without any device, at the pace of its sample rate, for debugging:
// one thread calls the callback with blocks of 1,024 frames and sleeps until the next block is
// due. One buffer serves as input and output, so from the second block on the callback reads back
// what it wrote last. Nothing is played.
class FakeSoundcardStream : public AudioCallbackProvider {
public:
    static constexpr std::uint32_t blockFrames = 1024;

    // Sleeps the calling thread for the given nanoseconds; tests inject one that moves their clock.
    using Sleeper = void (*)(std::int64_t nanoseconds) noexcept;

    FakeSoundcardStream(int channelCount, std::uint32_t sampleRate_hz, ZozuzoriInstanceConfig* config,
        NanosecondClock clock = platform::monotonicNanoseconds, Sleeper sleeper = sleepFor);
    ~FakeSoundcardStream() override;

    void start() override;
    void stop() override;

    static void sleepFor(std::int64_t nanoseconds) noexcept;

private:
    void run();

    ZozuzoriInstanceConfig* const config_;
    const Sleeper sleeper_;
    std::atomic<bool> running_{false};
    // blockFrames frames of channelCount samples each, input and output at once.
    std::vector<float> buffer_;
    std::thread thread_;
};
