#include "playout/StreamRateSynchronizer.h"

#include "foundation/InstanceConfig.h"
#include "mpx/MpxSettings.h"
#include "playout/SoundcardOutputSettings.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>

using ZozuzoriLogger::LOG_DEBUG;
using ZozuzoriLogger::LOG_INFO;
using ZozuzoriLogger::LOG_WARNING;

namespace {

// A measured speed outside this band (6 Hz at 19 kHz) is reported: following it, or a card that
// far off, strains the pilot and with it stereo and RDS decoding in receivers. Compared in single
// precision.
constexpr float speedBand = 6.0f / 19'000.0f;
constexpr float speedBandLow = static_cast<float>(1.0 - 6.0 / 19'000.0);
constexpr float speedBandHigh = static_cast<float>(1.0 + 6.0 / 19'000.0);
// A standing incoming-speed warning is repeated when the speed moved this much further from 1.
constexpr double warningStep = 1.0 / 19'000.0;
// The catch-up never pushes the ratio beyond the pilot's safe deviation on its own.
constexpr float catchUpHigh = 1.0f + StreamRateSynchronizer::pilotSafeDeviation;
constexpr float catchUpLow = 1.0f - StreamRateSynchronizer::pilotSafeDeviation;
// Once the ratio stays within this of 1 the catch-up fades within about eight seconds.
constexpr float settledDeviation = 0.00001f;
constexpr std::uint32_t reportInterval = 8'192; // steps between debug lines

} // namespace

void StreamRateSynchronizer::init(std::uint32_t sampleRate_hz, ZozuzoriInstanceConfig* config,
    const MpxSettings* mpxSettings, SoundcardOutputSettings* outputSettings) noexcept
{
    config_ = config;
    mpxSettings_ = mpxSettings;
    outputSettings_ = outputSettings;
    sampleRate_hz_ = sampleRate_hz;
    const float delay = mpxSettings->bufferSeconds.load(std::memory_order_relaxed);
    resampler_.init(static_cast<float>(sampleRate_hz), delay * 2.0f * 0.0005f);
    reportCounter_ = 0;
    fastCorrection = false;
    streamSpeedWarned_ = false;
    warnedStreamSpeed_ = 1.0f;
    soundcardSpeedWarned_ = false;
    catchUpStrength = 0.0f;
    catchUpHoldSeconds = 0.0f;
    windowSum_ = 0.0;
    windowFrames_ = 0;
    offWindows_ = 0;
    lastOff_ = 0.0;
    pendingStep_ = 0;
    offTarget_ = false;
}

std::int32_t StreamRateSynchronizer::takeStep() noexcept
{
    const std::int32_t step = pendingStep_;
    if (step == 0)
        return 0;
    pendingStep_ = 0;
    windowSum_ = 0.0;
    windowFrames_ = 0;
    offWindows_ = 0;
    resampler_.restartHistories();
    config_->logger.log(LOG_INFO, "Output buffer {} by {} ms to its target", step > 0 ? "shortened" : "lengthened",
        1000.0 * std::abs(step) / sampleRate_hz_);
    return step;
}

void StreamRateSynchronizer::watchMeanFill(
    std::uint32_t fill, std::uint32_t span, std::uint32_t frames, bool positionKnown, bool measured) noexcept
{
    if (!positionKnown || span == 0) {
        // Nothing playing: no deviation to measure, and a run of them is broken.
        windowSum_ = 0.0;
        windowFrames_ = 0;
        offWindows_ = 0;
        return;
    }
    // A fill that says nothing of the level the stream keeps neither counts nor breaks a run.
    if (!measured)
        return;
    const double target = span / 2.0;
    windowSum_ += (static_cast<double>(fill) - target) * frames;
    windowFrames_ += frames;
    if (windowFrames_ < sampleRate_hz_)
        return;
    const double mean = windowSum_ / windowFrames_;
    windowSum_ = 0.0;
    windowFrames_ = 0;

    const double threshold = std::min(static_cast<double>(stepThreshold) * sampleRate_hz_, target / 4.0);
    // The delay the operator set is off while the mean is: the log file tells when it left the
    // setting and when it was back, so that the time a disturbance cost the delay can be read off.
    const bool off = std::fabs(mean) > threshold;
    if (off != offTarget_) {
        offTarget_ = off;
        const double ms = 1000.0 * mean / sampleRate_hz_;
        if (off)
            config_->logger.log(LOG_INFO, "Output buffer {:+.1f} ms off its target (1 s mean)", ms);
        else
            config_->logger.log(LOG_INFO, "Output buffer back at its target (1 s mean {:+.1f} ms)", ms);
    }
    if (!off) {
        offWindows_ = 0;
        return;
    }
    // The latest second tells the deviation now; the run before it that it is no passing jitter.
    offWindows_ = offWindows_ > 0 && (mean > 0.0) == (lastOff_ > 0.0) ? offWindows_ + 1 : 1;
    lastOff_ = mean;
    if (offWindows_ < stepWindows)
        return;
    offWindows_ = 0;
    // Whole repeats of the pilot (192 samples, 19 cycles, at 192 kHz): a step of the buffer then
    // leaves the pilot's phase, and the 38 and 57 kHz carriers locked to it, where they were.
    const std::uint32_t repeat = sampleRate_hz_ / std::gcd(sampleRate_hz_, 19'000u);
    const auto repeats = static_cast<std::int64_t>(lastOff_ / repeat);
    pendingStep_ = static_cast<std::int32_t>(repeats * repeat);
}

void StreamRateSynchronizer::startCatchUp() noexcept
{
    config_->logger.log(LOG_INFO, "Time jump seen in sound card callback; speeding up synchronization");
    catchUpStrength = 1.0f;
    catchUpHoldSeconds = catchUpHoldAfterJump;
}

void StreamRateSynchronizer::checkIncomingSpeed(double p) noexcept
{
    const auto pf = static_cast<float>(p);
    if (pf >= 0.0f && (pf < speedBandLow || pf > speedBandHigh)) {
        const double last = warnedStreamSpeed_;
        const bool worse = pf < 1.0f ? p < last - warningStep : p > last + warningStep;
        if (!streamSpeedWarned_ || worse) {
            streamSpeedWarned_ = true;
            warnedStreamSpeed_ = pf;
            config_->statusMessages.postByKey(StatusKey::streamRate, STATUS_WARNING, StatusKey::streamRate,
                "Incoming stream is too fast or too slow: {}x. This may affect stereo/RDS reception.", p);
            config_->logger.log(
                LOG_WARNING, "Incoming stream is too fast or too slow: {}x. This may affect stereo/RDS reception.", p);
        }
    } else if (streamSpeedWarned_) {
        // In the band, not measured (-1) or not a number.
        streamSpeedWarned_ = false;
        config_->statusMessages.postByKey(
            StatusKey::streamRateOk, STATUS_INFO, StatusKey::streamRateOk, "Incoming stream speed is now OK: {}x", p);
        config_->logger.log(LOG_INFO, "Incoming stream speed is now OK: {}x", p);
    }
}

void StreamRateSynchronizer::checkSoundcardSpeed(double c) noexcept
{
    const auto cf = static_cast<float>(c);
    const float limit = speedBand;
    const bool outside = cf >= 0.0f && (cf < 1.0f - limit || cf > 1.0f + limit);
    if (outside && !soundcardSpeedWarned_) {
        soundcardSpeedWarned_ = true;
        config_->statusMessages.post(STATUS_WARNING,
            "Soundcard playback rate is too fast or too slow: {}x the requested speed. This may affect stereo/RDS "
            "reception.",
            c);
        config_->logger.log(LOG_WARNING,
            "Soundcard playback rate is too fast or too slow: {}x the requested speed. This may affect stereo/RDS "
            "reception.",
            c);
    } else if (!outside && soundcardSpeedWarned_) {
        soundcardSpeedWarned_ = false;
        config_->statusMessages.post(STATUS_WARNING, "Soundcard playback rate is now OK: {}x the requested speed", c);
        config_->logger.log(LOG_WARNING, "Soundcard playback rate is now OK: {}x the requested speed", c);
    }
}

std::int32_t StreamRateSynchronizer::update(std::uint32_t fill, std::uint32_t span, std::uint32_t frames,
    double packetSpeed, double soundcardSpeed, bool positionValid, bool fillMeasured) noexcept
{
    const float delay = mpxSettings_->bufferSeconds.load(std::memory_order_relaxed);
    resampler_.gain = (delay + delay) * 0.0005f;
    resampler_.boostGain = fastCorrection ? resampler_.gain * 10.0f : resampler_.gain;
    resampler_.correctionLimit = pilotSafeDeviation;

    checkIncomingSpeed(packetSpeed);
    checkSoundcardSpeed(soundcardSpeed);

    const bool positionKnown = positionValid || fill != 0;
    const double speedRatio = soundcardSpeed > 0.0 && packetSpeed > 0.0 ? packetSpeed / soundcardSpeed : 1.0;

    reportCounter_ = (reportCounter_ + 1) % reportInterval;
    if (reportCounter_ == 0)
        config_->logger.log(LOG_DEBUG, "Packet speed: {:.14f}, Sound card speed: {:.14f}", packetSpeed, soundcardSpeed);

    // Without a known position the buffer is taken as exactly at its target, so the level loop
    // does not push.
    watchMeanFill(fill, span, frames, positionKnown, fillMeasured);
    const float fraction
        = positionKnown ? static_cast<float>(fill) / static_cast<float>(std::max<std::uint32_t>(1, span)) : 0.5f;
    const auto rate = static_cast<float>(sampleRate_hz_);
    resampler_.updateRatio(rate, fraction, static_cast<float>(span), static_cast<float>(speedRatio));
    const float r = resampler_.ratio;

    const float duration = static_cast<float>(frames) / rate;
    if (catchUpHoldSeconds > 0.0f) {
        catchUpHoldSeconds -= duration;
    } else if (catchUpStrength > 0.0f) {
        const float q = std::max(0.0f, 1.0f - std::fabs(r - 1.0f) / settledDeviation);
        const float q2 = q * q;
        catchUpStrength = std::max(0.0f, catchUpStrength - duration / 3'600.0f - 0.125f * duration * q2 * q2);
        if (catchUpStrength == 0.0f)
            config_->logger.log(LOG_INFO, "Ended speeding up of synchronization after time jump");
    }

    const float boosted = 1.0f + (r - 1.0f) * (1.0f + catchUpBoostFactor * catchUpStrength);
    const float q = r > 1.0f ? std::max(r, std::min(boosted, catchUpHigh)) : std::min(r, std::max(boosted, catchUpLow));

    Resample<2>& resample = resampler_.resample();
    resample.setRatio(q);
    outputSettings_->currentSpeedRatio.store(q, std::memory_order_relaxed);
    return resample.framesNeeded(frames);
}
