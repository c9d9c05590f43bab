#include "gps/GpsPulseTracker.h"

#include "foundation/InstanceConfig.h"
#include "gps/GpsNmeaTimeReader.h"
#include "gps/GpsStatusRecord.h"

#include <algorithm>
#include <cmath>
#include <limits>

using ZozuzoriLogger::LOG_DEBUG;
using ZozuzoriLogger::LOG_WARNING;

namespace {

// A stamp that arrived this long before the pulse belongs to an earlier second: receivers send
// the time of a second within a few hundred milliseconds after its pulse.
constexpr double staleStamp_s = 0.2;

// Pulse intervals count as reliable within +-1/950 of the nominal rate: far beyond any sound-card
// clock error, far below the error of a missed or doubled pulse.
constexpr double intervalTolerance = 1.0 / 950.0;

} // namespace

GpsPulseTracker::GpsPulseTracker(ZozuzoriInstanceConfig& config, GpsStatusRecord& status, NmeaStampSource& nmea,
    int channelCount, std::uint32_t sampleRate_hz, NanosecondClock monotonicClock)
    : config_(config)
    , status_(status)
    , nmea_(nmea)
    , channelCount_(channelCount)
    , sampleRate_hz_(sampleRate_hz)
    , clock_(monotonicClock)
    , pulseEnvelopeDecay_(1.0f - 1.0f / static_cast<float>(sampleRate_hz))
    , pulseIntervalAverage_(false, 0.99, 0.01, 5)
    , loopback_(sampleRate_hz)
{
    for (int k = 0; k < 32; ++k)
        hann32_[k] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * k / 31.0));
    // Until pulses have been measured, a second is the nominal number of samples.
    pulseIntervalAverage_.restart(1.0, static_cast<double>(sampleRate_hz), 5);
}

void GpsPulseTracker::start() noexcept
{
    expectedSecond_ = 0;
    lastSyncedSecond_ = 0;
    readIndex_ = 0;
    writeIndex_ = 0;
    // Pulses of an earlier run count frames of an earlier run.
    std::fill(std::begin(pulseRing_), std::end(pulseRing_), GpsPulse{});
    samplesSincePulse_ = 0;
    delayLineIndex_ = 0;
    totalFrames_ = 0;
    lastFiledMadeUp_ = false;
    pulseIntervalAverage_.restart(0.0, 0.0, 5);
    loopback_.start(status_);
    loopbackActive_ = false;
}

void GpsPulseTracker::invalidateIntervals() noexcept
{
    for (Interval& interval : intervals_)
        interval = {0.0, true};
}

void GpsPulseTracker::retireCurrentPulse() noexcept
{
    pulseRing_[readIndex_] = GpsPulse{};
    readIndex_ = (readIndex_ + 1) % pulseRingSize;
}

void GpsPulseTracker::alignReadIndexWhenEmpty() noexcept
{
    if (!anyPulseValid())
        readIndex_ = writeIndex_;
}

bool GpsPulseTracker::anyPulseValid() const noexcept
{
    return std::any_of(std::begin(pulseRing_), std::end(pulseRing_), [](const GpsPulse& p) { return p.valid; });
}

void GpsPulseTracker::findPulse(const float* input, std::uint32_t frames) noexcept
{
    // One reading of the loop-back switch per block, for the input side here and the output side
    // that plays the reference.
    const int loopbackIn = config_.loopbackInputChannel.load(std::memory_order_relaxed);
    const int loopbackOut = config_.loopbackReferenceOutput.load(std::memory_order_relaxed);
    loopbackActive_ = channelCount_ >= 2 && loopbackIn >= 0 && loopbackOut >= 0;
    loopback_.process(input, frames, channelCount_, loopbackActive_ ? loopbackIn : -1, status_);

    const int channel = config_.pulseInputChannel;
    const bool haveChannel = input != nullptr && channel >= 0 && channel < channelCount_;
    const std::uint32_t halfSecond = sampleRate_hz_ / 2;
    for (std::uint32_t i = 0; i < frames; ++i) {
        const float x = haveChannel ? input[static_cast<std::size_t>(i) * static_cast<std::size_t>(channelCount_)
                            + static_cast<std::size_t>(channel)]
                                    : 0.0f;
        delayLine_[delayLineIndex_] = x;
        delayLineIndex_ = (delayLineIndex_ + 1) & 31;
        // The tested sample sits at window position 16, so the window looks 15 frames ahead of it.
        const float c = delayLine_[(delayLineIndex_ + 16) & 31];
        pulseEnvelope_ = std::max(pulseEnvelope_ * pulseEnvelopeDecay_, std::fabs(c));
        if (samplesSincePulse_ != std::numeric_limits<std::uint32_t>::max())
            ++samplesSincePulse_;
        if (pulseEnvelope_ >= minimumPulseLevel && c > 0.0f && std::fabs(c) > 0.5f * pulseEnvelope_
            && (samplesSincePulse_ > halfSecond || lastFiledMadeUp_))
            searchEdge(i);
        status_.pulseLevelOk = pulseEnvelope_ >= minimumPulseLevel;
        if (pulseEnvelope_ < minimumPulseLevel) {
            status_.pulseLock = false;
            status_.pulsesMatchNmea = false;
            invalidateIntervals();
            pulseIntervalAverage_.setWarmUpCount(1);
        }
    }
}

