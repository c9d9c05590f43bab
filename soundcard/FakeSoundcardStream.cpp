/*
 * Calls the audio callback from a thread of its own, with sleeps in place of a device's timing.
 * start() launches run(), which loops until stop() clears running_ and joins the thread. run()
 * logs through config_, so that pointer must be valid before start().
 */
#include "soundcard/FakeSoundcardStream.h"

#include "foundation/InstanceConfig.h"
#include "platform/Threads.h"

#include <algorithm>
#include <chrono>
#include <cstddef>

using namespace ZozuzoriLogger;

FakeSoundcardStream::FakeSoundcardStream(int channelCount, std::uint32_t sampleRate_hz, ZozuzoriInstanceConfig* config,
    NanosecondClock clock, Sleeper sleeper)
    : AudioCallbackProvider(channelCount, sampleRate_hz, clock)
    , config_(config)
    , sleeper_(sleeper)
    // Every channel of every frame: a 2-channel callback reads and writes 2,048 samples.
    , buffer_(static_cast<std::size_t>(blockFrames) * static_cast<std::size_t>(std::max(channelCount, 1)), 0.0f)
{
}

FakeSoundcardStream::~FakeSoundcardStream()
{
    // Destroying a std::thread that is still joinable would end the process.
    stop();
}

void FakeSoundcardStream::sleepFor(std::int64_t nanoseconds) noexcept
{
    std::this_thread::sleep_for(std::chrono::nanoseconds(nanoseconds));
}

void FakeSoundcardStream::start()
{
    // Set before the thread exists; otherwise run() could find it false and return at once.
    running_.store(true);
    if (!thread_.joinable())
        thread_ = platform::startThread(platform::ThreadOptions{"fake soundcard"}, [this] { run(); });
    setStarted(true);
}

void FakeSoundcardStream::stop()
{
    running_.store(false);
    // Waits out the current block and its sleep. The callback must not call stop(), as the thread
    // would then join itself.
    if (thread_.joinable())
        thread_.join();
    setStarted(false);
}

void FakeSoundcardStream::run()
{
    config_->logger.log(LOG_INFO, "Running fake soundcard - you won't hear any audio.");
    config_->logger.log(LOG_WARNING, "THIS IS FOR DEBUGGING PURPOSES ONLY.");
    std::fill(buffer_.begin(), buffer_.end(), 0.0f);
    const std::int64_t startTime = now();
    std::uint64_t deliveredFrames = 0;
    const double rate_hz = static_cast<double>(std::max<std::uint32_t>(sampleRate(), 1));
    while (running_.load()) {
        runCallback(buffer_.data(), buffer_.data(), blockFrames);
        deliveredFrames += blockFrames;
        // Paced by the total delivered since the start, not per block, so that sleep overshoot
        // does not accumulate into a slow stream.
        const double due = static_cast<double>(deliveredFrames) / rate_hz;
        const double elapsed = static_cast<double>(now() - startTime) / 1e9;
        // At 48,000 Hz the first block is due at 21.33 ms, so with 1.33 ms elapsed it sleeps 20
        // ms. A late loop skips the sleep until it has caught up.
        if (due > elapsed)
            sleeper_(static_cast<std::int64_t>((due - elapsed) * 1e9));
    }
}
