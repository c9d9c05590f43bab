/*
 * Lets the base stream process each block, then measures the times reported for it. paCallback()
 * hands them to track(), with a separate Side for output and input. track() averages the block
 * rate, steps the prediction on by it and corrects that with the smoothed offset. Only the input
 * rate is compared with the nominal one.
 */
#include "soundcard/JitterCorrectedSoundcardStream.h"

#include "foundation/InstanceConfig.h"

#include <algorithm>
#include <cmath>

using namespace ZozuzoriLogger;

JitterCorrectedSoundcardStream::JitterCorrectedSoundcardStream(int channelCount, std::uint32_t sampleRate_hz,
    ZozuzoriInstanceConfig* config, int deviceIndex, int direction, SoundcardStreamOptions options,
    PortaudioWrapper& wrapper)
    : PortAudioSoundcardStream(channelCount, sampleRate_hz, config, deviceIndex, direction, options, wrapper)
{
}

JitterCorrectedSoundcardStream::~JitterCorrectedSoundcardStream()
{
    // The base destructor would stop the stream only after this object's part is gone, while the
    // library might still call this class's paCallback.
    if (started())
        stop();
}

double JitterCorrectedSoundcardStream::track(Side& side, double t, unsigned long frames, bool first) noexcept
{
    const double nominal = static_cast<double>(sampleRate());
    const double n = static_cast<double>(frames);
    double r = nominal;
    // The first block has no predecessor, so it counts at the nominal rate and the prediction
    // starts one block back. Later, 480 frames arriving 10 ms after the previous block give 48,000
    // Hz; the 1 µs floor keeps repeated or backward times from giving an infinite or negative
    // rate.
    if (first)
        side.predicted = t - n / nominal;
    else
        r = n / std::max(t - side.last, 1e-6);
    // An empty block tells nothing about the rate.
    if (frames > 0) {
        side.rate.add(r);
        side.last = t;
    }
    const double e = side.rate.value();
    // Guards the division by e.
    if (e > 1.0) {
        const double p = side.predicted + n / e;
        // Uses the offset of earlier blocks only; this block's own deviation joins the average
        // afterwards.
        side.corrected = p + side.offset.value();
        side.offset.add(t - p);
        side.predicted = p;
    }
    return e;
}

int JitterCorrectedSoundcardStream::paCallback(const void* input, void* output, unsigned long frames,
    const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags statusFlags) noexcept
{
    // Read before the block is processed, because runCallback() clears the flag.
    const bool first = isFirstCallback();
    processBlock(input, output, frames, timeInfo, statusFlags);
    if (timeInfo == nullptr)
        return paContinue;

    if (output != nullptr)
        track(output_, timeInfo->outputBufferDacTime, frames, first);

    if (input != nullptr) {
        const double e = track(input_, timeInfo->inputBufferAdcTime, frames, first);
        if (e > 1.0) {
            const double nominal = static_cast<double>(sampleRate());
            if (std::fabs(e - nominal) > inputRateTolerance_hz) {
                // An error: the stream plays on, and says when the rate is back.
                if (!inputRateReported_)
                    config()->logger.log(LOG_ERROR,
                        "Input sample rate deviates too much, measured rate is {}Hz instead of {}Hz", e, sampleRate());
                inputRateReported_ = true;
            } else if (inputRateReported_) {
                config()->logger.log(LOG_INFO, "Measured sample rate is now {}Hz, this is OK", e);
                inputRateReported_ = false;
            }
        }
    }
    // A stopped stream ends through the sound-card thread's stop request.
    return paContinue;
}
