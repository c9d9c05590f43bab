#pragma once

#include "dsp/BandMask.h"
#include "dsp/RealFft.h"

#include <cstdint>

// The band stage of the modulators: limits one windowed frame of N samples of an audio plane to
// the audio band in the frequency domain (unity to 16,500 Hz, a 500 Hz skirt above, nothing from
// the end of the skirt up), in place. It applies no window and keeps nothing between calls; the
// modulator windows and overlap-adds.
//
// The extra-resolution form (a tolerance frame given) first rebuilds the plane's content below an
// eighth of the sample rate at a quarter of the rate (M = N/4 samples, four times the amplitude):
// tapered from 17/48 to 3/8 of the quarter rate, then refined in five passes that alternate the
// per-bin magnitude limiter with a clamp of the time signal into a band of tolerance around the
// decoded samples. The refined spectrum replaces the frame's lower bins before the band mask.
template <std::uint32_t N> class AudioBandFilter {
public:
    static_assert(N == 1'024 || N == 8'192);
    static constexpr std::uint32_t M = N / 4; // quarter-rate frame length

    static constexpr std::int32_t lowEdgeHz = 0;
    static constexpr std::int32_t highEdgeHz = 16'500;
    static constexpr std::int32_t skirtHz = 500;

    // Builds the audio band mask for frames at `sampleRate` Hz and plans the transforms.
    explicit AudioBandFilter(std::uint32_t sampleRate);
    AudioBandFilter(const AudioBandFilter&) = delete;
    AudioBandFilter& operator=(const AudioBandFilter&) = delete;

    // `frame`: N samples, replaced by the filtered frame. `toleranceFrame`: null for the mask-only
    // form; otherwise N samples whose first M are replaced by the non-negative quarter-rate
    // tolerance (the rest is left alone). The three scales are read only by the extra-resolution
    // form: thresholdScale scales the limiter's threshold, toleranceScale the clamp band (times
    // 0.4), floorSlopeOffset is the limiter's floor slope minus 1. Arrays 16-byte aligned.
    // `maskPasses` (1 or 2; 0 counts as 1) applies the band mask that many times: the same as filtering the
    // filtered frame again with the mask-only form, without the transforms back and forth. `gain`
    // scales the filtered frame.
    void filterBands(float* frame, float* toleranceFrame, float thresholdScale, float toleranceScale,
        float floorSlopeOffset, std::uint32_t maskPasses = 1, float gain = 1.0f) noexcept;

    // Bin limits of the extra-resolution form (quarter-rate bins, each k * rate / N Hz).
    struct ResolutionBins {
        std::int32_t taperStart; // kA: first tapered bin
        std::int32_t cut; // kB: first cleared bin
        std::int32_t lowBandStart, lowBandEnd; // kC, kD: the band the balance is measured against
        std::int32_t highBandStart, highBandEnd; // kE, kF: the rising-weighted upper band
    };
    static constexpr ResolutionBins resolutionBins() noexcept;

    const std::int32_t fftOrder; // log2 N
    BandMask<N> audioBandMask;

private:
    RealFft fullFft_; // N points
    RealFft quarterFft_; // M points

    alignas(64) float fullSpectrum[N + 32];
    alignas(64) float limitedSpectrum[M + 16];
    alignas(64) float bandSpectrum[M + 16]; // after the first limiter pass: its per-bin floors
    alignas(64) float clampedFrame[M + 32];
    alignas(64) float toleranceSpectrum[N + 32];
};

namespace AudioBandFilterDetail {
// round(x) as the stage takes it: the integer part of x + 0.5, x formed in single precision.
constexpr std::int32_t roundBin(float fraction, std::uint32_t m) noexcept
{
    return static_cast<std::int32_t>(fraction * static_cast<float>(m) + 0.5f);
}
} // namespace AudioBandFilterDetail

template <std::uint32_t N>
constexpr typename AudioBandFilter<N>::ResolutionBins AudioBandFilter<N>::resolutionBins() noexcept
{
    using AudioBandFilterDetail::roundBin;
    // 17/48 and 3/8 of the quarter rate are 17 and 18 kHz at 192 kHz; the balance compares about
    // 6 to 16 kHz against 0.4 to 4 kHz.
    return {roundBin(0.35416666f, M), roundBin(0.375f, M), roundBin(0.008333334f, M), roundBin(0.083333336f, M),
        roundBin(0.125f, M), roundBin(0.33333334f, M)};
}

extern template class AudioBandFilter<1'024>;
extern template class AudioBandFilter<8'192>;
