#include "soundcard/AudioCallbackProvider.h"

#include <algorithm>
#include <cstddef>
#include <utility>

AudioCallbackProvider::AudioCallbackProvider(
    int channelCount, std::uint32_t sampleRate_hz, NanosecondClock clock) noexcept
    : clock_(clock)
    , lastCallbackTime_(clock())
    , channelCount_(channelCount)
    , sampleRate_hz_(sampleRate_hz)
{
}

AudioCallbackProvider::~AudioCallbackProvider() = default;

void AudioCallbackProvider::start()
{
    setStarted(true);
}

void AudioCallbackProvider::stop()
{
    setStarted(false);
}

void AudioCallbackProvider::restart()
{
}

void AudioCallbackProvider::setCallback(AudioCallback cb, CallbackOutput output)
{
    // Without a callback nothing writes the block: it is always zeroed then.
    callbackOutput_ = cb ? output : CallbackOutput::partial;
    AudioCallback previous = std::exchange(callback_, std::move(cb));
    // `previous` is destroyed here, after the new callback is in place.
}

void AudioCallbackProvider::runCallback(const float* input, float* output, std::uint32_t frames) noexcept
{
    setLastCallbackTime(now());
    const std::size_t samples = static_cast<std::size_t>(frames) * static_cast<std::size_t>(channelCount_);
    // An output block that is also the input block holds the input: it is handed over as it is.
    const bool zeroOutput = output != nullptr && output != input && callbackOutput_ == CallbackOutput::partial;
    if (zeroOutput)
        std::fill_n(output, samples, 0.0f);
    if (callback_) {
        try {
            callback_(input, output, frames);
        } catch (...) {
            // An exception must not leave the library's callback thread (it would end the
            // process); the block plays silence instead of what the callback half wrote.
            if (output != nullptr)
                std::fill_n(output, samples, 0.0f);
        }
    }
    setHadHickup(false);
    setFirstCallback(false);
}
