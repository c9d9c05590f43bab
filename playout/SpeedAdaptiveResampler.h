#pragma once

#include "dsp/Resample.h"

#include <cstdint>

// The controller step of a rate synchroniser and the resampler it steers. Once per audio-callback
// step it turns the fill of the owner's source buffer and the measured ratio of source speed to
// sound-card speed into `ratio`, the input frames to consume per output frame:
// - feed-forward: the measured speed ratio, used unchanged (ignored outside 0.5 .. 2);
// - feedback: the mean buffer level over the last 1,024 steps (level 1 = buffer at its target),
//   made slightly predictive from the fill's change over those steps, moves the ratio away from 1
//   by at most `correctionLimit`: a buffer running fuller than its target is drained faster.
// The histories restart after a gap of more than 10 seconds between steps (the owner stopped
// calling, e.g. while its sound card was closed) or when the wall clock steps back more than 1 s.
//
// Large (4.5 MB with the resampler's tables and ring): embed it in an object on the heap. One
// thread only.
class SpeedAdaptiveResampler {
public:
    static constexpr std::int32_t historySize = 1'024;
    // Seconds since 1970 (whole), for the gap test.
    using WallClock = std::int64_t (*)() noexcept;

    SpeedAdaptiveResampler() noexcept;
    SpeedAdaptiveResampler(const SpeedAdaptiveResampler&) = delete;
    SpeedAdaptiveResampler& operator=(const SpeedAdaptiveResampler&) = delete;

    // Back to the set-up state: gains from `gain`, half-width 6, limits 2/19000 and 4/19000,
    // ratio 0, histories and ring cleared, and the kernel built at `sampleRate` (so that no
    // callback has to evaluate half a million sines).
    void init(float sampleRate, float gain) noexcept;

    // One controller step (the capacity, twice the target fill, does not enter the result).
    void updateRatio(float sampleRate, float fillFraction, float capacity, float speedRatio) noexcept;

    void setWallClock(WallClock clock) noexcept { wallClock_ = clock; }

    // Forgets the buffer the histories describe: the next step restarts them as after a gap (the
    // owner stepped the buffer).
    void restartHistories() noexcept;

    float gain = 0.0f; // of the linear fill correction on the average level
    std::int32_t baseHalfWidth = 6; // kernel half-width at ratio 1, in input frames
    float boostGain = 0.0f; // of the shaped fill correction
    float correctionLimit = 2.0f / 19'000.0f; // bound of the fill correction around 1
    float speedAllowance = 4.0f / 19'000.0f; // further room for the measured speed ratio
    float ratio = 0.0f; // the result: input frames per output frame

    Resample<2>& resample() noexcept { return resample_; }
    const Resample<2>& resample() const noexcept { return resample_; }

    bool historyFull() const noexcept { return historyFull_; }
    std::int32_t historyIndex() const noexcept { return historyIndex_; }
    std::int32_t builtHalfWidth() const noexcept { return builtHalfWidth_; }
    bool kernelStale() const noexcept { return kernelStale_; }
    float level(std::int32_t slot) const noexcept { return levelHistory_[slot]; }
    float fill(std::int32_t slot) const noexcept { return fillHistory_[slot]; }

private:
    void buildKernel(float sampleRate) noexcept;

    ResampleKernel kernel_;
    Resample<2> resample_{kernel_};
    WallClock wallClock_;
    std::int64_t lastCallTime_ = 0;
    bool restartPending_ = false; // restartHistories(): the next step restarts
    bool historyFull_ = false;
    bool historyRamp_ = true;
    std::int32_t historyIndex_ = 0;
    float levelHistory_[historySize] = {};
    float fillHistory_[historySize] = {};
    float correctionHistory_[historySize] = {};
    std::int32_t builtHalfWidth_ = 0;
    bool kernelStale_ = true;
};
