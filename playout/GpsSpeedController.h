#pragma once

#include "dsp/Resample.h"
#include "foundation/SpeedMeter.h"
#include "playout/StreamRateSynchronizer.h"

#include <cstdint>

class GpsPulseTracker;
class StreamGpsInfo;
class ZozuzoriInstanceConfig;
class ZozuzoriPlayer;
struct GpsStatusRecord;

// The output side of the GPS-locked output: plays the player's MPX so that the stream sample the
// encoder stamped with GPS second S leaves the sound card a fixed time after the local pulse of
// the same second, or, while there is nothing to align to, follows the incoming stream's clock as
// the stream-locked output does.
//
// Aligned: once per stream stamp (once a second) it compares the output frames left until the
// stamped sample is due with the stream samples that lie before it, turns the two into a speed
// (output frames per stream sample), limits it and renders through a resampler of its own:
//  - needed speed beyond +-1 %: coarse adjustment at +-0.5 %;
//  - then a coarse window that halves towards 1 at every stamp lets the speed follow (state 3)
//    until it has shrunk inside the fine window, the measured sound-card speed +-1/9500; the speed
//    is then cut to the fine window (state 4) until the needed speed falls inside it: locked (1).
// Following the stream: through the stage's own rate synchroniser, keeping the player's buffer at
// the configured delay. Neither resampler is cleared when control passes between the two.
//
// Callback thread only; nothing allocates after construction. About 9 MB: part of the stage,
// which lives on the heap.
class GpsSpeedController {
public:
    static constexpr std::uint32_t chunkFrames = 4'096; // output frames per pull
    static constexpr std::uint32_t stagingCapacity = 16'384; // samples one pull may bring
    // Half-width of the aligned resampler's kernel at speed 1: 13 taps, as the rate synchroniser.
    static constexpr std::int32_t halfWidth = 6;

    // All referenced objects outlive the controller; `stamps` may be null (a stream without GPS).
    GpsSpeedController(std::uint32_t sampleRate_hz, ZozuzoriInstanceConfig& config, ZozuzoriPlayer& player,
        StreamGpsInfo* stamps, GpsStatusRecord& status, const GpsPulseTracker& pulses,
        SpeedMeter<32'768>& soundcardSpeed);
    GpsSpeedController(const GpsSpeedController&) = delete;
    GpsSpeedController& operator=(const GpsSpeedController&) = delete;

    // The state of a fresh output start: speed 1, coarse window closed, stamp counters 0. The
    // resamplers, the applied precise delay and the pull state carry over.
    void start() noexcept;

    // Renders `frames` mono samples aligned to GPS time and returns true, or returns false with
    // syncState 0 and `out` untouched when there is nothing to align to. `pulseSecond`: the GPS
    // second of the current pulse; `target`: output frames from the block's first frame to the
    // moment the stream sample stamped with that second is due.
    bool renderAligned(float* out, std::uint32_t frames, std::uint32_t pulseSecond, double target) noexcept;

    // Renders `frames` mono samples following the incoming stream's clock.
    void renderFollowingStream(float* out, std::uint32_t frames) noexcept;

    double speedRatio() const noexcept { return speedRatio_; }
    float delayTerm() const noexcept { return delayTerm_; } // seconds of precise delay applied
    StreamRateSynchronizer& synchronizer() noexcept { return synchronizer_; }
    // Pulls bounded to the staging buffer (or to 0), counted.
    std::uint64_t boundedPulls() const noexcept { return boundedPulls_; }

private:
    // The speed for the stamp now current; `bufferStamp`: stream position (low 32 bits) of the
    // next sample the player delivers.
    void recomputeSpeed(const std::uint32_t second, std::uint64_t stampPosition, double stampFraction,
        std::uint32_t bufferStamp, double target, double interval) noexcept;
    void render(float* out, std::uint32_t frames) noexcept;
    std::uint32_t boundPull(std::int32_t wanted) noexcept;

    const std::uint32_t sampleRate_hz_;
    ZozuzoriInstanceConfig& config_;
    ZozuzoriPlayer& player_;
    StreamGpsInfo* stamps_;
    GpsStatusRecord& status_;
    const GpsPulseTracker& pulses_;
    SpeedMeter<32'768>& soundcardSpeed_;

    ResampleKernel outputKernel_;
    Resample<2> outputResample_{outputKernel_};
    StreamRateSynchronizer synchronizer_;
    float staging_[stagingCapacity] = {};

    double speedRatio_ = 1.0; // output frames per stream sample
    double coarseLow_ = 1.0;
    double coarseHigh_ = 1.0;
    std::uint32_t framesSinceStreamStamp_ = 0; // saturating
    std::uint32_t streamGpsFrames_ = 0; // saturating
    float delayTerm_ = 0.0f;
    bool lastPullValid_ = false;
    float lastAligned_ = 0.0f; // last sample of each renderer, held when a resampler runs short
    float lastFollowing_ = 0.0f;
    std::uint64_t boundedPulls_ = 0;
};
