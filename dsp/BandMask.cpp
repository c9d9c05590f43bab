#include "dsp/BandMask.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace {

// Gains below this (about -114 dB) end a skirt: everything after them is cleared.
constexpr float skirtFloor = 1.0f / 524'288.0f; // 2^-19

constexpr std::int32_t roundDown8(std::uint32_t x) noexcept
{
    return static_cast<std::int32_t>(x & ~7u);
}
constexpr std::int32_t roundUp8(std::uint32_t x) noexcept
{
    return static_cast<std::int32_t>((x + 7u) & ~7u);
}

} // namespace

template <std::uint32_t N> float BandMask<N>::skirtFactor(std::int32_t skirt, float binWidth) noexcept
{
    // A skirt narrower than one bin gives v = 0 and the floor factor 0.25.
    const float v = 1.0f - 1.0f / (std::max(static_cast<float>(skirt), binWidth) / binWidth);
    const double power = std::sqrt(static_cast<double>(v)) * v * v;
    return std::max(0.25f, static_cast<float>(power));
}

template <std::uint32_t N>
void BandMask<N>::build(std::int32_t lowHz, std::int32_t highHz, std::int32_t skirt, std::uint32_t sampleRate) noexcept
{
    lowEdgeHz = lowHz;
    highEdgeHz = highHz;
    skirtHz = skirt;
    if (sampleRate == 0 || sampleRate == maskSampleRate)
        return;
    maskSampleRate = sampleRate;
    std::fill(std::begin(mask), std::end(mask), 1.0f);

    // R / N, exact in single precision (N is a power of two).
    const float binWidth = static_cast<float>(sampleRate) / static_cast<float>(N);
    const std::uint32_t lowBin = static_cast<std::uint32_t>(static_cast<float>(lowEdgeHz) / binWidth);
    const std::uint32_t highBin = static_cast<std::uint32_t>(std::ceil(static_cast<float>(highEdgeHz) / binWidth));
    lowSkirtEnd = roundUp8(2 * lowBin);
    highSkirtStart = roundDown8(2 * highBin + 2);
    const float factor = skirtFactor(skirtHz, binWidth);

    // Upper skirt: bin highBin keeps 1, each bin above gets the factor once more; the first gain
    // below the floor is still written, every later bin gets 0.
    std::uint32_t stop = N;
    if (2 * highBin <= N) {
        float gain = 1.0f;
        for (std::uint32_t k = highBin; k <= N / 2; ++k) {
            mask[2 * k] = gain;
            mask[2 * k + 1] = gain;
            if (gain < skirtFloor) {
                stop = std::min(stop, 2 * k);
                gain = 0.0f;
            }
            gain *= factor;
        }
    }
    highSkirtEnd = roundUp8(stop);

    // Lower skirt, the same way downwards from lowBin.
    if (lowBin >= 2) {
        float gain = 1.0f;
        for (std::uint32_t k = lowBin + 1; k-- > 0;) {
            mask[2 * k] = gain;
            mask[2 * k + 1] = gain;
            if (gain < skirtFloor)
                gain = 0.0f;
            gain *= factor;
        }
    }
}

template <std::uint32_t N> void BandMask<N>::mergeMax(const BandMask& other) noexcept
{
    for (std::uint32_t i = 0; i < N + 2; ++i)
        mask[i] = std::max(mask[i], other.mask[i]);
    const auto u = [](std::int32_t x) { return static_cast<std::uint32_t>(x); };
    lowSkirtEnd = static_cast<std::int32_t>(std::min(u(lowSkirtEnd), u(other.lowSkirtEnd)));
    highSkirtStart
        = static_cast<std::int32_t>(std::max(std::min(u(highSkirtStart), u(other.highSkirtStart)), u(lowSkirtEnd)));
    highSkirtEnd = static_cast<std::int32_t>(std::max(u(highSkirtEnd), u(other.highSkirtEnd)));
}

template <std::uint32_t N> void BandMask<N>::apply(float* spectrum) const noexcept
{
    const auto u = [](std::int32_t x) { return static_cast<std::uint32_t>(x); };
    for (std::uint32_t i = 0; i <= u(lowSkirtEnd) && i <= N; ++i)
        spectrum[i] *= mask[i];
    if (u(highSkirtStart) <= u(highSkirtEnd)) {
        for (std::uint32_t i = u(highSkirtStart); i <= u(highSkirtEnd) && i <= N; ++i)
            spectrum[i] *= mask[i];
    }
    if (u(highSkirtEnd) <= N)
        std::fill(spectrum + highSkirtEnd, spectrum + N + 1, 0.0f);
}

template struct BandMask<1'024>;
template struct BandMask<4'096>;
template struct BandMask<8'192>;
template struct BandMask<32'768>;
