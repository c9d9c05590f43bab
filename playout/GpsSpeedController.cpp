#include "playout/GpsSpeedController.h"

#include "foundation/InstanceConfig.h"
#include "gps/GpsPulseTracker.h"
#include "gps/GpsStatusRecord.h"
#include "gps/StreamGpsInfo.h"
#include "mpx/MpxChain.h"
#include "mpx/MpxOutputBuffer.h"
#include "playout/ZozuzoriPlayer.h"

#include <algorithm>
#include <cmath>
#include <limits>

using ZozuzoriLogger::LOG_DEBUG;

namespace {

constexpr std::uint32_t secondsPerDay = 86'400;

// Needed speeds beyond +-1 % are approached at +-0.5 %: fast enough to make up a second's error
// in 200 s, slow enough to keep the pilot within 100 Hz.
constexpr double coarseTrigger = 1.01;
constexpr double coarseSpeed = 1.005;
// The sound-card speed as measured by the pulses is trusted within +-1/950; the speed may deviate
// from it by +-1/9500 (2 Hz at the 19 kHz pilot) to make up the remaining error.
constexpr double speedTrust = 1.0 / 950.0;
constexpr double fineWindow = 1.0 / 9'500.0;

// A stamp of up to half a day before the pulse's second is older; one further back counts as a
// stamp of the next day. So the day's wrap from 86,399 to 0 is an ordinary step.
bool stampIsOlder(std::uint32_t stampSecond, std::uint32_t pulseSecond) noexcept
{
    const std::uint32_t behind = (pulseSecond + secondsPerDay - stampSecond % secondsPerDay) % secondsPerDay;
    return behind >= 1 && behind < secondsPerDay / 2;
}

std::uint32_t saturatingAdd(std::uint32_t a, std::uint32_t b) noexcept
{
    return a > std::numeric_limits<std::uint32_t>::max() - b ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

} // namespace

GpsSpeedController::GpsSpeedController(std::uint32_t sampleRate_hz, ZozuzoriInstanceConfig& config,
    ZozuzoriPlayer& player, StreamGpsInfo* stamps, GpsStatusRecord& status, const GpsPulseTracker& pulses,
    SpeedMeter<32'768>& soundcardSpeed)
    : sampleRate_hz_(sampleRate_hz)
    , config_(config)
    , player_(player)
    , stamps_(stamps)
    , status_(status)
    , pulses_(pulses)
    , soundcardSpeed_(soundcardSpeed)
{
    const auto rate = static_cast<float>(sampleRate_hz);
    outputResample_.clear();
    outputResample_.configure(rate, rate, halfWidth);
    synchronizer_.init(sampleRate_hz, &config, &player.chain().settings(), &player.outputSettings());
}

void GpsSpeedController::start() noexcept
{
    speedRatio_ = 1.0;
    coarseLow_ = 1.0;
    coarseHigh_ = 1.0;
    framesSinceStreamStamp_ = 0;
    streamGpsFrames_ = 0;
}

std::uint32_t GpsSpeedController::boundPull(std::int32_t wanted) noexcept
{
    if (wanted >= 0 && wanted <= static_cast<std::int32_t>(stagingCapacity))
        return static_cast<std::uint32_t>(wanted);
    if (boundedPulls_++ == 0)
        config_.logger.log(LOG_DEBUG, "GPS output: pull of {} samples bounded to 0 .. {}", wanted, stagingCapacity);
    return static_cast<std::uint32_t>(std::clamp<std::int32_t>(wanted, 0, stagingCapacity));
}

bool GpsSpeedController::renderAligned(
    float* out, std::uint32_t frames, std::uint32_t pulseSecond, double target) noexcept
{
    if (stamps_ == nullptr) {
        status_.streamHasGps = false;
        status_.syncState = GpsStatusRecord::nothingToSyncTo;
        return false;
    }
    StreamGpsInfo& info = *stamps_;
    status_.streamLatestSecond = info.latestSecond();

    // Move on to the stamp of the pulse's second, as far as stamps have arrived.
    int index = info.readIndex();
    StreamGpsInfo::Stamp s = info.read(index);
    bool moved = false;
    while (stampIsOlder(s.second, pulseSecond)) {
        const int next = (index + 1) % StreamGpsInfo::size;
        const StreamGpsInfo::Stamp n = info.read(next);
        if (!n.valid)
            break;
        info.markUsed(index);
        index = next;
        s = n;
        moved = true;
        status_.streamHasGps = true;
    }
    info.setReadIndex(index);
    framesSinceStreamStamp_ = moved ? 0 : saturatingAdd(framesSinceStreamStamp_, frames);

    if (!s.valid || framesSinceStreamStamp_ >= 2 * sampleRate_hz_) {
        status_.streamHasGps = false;
        streamGpsFrames_ = 0;
        status_.syncState = GpsStatusRecord::nothingToSyncTo;
        return false;
    }
    streamGpsFrames_ = saturatingAdd(streamGpsFrames_, frames);

    const double interval = pulses_.pulseInterval();
    if (interval == 0.0 || !status_.pulsesReliable || !status_.pulsesMatchNmea) {
        status_.syncState = GpsStatusRecord::nothingToSyncTo;
        return false;
    }
    if (moved) {
        MpxOutputBuffer& buffer = player_.outputBuffer();
        const std::uint64_t bufferStamp = buffer.entry(buffer.readPos.load(std::memory_order_acquire)).stamp;
        if (bufferStamp == MpxOutputBuffer::emptyStamp)
            speedRatio_ = 1.0;
        else
            recomputeSpeed(
                s.second, s.streamPosition, s.fraction, static_cast<std::uint32_t>(bufferStamp), target, interval);
    }
    if (streamGpsFrames_ < 2 * sampleRate_hz_) {
        status_.syncState = GpsStatusRecord::nothingToSyncTo;
        return false;
    }
    render(out, frames);
    return true;
}

void GpsSpeedController::recomputeSpeed(const std::uint32_t second, std::uint64_t stampPosition, double stampFraction,
    std::uint32_t bufferStamp, double target, double interval) noexcept
{
    status_.streamMatchedSecond = second;
    const double rate = static_cast<double>(sampleRate_hz_);

    // Stream samples from the sample now being rendered (the centre of the resampler's kernel) to
    // the stamped one: those still in the player's buffer before it, plus those pulled into the
    // resampler's ring and not yet rendered. Positions are 32-bit stream stamps: their difference
    // is taken modulo 2^32.
    double inRing = static_cast<double>(outputResample_.writeIndex()) - outputResample_.readPosition();
    if (inRing < 0.0)
        inRing += Resample<2>::ringFrames;
    const auto beforeStamp = static_cast<std::int32_t>(static_cast<std::uint32_t>(stampPosition) - bufferStamp);
    const double distance = static_cast<double>(beforeStamp) + stampFraction + inRing;
    const double raw = target / distance;

    // The speed the clocks alone call for: sound-card frames per GPS second over the nominal
    // stream samples per second.
    const double centre = std::clamp(interval / rate, 1.0 - speedTrust, 1.0 + speedTrust);
    const double fineLow = centre - fineWindow;
    const double fineHigh = centre + fineWindow;

    double a;
    std::int32_t state;
    if (!(raw > 1.0 / coarseTrigger && raw < coarseTrigger)) {
        if (raw < 1.0 / coarseTrigger)
            coarseLow_ = 1.0 / coarseSpeed;
        if (raw > coarseTrigger)
            coarseHigh_ = coarseSpeed;
        a = std::isnan(raw) ? 1.0 / coarseSpeed : std::clamp(raw, 1.0 / coarseSpeed, coarseSpeed);
        state = GpsStatusRecord::coarseAdjustment;
    } else {
        coarseLow_ = (coarseLow_ + 1.0) / 2.0;
        coarseHigh_ = (coarseHigh_ + 1.0) / 2.0;
        const double fine = std::clamp(raw, fineLow, fineHigh);
        const double wide = std::clamp(raw, std::min(fineLow, coarseLow_), std::max(fineHigh, coarseHigh_));
        if (raw > fineLow && raw < fineHigh) {
            a = raw;
            state = GpsStatusRecord::locked;
        } else if (fine == wide) {
            a = fine;
            state = GpsStatusRecord::fineNearlyThere;
        } else {
            a = wide;
            state = GpsStatusRecord::coarseNearlyThere;
        }
    }
    status_.syncState = state;
    if (state == GpsStatusRecord::locked) {
        status_.secondsToLock = 0;
    } else {
        // Seconds until the offset is made up at speed a; "very long" when a makes up none.
        const double seconds = std::fabs(target - distance) / (interval * std::fabs(1.0 - a));
        status_.secondsToLock = std::isfinite(seconds) && seconds < std::numeric_limits<std::int32_t>::max()
            ? static_cast<std::int32_t>(std::round(seconds))
            : std::numeric_limits<std::int32_t>::max();
    }

    // A change of the precise delay is made up as extra speed over this stamp's distance; the next
    // target already contains it.
    float precise = config_.gpsPreciseDelay.load(std::memory_order_relaxed);
    if (!std::isfinite(precise))
        precise = 0.0f;
    if (precise != delayTerm_) {
        a += static_cast<double>(static_cast<float>(rate * static_cast<double>(precise - delayTerm_))) / distance;
        delayTerm_ = precise;
    }
    // Whatever the distance (a small one makes the correction large), the speed stays within the
    // coarse band, so that a block never pulls more than the staging buffer holds.
    if (!std::isfinite(a))
        a = 1.0;
    a = std::clamp(a, 1.0 / coarseTrigger, coarseTrigger);

    speedRatio_ = a;
    status_.resampleFactor = static_cast<float>(a);
    status_.bufferFilling = static_cast<float>(player_.outputBufferFill()) / static_cast<float>(sampleRate_hz_);
}

void GpsSpeedController::render(float* out, std::uint32_t frames) noexcept
{
    const auto rate = static_cast<float>(sampleRate_hz_);
    outputResample_.setRates(rate, static_cast<float>(static_cast<double>(sampleRate_hz_) * speedRatio_));
    for (std::uint32_t done = 0; done < frames;) {
        const std::uint32_t n = std::min(chunkFrames, frames - done);
        const std::uint32_t count = boundPull(outputResample_.framesNeeded(n));
        player_.pullMpx(staging_, count);
        outputResample_.appendMono(staging_, count);
        const std::uint32_t produced = outputResample_.renderMono(out + done, n);
        if (produced > 0)
            lastAligned_ = out[done + produced - 1];
        // Short of input (only after a disturbance of the ring): hold the last sample rather than
        // play stale ring contents.
        std::fill(out + done + produced, out + done + n, lastAligned_);
        done += n;
    }
}

void GpsSpeedController::renderFollowingStream(float* out, std::uint32_t frames) noexcept
{
    Resample<2>& resample = synchronizer_.resampler().resample();
    for (std::uint32_t done = 0; done < frames;) {
        const std::uint32_t n = std::min(chunkFrames, frames - done);
        const double packetSpeed = player_.packetSpeed();
        const double soundcardSpeed = soundcardSpeed_.poll();
        const std::uint32_t span = 2 * player_.outputBuffer().targetLevel();
        const std::uint32_t fill = player_.controlFill(n);
        // One control step per chunk, for the chunk's frames.
        const std::int32_t wanted = synchronizer_.update(
            fill, span, n, packetSpeed, soundcardSpeed, lastPullValid_, player_.controlFillStands());
        if (const std::int32_t step = synchronizer_.takeStep(); step != 0)
            player_.stepOutputBuffer(step);
        const std::uint32_t count = boundPull(wanted);
        const std::uint64_t position = player_.pullMpx(staging_, count);
        lastPullValid_ = position != ZozuzoriPlayer::noPosition;
        resample.appendMono(staging_, count);
        const std::uint32_t produced = resample.renderMono(out + done, n);
        if (produced > 0)
            lastFollowing_ = out[done + produced - 1];
        std::fill(out + done + produced, out + done + n, lastFollowing_);
        done += n;
    }
}
