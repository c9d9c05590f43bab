#include "mpx/AudioBandFilter.h"

#include "mpx/morebits1ch_filter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>

template <std::uint32_t N>
AudioBandFilter<N>::AudioBandFilter(std::uint32_t sampleRate)
    : fftOrder(std::countr_zero(N))
    , fullFft_(fftOrder)
    , quarterFft_(fftOrder - 2)
{
    audioBandMask.build(lowEdgeHz, highEdgeHz, skirtHz, sampleRate);
    std::fill(std::begin(fullSpectrum), std::end(fullSpectrum), 0.0f);
    std::fill(std::begin(limitedSpectrum), std::end(limitedSpectrum), 0.0f);
    std::fill(std::begin(bandSpectrum), std::end(bandSpectrum), 0.0f);
    std::fill(std::begin(clampedFrame), std::end(clampedFrame), 0.0f);
    std::fill(std::begin(toleranceSpectrum), std::end(toleranceSpectrum), 0.0f);
}

template <std::uint32_t N>
void AudioBandFilter<N>::filterBands(float* frame, float* toleranceFrame, float thresholdScale, float toleranceScale,
    float floorSlopeOffset, std::uint32_t maskPasses, float gain) noexcept
{
    fullFft_.forward(frame, fullSpectrum);

    if (toleranceFrame != nullptr) {
        constexpr ResolutionBins bins = resolutionBins();
        fullFft_.forward(toleranceFrame, toleranceSpectrum);

        // Bins 0 to N/8 read as the half spectrum of an M-point frame: the content below rate/8,
        // sampled at a quarter of the rate, at four times its amplitude (the inverse divides by M).
        // The band spectrum is that frame's spectrum: the bins themselves, the imaginary parts of
        // the end bins dropped as its inverse would drop them.
        quarterFft_.inverseUnscaledFrom(toleranceSpectrum, toleranceFrame);
        std::copy(fullSpectrum, fullSpectrum + M + 2, bandSpectrum);
        bandSpectrum[1] = 0.0f;
        bandSpectrum[M + 1] = 0.0f;

        // A straight taper over the transition, then nothing from the cut bin up.
        const std::int32_t span = bins.cut - bins.taperStart;
        for (std::int32_t j = 0; j < span; ++j) {
            const float gain = 1.0f - static_cast<float>(j + 1) / static_cast<float>(span + 1);
            bandSpectrum[2 * (bins.taperStart + j)] *= gain;
            bandSpectrum[2 * (bins.taperStart + j) + 1] *= gain;
        }
        if (2 * static_cast<std::uint32_t>(bins.cut) <= M)
            std::fill(bandSpectrum + 2 * bins.cut, bandSpectrum + M + 1, 0.0f);

        // y: the centre of the tolerance band.
        quarterFft_.inverse(bandSpectrum, frame);

        // The balance of the upper band (weight rising towards 16 kHz) against the lower band.
        const auto magnitude = [this](std::int32_t k) {
            return std::sqrt(
                bandSpectrum[2 * k] * bandSpectrum[2 * k] + bandSpectrum[2 * k + 1] * bandSpectrum[2 * k + 1]);
        };
        float lowSum = 1.0f;
        for (std::int32_t k = bins.lowBandStart; k < bins.lowBandEnd; ++k)
            lowSum += magnitude(k);
        float highSum = 1.0f;
        const std::int32_t highCount = bins.highBandEnd - bins.highBandStart;
        for (std::int32_t j = 0; j < highCount; ++j)
            highSum += static_cast<float>(j + 1) / static_cast<float>(highCount) * magnitude(bins.highBandStart + j);

        // The tolerance, rectified (and divided by M, which the inverse left out: a power of two,
        // so exactly as the inverse would have divided), and its RMS.
        constexpr float inverseM = 1.0f / static_cast<float>(M);
        float energy = 0.0f;
        for (std::uint32_t i = 0; i < M; ++i) {
            const float t = std::max(0.0f, toleranceFrame[i] * inverseM);
            toleranceFrame[i] = t;
            energy += t * t;
        }
        const float rms = std::sqrt(energy / static_cast<float>(M));

        // A strong upper band raises the threshold by up to a quarter.
        const float balance = std::min(1.0f, std::max(0.0f, 1.1f * highSum / lowSum - 1.0f) / 3.0f);
        const float threshold = 12.0f * thresholdScale * (1.0f + 0.25f * balance) * rms;
        const float slope = floorSlopeOffset + 1.0f;
        const float knee = (2.0f * threshold * slope - threshold) / slope;
        const float halfWidth = 0.4f * toleranceScale;

        float passThreshold = threshold;
        for (std::int32_t pass = 0; pass < 5; ++pass) {
            morebits1ch_filter(
                passThreshold, knee, slope, limitedSpectrum, static_cast<std::int32_t>(M), pass, bandSpectrum);
            passThreshold *= 0.5f;
            quarterFft_.inverseInPlaceUnscaled(limitedSpectrum);
            for (std::uint32_t i = 0; i < M; ++i) {
                const float centre = frame[i];
                const float band = halfWidth * toleranceFrame[i];
                const float limited = limitedSpectrum[i] * inverseM;
                clampedFrame[i] = std::max(centre - band, std::min(centre + band, limited));
            }
            if (pass < 4)
                quarterFft_.forward(clampedFrame, limitedSpectrum);
        }
        // The refined content replaces bins 0 to N/8; the bins above keep the frame's own spectrum
        // (the mask clears them: its skirt ends below N/8 at both output rates).
        quarterFft_.forward(clampedFrame, fullSpectrum);
    }

    // At least one pass: the scaling below relies on the mask having cleared the bins above it.
    for (std::uint32_t pass = 0; pass < std::max<std::uint32_t>(maskPasses, 1); ++pass)
        audioBandMask.apply(fullSpectrum);
    // The inverse's 1/N goes with the gain into the bins the mask leaves; the rest are zero.
    const float scale = gain / static_cast<float>(N);
    const auto end = std::min(static_cast<std::uint32_t>(audioBandMask.highSkirtEnd), N + 2);
    for (std::uint32_t i = 0; i < end; ++i)
        fullSpectrum[i] *= scale;
    fullFft_.inverseUnscaledFrom(fullSpectrum, frame);
}

template class AudioBandFilter<1'024>;
template class AudioBandFilter<8'192>;
