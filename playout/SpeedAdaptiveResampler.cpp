#include "playout/SpeedAdaptiveResampler.h"

#include "platform/Clock.h"

#include <algorithm>
#include <cmath>

namespace {

std::int64_t wallSeconds() noexcept
{
    return platform::systemTicks() / platform::ticksPerSecond;
}

// A gap between steps that restarts the histories: the buffer they describe is no longer the
// one being played.
constexpr std::int64_t maxForwardGap = 10; // seconds
constexpr std::int64_t maxBackwardStep = -1; // seconds

} // namespace

SpeedAdaptiveResampler::SpeedAdaptiveResampler() noexcept
    : wallClock_(wallSeconds)
{
}

void SpeedAdaptiveResampler::init(float sampleRate, float initialGain) noexcept
{
    gain = initialGain;
    boostGain = initialGain;
    baseHalfWidth = 6;
    correctionLimit = 2.0f / 19'000.0f;
    speedAllowance = 4.0f / 19'000.0f;
    ratio = 0.0f;
    lastCallTime_ = 0;
    restartPending_ = false;
    historyFull_ = false;
    historyRamp_ = true;
    historyIndex_ = 0;
    std::fill(std::begin(levelHistory_), std::end(levelHistory_), 0.0f);
    // The fill and correction histories are read only after a restart has written them.
    std::fill(std::begin(fillHistory_), std::end(fillHistory_), 0.0f);
    std::fill(std::begin(correctionHistory_), std::end(correctionHistory_), 0.0f);
    resample_.clear();
    buildKernel(sampleRate);
}

void SpeedAdaptiveResampler::restartHistories() noexcept
{
    restartPending_ = true;
}

void SpeedAdaptiveResampler::buildKernel(float sampleRate) noexcept
{
    builtHalfWidth_ = std::max(2, baseHalfWidth);
    resample_.configure(sampleRate, sampleRate, builtHalfWidth_);
    kernelStale_ = false;
}

void SpeedAdaptiveResampler::updateRatio(float sampleRate, float fillFraction, float, float speedRatio) noexcept
{
    const float s = speedRatio >= 0.5f && speedRatio <= 2.0f ? speedRatio : 1.0f;

    if (kernelStale_ || baseHalfWidth != builtHalfWidth_)
        buildKernel(sampleRate);

    const std::int64_t now = wallClock_();
    const std::int64_t gap = now - lastCallTime_;
    lastCallTime_ = now;
    const bool restart = gap > maxForwardGap || gap < maxBackwardStep || restartPending_;
    if (restart) {
        std::fill(std::begin(levelHistory_), std::end(levelHistory_), 1.0f);
        std::fill(std::begin(fillHistory_), std::end(fillHistory_), 0.5f);
        historyRamp_ = true;
        restartPending_ = false;
    }

    // The fill's change over the last 1,024 steps predicts where it is heading; half of it is
    // added, weighted by how much of the correction that caused the change is still applied.
    const std::int32_t k = historyIndex_;
    float delta = fillFraction - fillHistory_[k];
    fillHistory_[k] = fillFraction;
    float predicted = fillFraction;
    if (historyFull_ && !restart) {
        if (historyRamp_) {
            delta *= static_cast<float>(k) / historySize;
            if (k == historySize - 1)
                historyRamp_ = false;
        }
        const float e = correctionHistory_[k] - 1.0f;
        if (std::fabs(e) > 0.000001f) {
            const float previous = correctionHistory_[(k + historySize - 1) % historySize] - 1.0f;
            delta *= std::max(0.0f, std::min(1.0f, previous / e));
        }
        predicted = fillFraction + 0.5f * delta;
    }

    const float level = std::max(0.0f, std::min(2.0f, 2.0f * predicted));
    levelHistory_[k] = level;

    historyIndex_ = (k + 1) % historySize;
    if (restart)
        historyFull_ = historyIndex_ == 0;
    else if (historyIndex_ == 0)
        historyFull_ = true;

    // Eight partial sums, so that the additions do not wait on one another (one chain of 1,024
    // took a microsecond of every callback); the levels lie in 0 .. 2, so the order changes the
    // average by a rounding or two of its 24 bits.
    float lanes[8] = {};
    for (std::int32_t j = 0; j < historySize; j += 8)
        for (int l = 0; l < 8; ++l)
            lanes[l] += levelHistory_[j + l];
    const float sum = ((lanes[0] + lanes[4]) + (lanes[1] + lanes[5])) + ((lanes[2] + lanes[6]) + (lanes[3] + lanes[7]));
    const float average = sum / historySize;

    // A level already back across the target from the average does not get the shaped push.
    float m = average;
    if ((average < 1.0f && 1.0f < level) || (average > 1.0f && 1.0f > level))
        m = 1.0f;
    float r = 1.0f + boostGain * (m - 1.0f) * std::min(1.0f, 2.0f * std::fabs(m - 1.0f));
    if (average > 1.0f)
        r = std::max(r, 1.0f + gain * (average - 1.0f));
    if (average < 1.0f)
        r = std::min(r, 1.0f + gain * (average - 1.0f));

    const float c = std::max(1.0f / (1.0f + correctionLimit), std::min(1.0f + correctionLimit, r));
    correctionHistory_[k] = c;

    const float limit = correctionLimit + speedAllowance;
    ratio = std::max(1.0f / (1.0f + limit), std::min(1.0f + limit, s * c));
}
