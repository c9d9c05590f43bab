#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zoztools {

// The largest sample of `x` from `from` to `to` band-passed to 3 .. 15 kHz, and where it lies: where a programme tone
// of about 1 kHz has nothing, the pilot and RDS are far off, and a splice of the tone spreads its
// click. Windowed sinc (Blackman, 511 taps, transitions about 2 kHz wide, stop band below -74 dB).
// Compared with the programme's level it tells how loud a step of the output clicks: the output's
// steps and hand-overs are held to -50 dB of the programme this way.
struct BandPeak {
    double value = 0.0; // the largest band-passed sample, absolute
    std::size_t at = 0; // the input sample it came out with (the filter's delay taken off)
};

constexpr int bandTaps = 511;

// The band filter's taps.
inline std::vector<double> bandFilter(double rate_hz)
{
    constexpr int taps = bandTaps;
    constexpr double pi = 3.141592653589793;
    std::vector<double> h(taps);
    const double low = 3'000.0 / rate_hz;
    const double high = 15'000.0 / rate_hz;
    for (int i = 0; i < taps; ++i) {
        const double n = i - (taps - 1) / 2.0;
        const double ideal
            = n == 0.0 ? 2.0 * (high - low) : (std::sin(2.0 * pi * high * n) - std::sin(2.0 * pi * low * n)) / (pi * n);
        const double w = 0.42 - 0.5 * std::cos(2.0 * pi * i / (taps - 1)) + 0.08 * std::cos(4.0 * pi * i / (taps - 1));
        h[static_cast<std::size_t>(i)] = ideal * w;
    }
    return h;
}

inline BandPeak largestBandPeak(std::span<const float> x, std::size_t from, std::size_t to, double rate_hz = 192'000.0)
{
    constexpr int taps = bandTaps;
    const std::vector<double> h = bandFilter(rate_hz);
    BandPeak peak;
    for (std::size_t i = std::max<std::size_t>(from, taps); i < std::min(to, x.size()); ++i) {
        double y = 0.0;
        for (int k = 0; k < taps; ++k)
            y += h[static_cast<std::size_t>(k)] * x[i - static_cast<std::size_t>(k)];
        if (std::abs(y) > peak.value) {
            peak.value = std::abs(y);
            peak.at = i - (taps - 1) / 2;
        }
    }
    return peak;
}

// The largest RMS of `x` band-passed as above over `window` samples in a row (windows from `from`,
// a sample apart), where a click is measured as a level rather than a peak.
inline double largestBandRms(
    std::span<const float> x, std::size_t from, std::size_t to, std::size_t window, double rate_hz = 192'000.0)
{
    constexpr int taps = bandTaps;
    const std::vector<double> h = bandFilter(rate_hz);
    const std::size_t begin = std::max<std::size_t>(from, taps);
    const std::size_t end = std::min(to, x.size());
    if (window == 0 || end < begin + window)
        return 0.0;
    double sum = 0.0;
    double largest = 0.0;
    std::vector<double> squares(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
        double y = 0.0;
        for (int k = 0; k < taps; ++k)
            y += h[static_cast<std::size_t>(k)] * x[i - static_cast<std::size_t>(k)];
        squares[i - begin] = y * y;
        sum += y * y;
        if (i >= begin + window)
            sum -= squares[i - begin - window];
        if (i + 1 >= begin + window)
            largest = std::max(largest, sum);
    }
    return std::sqrt(largest / static_cast<double>(window));
}

inline double largestBandSample(std::span<const float> x, std::size_t from, std::size_t to, double rate_hz = 192'000.0)
{
    return largestBandPeak(x, from, to, rate_hz).value;
}

} // namespace zoztools
