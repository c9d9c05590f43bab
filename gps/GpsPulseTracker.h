#pragma once

#include "dsp/RealFft.h"
#include "dsp/SmoothedAverage.h"
#include "gps/LoopbackDelayMeter.h"

#include <cstdint>

class ZozuzoriInstanceConfig;
class NmeaStampSource;
struct GpsStatusRecord;

// One pulse of the GPS receiver's 1 PPS output as found on the sound-card input.
struct GpsPulse {
    std::int64_t position = 0; // frame count (since the output's start) of the rising edge
    double fraction = 0.0; // sub-sample part of the position, [0, 1)
    std::uint32_t second = 0; // the UTC second of day this pulse begins
    bool valid = false;
    bool madeUp = false; // filed in place of a pulse that did not come
};

// The input side of the GPS-locked output: finds the receiver's once-per-second pulse on its
// input channel with sub-sample precision, labels every pulse with the NMEA second of day it
// begins, keeps the pulses in a ring for the output to align to, judges whether they are
// reliable and averages their interval (sound-card samples per GPS second). It also runs the
// I/O loop-back delay measurement on the same input.
//
// Pulse search: a peak-hold envelope follows the pulse channel through a 32-sample delay line; a
// positive sample 15 frames behind the newest one that exceeds half the envelope (at least
// 0.001) begins a pulse, at most one per half second. Its rising edge is where the 32 windowed
// samples, interpolated sixteen times through their spectrum, first cross half their maximum.
//
// Everything runs on the sound-card callback thread, once per block; nothing allocates, waits or
// opens files after construction. The NMEA source is read without locks.
class GpsPulseTracker {
public:
    using NanosecondClock = std::int64_t (*)() noexcept;

    static constexpr int pulseRingSize = 16;
    static constexpr int intervalHistorySize = 8;
    static constexpr std::int32_t secondsPerDay = 86'400;
    static constexpr float minimumPulseLevel = 0.001f; // of full scale

    // `config` gives the pulse and loop-back channels and the logger; `status` receives the pulse
    // and loop-back words; `nmea` gives the seconds of day. All outlive the tracker.
    GpsPulseTracker(ZozuzoriInstanceConfig& config, GpsStatusRecord& status, NmeaStampSource& nmea, int channelCount,
        std::uint32_t sampleRate_hz, NanosecondClock monotonicClock);
    GpsPulseTracker(const GpsPulseTracker&) = delete;
    GpsPulseTracker& operator=(const GpsPulseTracker&) = delete;

    // The state of a fresh output start: frame count, pulse search, pairing, pulse ring and
    // interval average (empty, the next five reliable intervals skipped) and the loop-back
    // measurement cleared. The delay line and envelope carry over and decay away.
    void start() noexcept;

    // Searches one interleaved input block (may be null: silence) for pulses and runs the
    // loop-back measurement on it. Positions count from the frames of the blocks before.
    void findPulse(const float* input, std::uint32_t frames) noexcept;

    // Labels a pulse at (position + fraction) with its second of day and files it; made-up pulses
    // come from the output when real ones stay away.
    void matchNmeaStamp(std::int64_t position, double fraction, bool madeUp) noexcept;

    // The frames of this block have been played: positions of the next block count on from here.
    void addFrames(std::uint32_t frames) noexcept { totalFrames_ += frames; }
    std::int64_t totalFrames() const noexcept { return totalFrames_; }

    // The pulse ring as the output consumes it.
    const GpsPulse& currentPulse() const noexcept { return pulseRing_[readIndex_]; }
    // Clears the slot at the read index and moves on.
    void retireCurrentPulse() noexcept;
    bool anyPulseValid() const noexcept;
    // With no pulse waiting, the next one filed is the next one due: read from where it will go.
    void alignReadIndexWhenEmpty() noexcept;
    const GpsPulse& pulseAt(int slot) const noexcept
    {
        return pulseRing_[((slot % pulseRingSize) + pulseRingSize) % pulseRingSize];
    }
    int readIndex() const noexcept { return readIndex_; }
    int writeIndex() const noexcept { return writeIndex_; }

    // Sound-card samples per GPS second (0 until reliable intervals have been averaged).
    double pulseInterval() const noexcept { return pulseIntervalAverage_.value(); }

    // The loop-back measurement; on while this block's snapshot of the settings says so. The
    // output plays its reference with the same snapshot, so that both sides count the same frames.
    const LoopbackDelayMeter& loopback() const noexcept { return loopback_; }
    bool loopbackActive() const noexcept { return loopbackActive_; }

    std::uint32_t expectedSecond() const noexcept { return expectedSecond_; }

private:
    void searchEdge(std::uint32_t frame) noexcept;
    void invalidateIntervals() noexcept;

    ZozuzoriInstanceConfig& config_;
    GpsStatusRecord& status_;
    NmeaStampSource& nmea_;
    const int channelCount_;
    const std::uint32_t sampleRate_hz_;
    NanosecondClock clock_;

    // Pulse search.
    alignas(64) float pulseInterpolation_[544] = {}; // the window, its spectrum, the interpolated edge
    float delayLine_[32] = {}; // the last 32 pulse samples
    float hann32_[32];
    std::int32_t delayLineIndex_ = 0; // next slot; after a write, the oldest sample
    float pulseEnvelope_ = 0.0f;
    float pulseEnvelopeDecay_;
    RealFft fft32_{5};
    RealFft fft512_{9};
    std::uint32_t samplesSincePulse_ = 0;
    std::int64_t totalFrames_ = 0;

    // Pairing with the NMEA seconds.
    std::uint32_t expectedSecond_ = 0;
    std::uint32_t lastSyncedSecond_ = 0;
    bool lastFiledMadeUp_ = false;
    std::int64_t previousPulsePosition_ = 0;
    double previousPulseFraction_ = 0.0;
    struct Interval {
        double samples = 0.0;
        bool madeUp = false;
    };
    Interval intervals_[intervalHistorySize];
    int intervalWriteIndex_ = 0;
    SmoothedAverage pulseIntervalAverage_;

    GpsPulse pulseRing_[pulseRingSize];
    int readIndex_ = 0;
    int writeIndex_ = 0;

    LoopbackDelayMeter loopback_;
    bool loopbackActive_ = false;
};