void GpsPulseTracker::searchEdge(std::uint32_t frame) noexcept
{
    float* y = pulseInterpolation_;
    for (int k = 0; k < 32; ++k)
        y[k] = delayLine_[(delayLineIndex_ + k) & 31] * hann32_[k];
    std::fill(y + 32, y + 512, 0.0f);
    // Zero-padding the 17 bins of the 32-point spectrum to 257 interpolates the window sixteen
    // times: y[16 k] is window position k. Positions 512 and 513 (bin 256) stay 0.
    fft32_.forwardInPlace(y);
    fft512_.inverseInPlace(y);

    float m = 0.0f;
    for (int l = 0; l < 512; ++l)
        m = std::max(m, std::fabs(y[l]));
    const float h = 0.5f * m;
    bool found = false;
    float u = 0.0f;
    for (int l = 1; l < 512; ++l) {
        const float a = std::fabs(y[l - 1]);
        const float b = std::fabs(y[l]);
        if (b > h && a < h) {
            if (b - a > 0.0f) {
                u = static_cast<float>(l - 1) + (h - a) / (b - a);
                found = true;
            }
            break;
        }
    }
    if (!found) {
        // No rising crossing of half the maximum inside the window: a position taken from here
        // would be off by up to half a window, so the candidate is dropped.
        config_.logger.log(LOG_WARNING, "Failed to find pulse peak");
        status_.pulseLock = false;
        status_.pulsesMatchNmea = false;
        invalidateIntervals();
        return;
    }
    const double t = static_cast<double>(u) * 0.0625;
    // Positions count from one frame before the window's oldest sample.
    const std::int64_t base = totalFrames_ + static_cast<std::int64_t>(frame) - 32;
    if (t >= 1.0) {
        const auto whole = static_cast<std::int64_t>(t);
        matchNmeaStamp(base + whole, t - static_cast<double>(whole), false);
    } else {
        matchNmeaStamp(base, t, false);
    }
}

void GpsPulseTracker::matchNmeaStamp(std::int64_t position, double fraction, bool madeUp) noexcept
{
    const std::uint32_t n = nmea_.latestSecond();

    // A real pulse shortly after one that was made up in its place corrects that one's position.
    if (lastFiledMadeUp_ && !madeUp && samplesSincePulse_ <= sampleRate_hz_ / 2) {
        config_.logger.log(
            LOG_DEBUG, "Replacing previous pulse position (sample since fake pulse {})", samplesSincePulse_);
        GpsPulse& previous = pulseRing_[(writeIndex_ + pulseRingSize - 1) % pulseRingSize];
        previous.position = position;
        previous.fraction = fraction;
        lastFiledMadeUp_ = false;
        samplesSincePulse_ = 0;
        return;
    }

    samplesSincePulse_ = 0;
    status_.nmeaLock = n != status_.matchedNmeaSecond;
    status_.matchedNmeaSecond = n;

    std::uint32_t second;
    if (n == lastSyncedSecond_ || n == (expectedSecond_ + secondsPerDay - 1) % secondsPerDay) {
        // No new stamp, or the stamp of the second before as receivers send it: count on.
        second = expectedSecond_;
    } else {
        double arrival_s = 0.0;
        const bool found = nmea_.takeStamp(n, arrival_s);
        const double now_s = static_cast<double>(clock_()) / 1e9;
        if (!found || now_s - arrival_s >= staleStamp_s) {
            const std::uint32_t next = (n + 1) % secondsPerDay;
            config_.logger.log(
                LOG_WARNING, "Synced-to NMEA stamp is outdated - moving from {} to {}", expectedSecond_, next);
            second = next;
        } else if (expectedSecond_ != n) {
            config_.logger.log(LOG_WARNING, "NMEA stamp out of sync - moving from {} to {}", expectedSecond_, n);
            second = n;
        } else {
            second = expectedSecond_;
        }
    }
    lastSyncedSecond_ = n;
    expectedSecond_ = (second + 1) % secondsPerDay;
    pulseRing_[writeIndex_] = {position, fraction, second, true, madeUp};
    writeIndex_ = (writeIndex_ + 1) % pulseRingSize;

    const double interval = (static_cast<double>(position) + fraction) - static_cast<double>(previousPulsePosition_)
        - previousPulseFraction_;
    intervals_[intervalWriteIndex_] = {interval, madeUp};
    intervalWriteIndex_ = (intervalWriteIndex_ + 1) % intervalHistorySize;

    bool reliable = false;
    if (!madeUp) {
        status_.pulseLock = true;
        status_.pulsesMatchNmea = status_.pulsesMatchNmea || status_.nmeaLock;
        const double rate = static_cast<double>(sampleRate_hz_);
        const double tolerance = rate * intervalTolerance;
        reliable = std::all_of(std::begin(intervals_), std::end(intervals_), [&](const Interval& i) {
            return !i.madeUp && i.samples >= rate - tolerance && i.samples <= rate + tolerance;
        });
    } else {
        status_.pulseLock = false;
        status_.pulsesMatchNmea = false;
        invalidateIntervals();
    }
    status_.pulsesReliable = reliable;
    status_.pulseInterval = static_cast<float>(interval);
    if (reliable)
        pulseIntervalAverage_.add(interval);

    lastFiledMadeUp_ = madeUp;
    previousPulsePosition_ = position;
    previousPulseFraction_ = fraction;
}
