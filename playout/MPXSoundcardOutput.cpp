#include "playout/MPXSoundcardOutput.h"

#include "foundation/InstanceConfig.h"
#include "playout/SoundcardOutputSettings.h"
#include "soundcard/AudioCallbackProvider.h"

#include <algorithm>
#include <cstring>

MPXSoundcardOutput::MPXSoundcardOutput(AudioCallbackProvider* stream, ZozuzoriInstanceConfig* config,
    SoundcardOutputSettings* settings, CallbackOutput outputFill)
    : stream_(stream)
    , config_(config)
    , settings_(settings)
{
    tilt_.rc = settings->outputTiltRc.load(std::memory_order_relaxed);
    tilt_.sampleRate = static_cast<float>(stream->sampleRate());
    tilt_.update();
    // Installed before the owner starts the stream; the derived stage is complete by then.
    stream->setCallback([this](const float* input, float* output,
                            std::uint32_t frames) noexcept { return process(input, output, frames); },
        outputFill);
}

MPXSoundcardOutput::~MPXSoundcardOutput()
{
    stopBase();
}

void MPXSoundcardOutput::start()
{
    running_.store(true);
}

void MPXSoundcardOutput::stop()
{
    stopBase();
}

void MPXSoundcardOutput::stopBase() noexcept
{
    if (running_.load())
        running_.store(false);
}

float MPXSoundcardOutput::updateSpeed(std::uint32_t) noexcept
{
    return -1.0f;
}

void MPXSoundcardOutput::measureSoundcardSpeed(SoundcardSpeedMeter& meter, std::uint32_t frames) noexcept
{
    const AudioCallbackProvider& stream = *stream_;
    const bool first = stream.isFirstCallback();
    const bool hiccup = stream.hasHadHickup();
    if (first || hiccup) {
        config_->logger.log(ZozuzoriLogger::LOG_DEBUG,
            "Resetting soundcard speed counter (isFirstCallback: {}, hasHadHickup: {})", first, hiccup);
        meter.reset();
    }
    const std::int64_t now = stream.lastCallbackTime();
    const std::int64_t previous = meter.lastClock();
    meter.setLastClock(now);
    meter.addInterval(static_cast<double>(frames) / static_cast<double>(stream.sampleRate()),
        static_cast<double>(now - previous) / 1'000'000'000.0);
}

void MPXSoundcardOutput::postProcess(float* samples, std::uint32_t frames) noexcept
{
    SoundcardOutputSettings& settings = *settings_;
    const int channels = stream_->channelCount();
    const std::size_t count = static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels);

    if (settings.outputTiltOn.load(std::memory_order_relaxed)) {
        const float rc = settings.outputTiltRc.load(std::memory_order_relaxed);
        if (!(rc == tilt_.rc)) { // a value that is not a number always counts as changed
            tilt_.rc = rc;
            tilt_.update();
        }
        tilt_.process(samples, frames, channels);
    }

    // Never amplifies; a volume that is not a number mutes. The card's full scale is a hard limit:
    // the modulator holds the MPX to the peak limit, but the rate conversion's interpolation
    // overshoots a full-scale programme by about 1 %, and a sample beyond full scale wraps or
    // clips unpredictably in the converter. A sample that is not a number plays as silence.
    const float volume = settings.outputVolume.load(std::memory_order_relaxed);
    const float gain = volume >= 0.0f ? std::min(1.0f, volume) : 0.0f;
    // Four samples at a time (the baseline's vector width) with the same comparisons as the
    // single ones: a sample beyond full scale clamped, one that is not a number, whose
    // comparisons all fail, zeroed.
    using Lanes = float __attribute__((vector_size(16)));
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        Lanes v;
        std::memcpy(&v, samples + i, sizeof v);
        v *= gain;
        const Lanes low = v < -1.0f ? Lanes{} - 1.0f : v;
        const Lanes clamped = low > 1.0f ? Lanes{} + 1.0f : low;
        const Lanes result = v == v ? clamped : Lanes{};
        std::memcpy(samples + i, &result, sizeof result);
    }
    for (; i < count; ++i) {
        const float v = samples[i] * gain;
        samples[i] = v == v ? std::clamp(v, -1.0f, 1.0f) : 0.0f;
    }

    // One lease for the whole block: without a tap nothing is gathered.
    const auto hook = settings.outputSampleHook.lease();
    if (!hook)
        return;
    for (std::uint32_t done = 0; done < frames;) {
        const std::uint32_t n = std::min(tapChunk, frames - done);
        for (std::uint32_t i = 0; i < n; ++i)
            tapBuffer_[i] = samples[static_cast<std::size_t>(done + i) * static_cast<std::size_t>(channels)];
        hook->process(tapBuffer_, n);
        done += n;
    }
}
