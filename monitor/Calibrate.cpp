#include "monitor/Calibrate.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr float fullScale = 32767.0f;
constexpr float twoPi = 6.2831855f;
constexpr float halfPi = 1.5707964f;
constexpr float fourOverPi = 1.2732395f;

// Edge length of the sine-edged square, in turns: each of its four quarter-sine edges takes a
// fortieth of the period, so a transition from one plateau to the other takes a twentieth.
constexpr float edge = 0.025f;
// Increments (frequency / rate) that choose the square wave's form.
constexpr float sineEdgedLimit = 0.002f;
constexpr float bandLimitedLimit = 0.025f;
// Below this increment (10.9 Hz at 192 kHz) even the band-limited square takes too many
// harmonics to be worth summing: a hard square.
constexpr float hardSquareLimit = 1.0f / 17640.0f;
constexpr int harmonicCap = 5000;

struct Sweep {
    float offset; // Hz added to the frequency before the exponential step
    float low; // Hz
    float high; // Hz
};

} // namespace

float Calibrate::nextSample(float sampleRate) noexcept
{
    const std::int32_t s = settings->signal;
    float f = settings->frequency;
    if (!std::isfinite(f))
        f = 0.0f; // a broken setting holds the phase rather than poisoning it

    float frequency = f;
    if (s == sweep30To60k || s == sweep10To80k) {
        const Sweep sweep = s == sweep30To60k ? Sweep{512.0f, 30.0f, 60'000.0f} : Sweep{64.0f, 10.0f, 80'000.0f};
        // (F + offset) is multiplied by the ratio each sample: F' = F R + offset (R - 1).
        const float r = sweepRatio;
        const float next = sweepFrequency * r + sweep.offset * (r - 1.0f);
        sweepFrequency = next;
        // About e^0.5 per second upward or downward, whatever the rate.
        const float upward = 1.0f + 0.5f / sampleRate;
        if (next < sweep.low || r == 1.0f)
            sweepRatio = upward;
        else if (next > sweep.high)
            sweepRatio = 1.0f / upward;
        frequency = next;
    } else {
        switch (s) {
        case sine400: frequency = 400.0f; break;
        case besselNull1: frequency = 5023.11f; break;
        case besselNull2: frequency = 6360.78f; break;
        case besselNull3: frequency = 8665.62f; break;
        case besselNull4: frequency = 13587.0f; break;
        case besselNull5: frequency = 31189.4f; break;
        default: break;
        }
    }

    const float increment = frequency / sampleRate;
    phase = phase + increment;
    if (phase > 1.0f)
        phase -= 1.0f;
    // Only frequencies outside 0 .. rate (which the settings do not offer) leave the turn.
    if (!(phase >= 0.0f && phase <= 1.0f))
        phase = std::isfinite(phase) ? phase - std::floor(phase) : 0.0f;

    if ((s == square || s == bandLimitedSquare) && increment < bandLimitedLimit) {
        if (s == square && increment < sineEdgedLimit)
            return sineEdgedSquare();
        return bandLimitedSquareSample(sampleRate, f, increment);
    }
    if (s == sawtoothPause || s == sawtoothFlat)
        return sawtooth(s);
    return fullScale * std::sin(twoPi * phase);
}

float Calibrate::sineEdgedSquare() const noexcept
{
    const float p = phase;
    if (p < edge)
        return fullScale * std::sin(halfPi * p / edge);
    if (p > 0.5f - edge && p < 0.5f + edge)
        return fullScale * std::sin(halfPi * (0.5f - p) / edge);
    if (p > 1.0f - edge)
        return fullScale * std::sin(halfPi * (p - 1.0f) / edge);
    return p < 0.5f ? fullScale : -32768.0f;
}

float Calibrate::bandLimitedSquareSample(float sampleRate, float frequency, float increment) const noexcept
{
    const float x = twoPi * phase;
    const float s1 = std::sin(x);

    float y = 0.0f;
    if (increment < hardSquareLimit) {
        y = s1 >= 0.0f ? 1.0f : -1.0f;
    } else {
        // Harmonics up to half the rate: N = trunc(trunc(rate / f) / 2), at most 5,000.
        const float periods = sampleRate / std::max(frequency, 0.01f);
        const std::int64_t perPeriod = static_cast<std::int64_t>(std::min(periods, 1.0e9f));
        const int n = static_cast<int>(std::min<std::int64_t>(perPeriod / 2, harmonicCap));
        // Away from the transitions the tapered series sits at +-1 after the 4/pi gain and the
        // clip anyway; the threshold falls with N, confining the sum to the transitions.
        const float log2n = n > 0 ? static_cast<float>(std::log(static_cast<double>(n)) / std::log(2.0)) : 0.0f;
        const float t = std::max(0.025f, std::min(1.0f, 2.0f * (1.0f - log2n / 10.0f)));
        if (s1 < -t) {
            y = -1.0f;
        } else if (s1 > t) {
            y = 1.0f;
        } else {
            // Odd harmonics 3 .. N - 1 with a taper that removes the ripple of the truncated
            // series; the squared taper smooths the few harmonics of high fundamentals further.
            y = s1;
            const int m = (n - 2) / 2;
            const float d = 2.0f / static_cast<float>(n);
            for (int j = 1; j <= m; ++j) {
                float w = 1.0f - static_cast<float>(j) * d;
                if (n <= 50)
                    w *= w;
                const float k = static_cast<float>(2 * j + 1);
                y += w * std::sin(k * x) / k;
            }
        }
    }
    return fullScale * std::min(1.0f, std::max(-1.0f, fourOverPi * y));
}

float Calibrate::sawtooth(std::int32_t signal) const noexcept
{
    const float pp = positivePeak;
    const float pn = negativePeak;
    // The first tenth of every period is the pause.
    const float u = std::max(0.0f, (phase - 0.1f) / 0.9f);
    float c = 0.5f;
    float span = 2.0f * std::max(pp, pn);
    if (signal == sawtoothPause) {
        c = pp / (pp + pn);
        span = pp + pn;
    }
    const float v = u > c ? u - 1.0f : u;
    // The last thirtieth of the ramp before the drop and the first after it are rounded, so the
    // drop falls smoothly through 0 instead of jumping.
    constexpr float r = 0.03333333f;
    float y = span * v;
    if (v > c - r) {
        const float a = 1.0f - (c - v) / r;
        const float q = a * a;
        y = span * (v * (1.0f - q) + c * std::cos(halfPi * q) * q);
    } else if (v < c - 1.0f + r) {
        const float a = (c - 0.9666667f - v) / r;
        const float q = a * a;
        y = span * (v * (1.0f - q) + (c - 1.0f) * std::cos(halfPi * q) * q);
    }
    // The gain makes up for the rounding, which lowers the peaks.
    return std::max(-fullScale * pn, std::min(fullScale * pp, 1.0280299f * fullScale * y));
}
