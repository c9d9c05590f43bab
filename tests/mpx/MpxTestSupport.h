#pragma once

#include "codec/CarriedRdsBits.h"
#include "foundation/InstanceConfig.h"
#include "foundation/MultiChannelSampleFifo.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace mpxtest {

constexpr double pi = 3.141592653589793;
constexpr std::uint32_t planeStride = MultiChannelSampleFifo::planeStride;
constexpr double codecRate = 38'400.0;
constexpr double rdsBitRate = 1'187.5;

// Large DSP objects live on the heap; their class operator new returns null when memory runs out.
template <typename T, typename... Args> std::unique_ptr<T> make(Args&&... args)
{
    std::unique_ptr<T> object(new T(std::forward<Args>(args)...));
    if (!object)
        throw std::bad_alloc();
    return object;
}

// The correlation of x with e^(-j 2 pi f n), f in cycles per sample: one bin of a plain DFT,
// summed in double precision. For a sinusoid a sin(2 pi f n + phi) over a whole number of cycles it
// is (a n / 2) e^(j (phi - pi/2)).
inline std::complex<double> dftBin(const float* x, std::size_t n, double cyclesPerSample)
{
    std::complex<double> sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double angle = -2.0 * pi * cyclesPerSample * static_cast<double>(i);
        sum += static_cast<double>(x[i]) * std::complex<double>(std::cos(angle), std::sin(angle));
    }
    return sum;
}

// Amplitude and phase (of the sine: x = a sin(2 pi f n + phase)) of a whole number of cycles.
struct Tone {
    double amplitude;
    double phase; // radians
};
inline Tone measureTone(const float* x, std::size_t n, double cyclesPerSample)
{
    const std::complex<double> bin = dftBin(x, n, cyclesPerSample);
    return {2.0 * std::abs(bin) / static_cast<double>(n), std::arg(bin) + pi / 2.0};
}

inline double wrapRadians(double a)
{
    return std::remainder(a, 2.0 * pi);
}

// What the block decoder delivers at the output rate from codec-rate samples: at 192 kHz each
// codec sample followed by four zeros; at 176.4 kHz the linear interpolation divided by 4.59375.
// `codec(t)` gives the codec-rate signal at codec sample index t (any real t; the stream is
// continuous).
template <typename Signal>
void decoderPlane(float* out, std::uint64_t firstPosition, std::uint32_t count, std::uint32_t outputRate, Signal codec)
{
    if (outputRate == 192'000) {
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint64_t p = firstPosition + i;
            out[i] = p % 5 == 0 ? static_cast<float>(codec(static_cast<double>(p / 5))) : 0.0f;
        }
    } else {
        const double ratio = codecRate / outputRate;
        const double factor = static_cast<double>(outputRate) / codecRate; // 4.59375
        for (std::uint32_t i = 0; i < count; ++i) {
            const double t = static_cast<double>(firstPosition + i) * ratio;
            const double k = std::floor(t);
            const double f = t - k;
            out[i] = static_cast<float>(((1.0 - f) * codec(k) + f * codec(k + 1.0)) / factor);
        }
    }
}

// A continuous RDS bit stream at exactly 1,187.5 bit/s whose bit j ends at stream position
// start + (j + 1) * bitLength; per block it gives the bits whose trailing edge falls in the block
// and the block's edge information as the sender codes it.
class RdsBitStream {
public:
    RdsBitStream(double sampleRate, double start, std::uint32_t seed)
        : bitLength_(sampleRate / rdsBitRate)
        , start_(start)
        , seed_(seed)
    {
    }
    double bitLength() const { return bitLength_; }
    double edge(std::int64_t j) const { return start_ + static_cast<double>(j + 1) * bitLength_; }
    bool bit(std::int64_t j) const
    {
        std::uint32_t h = static_cast<std::uint32_t>(j) * 2654435761u ^ seed_;
        h ^= h >> 13;
        h *= 0x5bd1e995u;
        h ^= h >> 15;
        return (h & 1u) != 0;
    }

    // The bits that end in (blockStart, blockEnd]; `firstBit` receives the index of the first.
    CarriedRdsBits block(double blockStart, double blockEnd, std::int64_t* firstBit = nullptr) const
    {
        CarriedRdsBits b;
        const auto first = static_cast<std::int64_t>(std::floor((blockStart - start_) / bitLength_));
        std::int64_t j = std::max<std::int64_t>(first - 1, 0);
        while (edge(j) <= blockStart)
            ++j;
        if (firstBit != nullptr)
            *firstBit = j;
        std::int64_t last = -1;
        for (; edge(j) <= blockEnd && b.bitCount < 63; ++j) {
            if (bit(j))
                b.bits[b.bitCount / 64] |= std::uint64_t{1} << (b.bitCount % 64);
            ++b.bitCount;
            last = j;
        }
        // Distance from the last bit edge to the block end, in bits; under half a bit the flags are
        // clear, from half a bit on the first half flag says so. Quantised as the wire carries it.
        const double lastEdge = last >= 0 ? edge(last) : edge(j - 1);
        double x = (blockEnd - lastEdge) / bitLength_;
        x = x - std::floor(x);
        b.phase = static_cast<float>(std::floor(x * 65'536.0)) / 65'536.0f;
        b.flag7 = x >= 0.5 ? 1 : 0;
        b.flag6 = 0;
        return b;
    }

private:
    double bitLength_;
    double start_;
    std::uint32_t seed_;
};

} // namespace mpxtest
