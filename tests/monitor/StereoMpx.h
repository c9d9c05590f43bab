#pragma once

#include "monitor/MPXD.h"

#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <vector>

// A multiplex signal of the tests' own, in double precision, and the measurements that judge a
// decoder's output against it. Nothing here comes from the decoder.
namespace monitortest {

constexpr double pi = 3.141592653589793;

// FM stereo as a broadcast encoder builds it, theta being the pilot's phase:
//   mpx = 0.45 (L + R) + 0.45 (L - R) sin 2theta + pilot sin theta
//         + quadrature q(t) cos 2theta + rds m(t) sin 3theta (or cos 3theta).
// A receiver recovers L' = 0.9 L and R' = 0.9 R.
struct StereoMpx {
    double rate_hz = 192'000.0;
    double pilot_hz = 19'000.0;
    double pilotAmplitude = 0.09;
    double pilotPhase = 0.3; // radians at sample 0
    std::function<double(double)> left{}; // of time in seconds; empty = silence
    std::function<double(double)> right{};
    std::function<double(double)> quadrature{}; // on cos 2theta
    std::function<double(double)> rds{}; // RDS baseband message, on sin 3theta or cos 3theta
    bool rdsOnCosine = false;

    double theta(std::uint64_t n) const { return 2.0 * pi * pilot_hz * static_cast<double>(n) / rate_hz + pilotPhase; }

    double sample(std::uint64_t n) const
    {
        const double t = static_cast<double>(n) / rate_hz;
        const double l = left ? left(t) : 0.0;
        const double r = right ? right(t) : 0.0;
        const double th = theta(n);
        double x = 0.45 * (l + r) + 0.45 * (l - r) * std::sin(2.0 * th) + pilotAmplitude * std::sin(th);
        if (quadrature)
            x += quadrature(t) * std::cos(2.0 * th);
        if (rds)
            x += rds(t) * (rdsOnCosine ? std::cos(3.0 * th) : std::sin(3.0 * th));
        return x;
    }

    std::vector<float> samples(std::uint64_t count, std::uint64_t first = 0) const
    {
        std::vector<float> x(count);
        for (std::uint64_t i = 0; i < count; ++i)
            x[i] = static_cast<float>(sample(first + i));
        return x;
    }
};

inline std::function<double(double)> tone(double amplitude, double hz, double phase = 0.0)
{
    return [=](double t) { return amplitude * std::sin(2.0 * pi * hz * t + phase); };
}

// Everything a decoder delivered, one vector per field of its frames.
struct Decoded {
    std::vector<float> left, right, quadrature, pilotPhase, rds, mpx;
    void append(const MPXD::DecodedFrame* frames, std::uint32_t n)
    {
        for (std::uint32_t i = 0; i < n; ++i) {
            left.push_back(frames[i].left);
            right.push_back(frames[i].right);
            quadrature.push_back(frames[i].quadrature);
            pilotPhase.push_back(frames[i].pilotPhase);
            rds.push_back(frames[i].rds);
            mpx.push_back(frames[i].mpx);
        }
    }
};

template <typename... Args> std::unique_ptr<MPXD> makeDecoder(Args&&... args)
{
    std::unique_ptr<MPXD> decoder(new MPXD(std::forward<Args>(args)...));
    if (!decoder)
        throw std::bad_alloc();
    return decoder;
}

// Writes `x` into the decoder in pieces of `chunk` samples and drains it after each, as the
// monitoring player does.
inline void feed(MPXD& decoder, const std::vector<float>& x, Decoded& out, std::size_t chunk = 3'072,
    std::uint32_t capacity = MPXD::maxFrames)
{
    std::vector<MPXD::DecodedFrame> frames(MPXD::maxFrames);
    for (std::size_t at = 0; at < x.size(); at += chunk) {
        const auto n = static_cast<std::uint32_t>(std::min(chunk, x.size() - at));
        decoder.inputBuffer.write(x.data() + at, n);
        while (const std::uint32_t got = decoder.processBlock(frames.data(), capacity))
            out.append(frames.data(), got);
    }
}

// One bin of a plain DFT of x[from, from + n), summed in double precision, phases referred to
// sample `from`. For a sin(2 pi f i + phi) over a whole number of cycles it is (a n / 2)
// e^(j (phi - pi/2)) exactly: no window, no leakage.
inline std::complex<double> dftBin(const std::vector<float>& x, std::size_t from, std::size_t n, double hz, double rate)
{
    std::complex<double> sum = 0.0;
    const double w = 2.0 * pi * hz / rate;
    for (std::size_t i = 0; i < n; ++i)
        sum += static_cast<double>(x[from + i]) * std::polar(1.0, -w * static_cast<double>(i));
    return sum;
}

inline double amplitudeOf(const std::vector<float>& x, std::size_t from, std::size_t n, double hz, double rate)
{
    return 2.0 * std::abs(dftBin(x, from, n, hz, rate)) / static_cast<double>(n);
}

// The phase of the sine a sin(2 pi f i + phi) at sample `from`.
inline double sinePhaseOf(const std::vector<float>& x, std::size_t from, std::size_t n, double hz, double rate)
{
    return std::arg(dftBin(x, from, n, hz, rate)) + pi / 2.0;
}

inline double dB(double ratio)
{
    return 20.0 * std::log10(ratio);
}

inline double wrap(double radians)
{
    return std::remainder(radians, 2.0 * pi);
}

inline double rms(const std::vector<float>& x, std::size_t from, std::size_t n)
{
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        sum += static_cast<double>(x[from + i]) * x[from + i];
    return std::sqrt(sum / static_cast<double>(n));
}

} // namespace monitortest
