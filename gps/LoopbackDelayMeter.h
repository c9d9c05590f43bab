#pragma once

#include "dsp/RealFft.h"

#include <cstdint>

struct GpsStatusRecord;

// Measures the sound card's own delay from its output to its input, in samples, so that the
// GPS-locked output can play its samples that much earlier.
//
// While the measurement is on, the output plays a reference signal on its second channel and a
// cable brings it back to an input channel. The reference repeats every 262,144 samples: eight
// sines of 1, 2, 4, ..., 128 cycles per 4,096 samples (amplitude 1/32 each), and in its first 128
// samples a burst at one eighth of the sample rate (amplitude 1/16). The burst gives the coarse
// arrival position to about 128 frames (a 128-point transform per aligned block of input); the
// phases of the eight sines in a 4,096-point transform give the position modulo 2,048 to a small
// fraction of a sample, which the coarse position then places. After 256 consecutive readings
// within 2 us of their smoothed value the measurement is locked and its delay is used.
//
// Input frames are counted from the output's start exactly as the reference's output frames are,
// and both advance only while the measurement is on, so the reading is the delay itself.
// Runs on the sound-card callback thread; allocates nothing after construction.
class LoopbackDelayMeter {
public:
    static constexpr std::uint32_t referenceLength = 262'144;
    static constexpr std::uint32_t ringLength = 4'096;
    static constexpr std::uint32_t burstBlock = 128;
    static constexpr std::int32_t lockReadings = 256;

    // Fills `table` (referenceLength floats) with the reference signal, each sine formed in single
    // precision from sample 0 at phase 0.
    static void makeReference(float* table) noexcept;

    explicit LoopbackDelayMeter(std::uint32_t sampleRate_hz);
    LoopbackDelayMeter(const LoopbackDelayMeter&) = delete;
    LoopbackDelayMeter& operator=(const LoopbackDelayMeter&) = delete;

    // Back to the state of a fresh output start: counters, burst search and delays cleared; the
    // status words to "nothing found yet". The ring keeps its samples.
    void start(GpsStatusRecord& status) noexcept;

    // Measures over one interleaved input block of `channels` channels, the loop-back arriving in
    // `channel` (-1, or a stream of fewer than two channels: measurement off, which holds the
    // readings and the delay at 0 and keeps the burst search). Writes loopbackLock,
    // loopbackDelay, secondsSinceLoopbackPeak and loopbackFirstEstimate of `status`.
    void process(const float* input, std::uint32_t frames, int channels, int channel, GpsStatusRecord& status) noexcept;

    // The locked delay in samples (0: none yet). Kept through dropped readings; 0 only while off.
    double delay() const noexcept { return delay_; }
    // The coarse arrival position of the burst in frames of the reference period, -1 while unknown.
    std::int32_t burstCentre() const noexcept { return burstCentre_; }
    double fastDelay() const noexcept { return delayFast_; }
    std::int32_t stableCount() const noexcept { return stableCount_; }

private:
    void fineReading(GpsStatusRecord& status) noexcept;

    const std::uint32_t sampleRate_hz_;
    RealFft fft128_{7};
    RealFft fft4096_{12};

    alignas(64) float ring_[ringLength] = {}; // slot j: the latest frame whose count is j mod 4,096
    alignas(64) float spectrum_[ringLength + 32] = {};
    std::int32_t ringIndex_ = 0;
    std::int32_t position_ = 0; // input frames since start, modulo referenceLength
    float burstPeak_ = 0.0f; // peak hold of the burst-bin magnitude
    float burstAverage_ = 0.0f;
    std::int32_t burstHistory_[16];
    std::int32_t burstHistoryIndex_ = 0;
    std::int32_t burstCentre_ = -1;
    double delayFast_ = 0.0; // samples: fast average of the fine readings
    double delay_ = 0.0; // samples
    std::int32_t stableCount_ = 0;
};
