#include "playout/DropoutDetector.h"

#include <algorithm>
#include <cmath>

namespace {

float clampTo(float x, float low, float high) noexcept
{
    return std::min(high, std::max(low, x));
}

} // namespace

int DropoutDetector::measure(bool streamOk, float blockSeconds, const Limits& limits) noexcept
{
    const float w = limits.measureSeconds;
    // A hand-edited window of 0, a negative one or not a number would divide by zero below.
    if (!(w > 0.0f) || !std::isfinite(w)) {
        measuredLoss_ = 0.0f;
        return release;
    }
    const float a = limits.minimumDropoutSeconds > 0.0f && std::isfinite(limits.minimumDropoutSeconds)
        ? limits.minimumDropoutSeconds
        : 0.0f;
    const float dt = blockSeconds > 0.0f && std::isfinite(blockSeconds) ? blockSeconds : 0.0f;
    const float q = dt / w;

    // 1. Recovery credit and the loss this block adds.
    float added = 0.0f;
    if (streamOk) {
        dropRecovery = a > 0.0f ? std::min(1.0f, dropRecovery + dt / a) : 1.0f;
    } else {
        const float e = 4.0f * dt * std::sqrt(dropRecovery);
        dropRecovery = std::max(0.0f, dropRecovery - e);
        added = dt + e * a;
    }

    // 2. A window or minimum that shrank scales what was measured under the old one.
    if (lastMeasureWindow > w) {
        const float f = w / lastMeasureWindow;
        lossLevel *= f;
        dropoutScore *= f;
    }
    lastMeasureWindow = w;
    if (lastMinDropout > a) {
        dropoutScore *= a / lastMinDropout;
    }
    lastMinDropout = a;

    // 3. The loss, draining at max(1, lossAtLastDrop) / W per second.
    lossLevel = clampTo(lossLevel + added - std::max(1.0f, lossAtLastDrop) * q, 0.0f, w);
    if (!(lossLevel > 0.0f))
        lossAtLastDrop = 0.0f;
    if (!streamOk)
        lossAtLastDrop = lossLevel;

    // 4. The dropout score: the extra loss, with a half-life of W.
    // The block length and W stay the same from block to block: the power is worked out again
    // only when they changed (a q that is not a number never matches and is always worked out).
    if (!(q == halvingExponent_)) {
        halvingExponent_ = q;
        halving_ = std::exp2(-q);
    }
    const float p = halving_;
    if (streamOk)
        dropoutScore = clampTo(dropoutScore * p, 0.0f, w);
    else if (added > dt)
        dropoutScore = clampTo((dropoutScore + added - dt) * p, 0.0f, w);

    // 5., 6. The count of recent dropouts and the verdict.
    const float count = dropoutScore / std::max(1.0f, a);
    const float on = limits.onFraction * w;
    const float off = limits.offFraction * w;
    int verdict = release;
    if (limits.ruleOn && on > 0.0f && off > 0.0f) {
        if (lossLevel > on && count > limits.minimumDropouts)
            verdict = takeOver;
        else if (lossLevel > off)
            verdict = count > limits.minimumDropouts * std::min(1.0f, off / on) ? hold : release;
    }

    // 7.
    measuredLoss_ = lossLevel / w;
    return verdict;
}
