#pragma once

#include "playout/SpeedAdaptiveResampler.h"

#include <cstdint>

class ZozuzoriInstanceConfig;
struct MpxSettings;
struct SoundcardOutputSettings;

// Lets an output stage play a source that runs on another clock than its sound card. The owner
// plays frames from a buffer that something else fills at the source's pace; once per step of at
// most 4,096 output frames it tells the synchroniser how full that buffer is and how fast the
// packets and the sound card run (speeds as ratios to nominal, -1 = not measured yet). update()
// warns the operator when either speed is out of its band, lets the controller compute the
// resampling ratio, widens it for a while after a time jump, hands it to the resampler and
// returns the input frames the owner must append before rendering the step.
//
// Speed limits are in units of 1/19000: an error of k/19000 moves the 19 kHz pilot by k Hz. FM
// stereo allows the pilot 2 Hz either way, so neither the fill correction nor the catch-up moves
// the ratio more than 1.5/19000 from the measured speed ratio. A surplus or shortfall of the
// buffer larger than that speed can work off in seconds (a sound card closed for a while, a run of
// lost callbacks, a switch from the GPS-locked output) is instead stepped away, as a start would
// place the buffer: once the buffer's mean fill has stayed more than stepThreshold off its
// target for stepWindows whole seconds in a row, takeStep() hands the owner the last of those
// deviations, in whole repeats of the pilot's waveform, to step the buffer by.
//
// Driven by one thread, the owner's audio callback; no lock, no allocation. Operator messages
// go through the status store's try-lock path and log lines through the logger's queue.
class StreamRateSynchronizer {
public:
    // Catch-up after a time jump: the controller's deviation is amplified by up to 1 + 10 x
    // strength, never beyond 2/19000, held for 10 s and then fading within at most an hour.
    static constexpr float catchUpBoostFactor = 10.0f;
    static constexpr float catchUpHoldAfterJump = 10.0f; // seconds
    // The most the fill correction and the catch-up move the ratio: 1.5 Hz of the pilot.
    static constexpr float pilotSafeDeviation = 1.5f / 19'000.0f;
    // A mean fill this far off the target (seconds, at most a quarter of the target) ...
    static constexpr float stepThreshold = 0.01f;
    // ... for this many whole seconds in a row is stepped away.
    static constexpr std::int32_t stepWindows = 3;

    StreamRateSynchronizer() noexcept = default;
    StreamRateSynchronizer(const StreamRateSynchronizer&) = delete;
    StreamRateSynchronizer& operator=(const StreamRateSynchronizer&) = delete;

    // Set-up, before the owner's stream starts: the stream's rate, the instance configuration
    // (logger, status store), the buffer length (MpxSettings::bufferSeconds) and where the
    // current ratio is published. All outlive the synchroniser.
    void init(std::uint32_t sampleRate_hz, ZozuzoriInstanceConfig* config, const MpxSettings* mpxSettings,
        SoundcardOutputSettings* outputSettings) noexcept;

    // One step. fill: samples in the source buffer; span: twice its target; frames: output frames
    // of this step; positionValid: the last pull returned a stream position; fillMeasured: the
    // fill measures the level the stream keeps (not so a raw fill while a stream's first blocks go
    // through or the fill sinks in a gap, which the rate follows but no step is judged by: its
    // frames leave the mean fill's seconds out). Returns the input frames to append (about step x
    // frames; the caller bounds it by its buffer).
    std::int32_t update(std::uint32_t fill, std::uint32_t span, std::uint32_t frames, double packetSpeed,
        double soundcardSpeed, bool positionValid, bool fillMeasured = true) noexcept;

    // The owner saw a time jump in the stream positions: catch up at full strength.
    void startCatchUp() noexcept;

    // The step the owner is to make now (frames; above 0 a surplus to skip, below 0 a shortfall
    // to fill with pilot), 0 when none is due. Taking a step restarts the fill measurement and
    // the loop's histories, which describe the buffer before it.
    std::int32_t takeStep() noexcept;

    SpeedAdaptiveResampler& resampler() noexcept { return resampler_; }
    const SpeedAdaptiveResampler& resampler() const noexcept { return resampler_; }
    std::uint32_t sampleRate() const noexcept { return sampleRate_hz_; }

    bool fastCorrection = false; // ten times the shaped gain (the monitoring player's setting)
    float catchUpStrength = 0.0f; // 0 .. 1
    float catchUpHoldSeconds = 0.0f;

private:
    void checkIncomingSpeed(double packetSpeed) noexcept;
    void checkSoundcardSpeed(double soundcardSpeed) noexcept;
    void watchMeanFill(
        std::uint32_t fill, std::uint32_t span, std::uint32_t frames, bool positionKnown, bool measured) noexcept;

    ZozuzoriInstanceConfig* config_ = nullptr;
    const MpxSettings* mpxSettings_ = nullptr;
    SoundcardOutputSettings* outputSettings_ = nullptr;
    SpeedAdaptiveResampler resampler_;
    std::uint32_t sampleRate_hz_ = 0;
    std::uint32_t reportCounter_ = 0; // 13 bits
    bool streamSpeedWarned_ = false;
    float warnedStreamSpeed_ = 1.0f;
    bool soundcardSpeedWarned_ = false;
    // The mean fill's deviation from the target over the current second, and the run of seconds
    // that were off by more than the threshold on one side.
    double windowSum_ = 0.0;
    std::uint32_t windowFrames_ = 0;
    std::int32_t offWindows_ = 0;
    double lastOff_ = 0.0;
    std::int32_t pendingStep_ = 0;
    bool offTarget_ = false; // the last whole second's mean was off by more than the threshold
};
