#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace zoztest {

constexpr double pi = 3.141592653589793;

// Frequency of a periodic signal from its rising zero crossings, each placed by linear
// interpolation between the two samples around it: (crossings - 1) periods over the time between
// the first and the last. Exact for a pure tone up to the interpolation's error, which cancels
// over whole periods; 0 with fewer than two crossings.
inline double crossingFrequency(const float* x, std::size_t n, double rate_hz)
{
    double first = -1.0;
    double last = -1.0;
    std::size_t count = 0;
    for (std::size_t i = 1; i < n; ++i) {
        if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
            const double t = static_cast<double>(i - 1) + x[i - 1] / static_cast<double>(x[i - 1] - x[i]);
            if (count == 0)
                first = t;
            last = t;
            ++count;
        }
    }
    if (count < 2)
        return 0.0;
    return static_cast<double>(count - 1) * rate_hz / (last - first);
}

inline double crossingFrequency(const std::vector<float>& x, double rate_hz)
{
    return crossingFrequency(x.data(), x.size(), rate_hz);
}

// Amplitude of the component at `hz`: a single-bin DFT under a Hann window, normalised by the
// window's sum, so a sine of amplitude a reads a (leakage from other components is below -31 dB
// one bin away and falls fast).
inline double toneAmplitude(const float* x, std::size_t n, double hz, double rate_hz)
{
    double re = 0.0;
    double im = 0.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * pi * static_cast<double>(i) / static_cast<double>(n));
        const double a = 2.0 * pi * hz * static_cast<double>(i) / rate_hz;
        re += w * x[i] * std::cos(a);
        im -= w * x[i] * std::sin(a);
        sum += w;
    }
    return 2.0 * std::hypot(re, im) / sum;
}

inline double rms(const float* x, std::size_t n)
{
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        s += static_cast<double>(x[i]) * x[i];
    return n > 0 ? std::sqrt(s / static_cast<double>(n)) : 0.0;
}

} // namespace zoztest
