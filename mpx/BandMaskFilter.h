#pragma once

#include "dsp/BandMask.h"
#include "dsp/RealFft.h"

#include <cstdint>

// The composite peak limiter of a modulator frame of N samples. It keeps the frame's peaks under
// a ceiling, between the samples as well (it works on a copy interpolated to four times the rate,
// U = 4N positions), and changes only the audio part: the pilot and the RDS subcarrier, handed in
// as the protected part, pass untouched apart from the overall gain.
//
// Stages, all on the oversampled copy:
// 1. optionally three passes that subtract the overshoot with its spectrum limited, bin by bin,
//    to a multiple of the spectrum of the frame's own audio part;
// 2. a final correction: the remaining overshoot, widened around each peak by a raised-cosine bump
//    and band-limited to the audio bands of the multiplex (never around 19 or 57 kHz);
// 3. a per-sample pull of the audio part toward the protected part for whatever still exceeds,
//    held and released at 1/6,400 per sample.
//
// The ceiling follows the frame's overlap taper (sin^2 over the 512 samples at each end), as the
// modulator's windowed frame does. Nothing carries from one frame to the next.
template <std::uint32_t N> class BandMaskFilter {
public:
    static_assert(N == 1'024 || N == 8'192);
    static constexpr std::uint32_t U = 4 * N; // oversampled frame
    static constexpr std::uint32_t K = N / 2; // bins below half the frame rate

    static constexpr std::int32_t skirtHz = 150;
    static constexpr std::int32_t audioHighHz = 16'500;
    static constexpr std::int32_t stereoLowHz = 21'500; // 38 kHz - 16.5 kHz
    static constexpr std::int32_t stereoHighHz = 54'500; // 38 kHz + 16.5 kHz
    static constexpr std::uint32_t taperLength = 2'048; // oversampled positions: 512 samples

    // Builds the ceiling shape, the release weights and both masks for `sampleRate` (the frame's
    // rate; the masks are built at four times it) and plans the transforms.
    explicit BandMaskFilter(std::uint32_t sampleRate);
    BandMaskFilter(const BandMaskFilter&) = delete;
    BandMaskFilter& operator=(const BandMaskFilter&) = delete;

    // `composite`: the frame (N samples), replaced by the limited frame. `pilotRds`: its pilot and
    // RDS part, read only. `peakLimit`: the ceiling, on the composite's scale after
    // `compositeGain`, which scales the whole frame first. `spectralPasses` runs stage 1;
    // `monoBandOnly` confines the final correction to 0-16.5 kHz.
    void limitPeaks(float* composite, const float* pilotRds, float peakLimit, float compositeGain, bool spectralPasses,
        bool monoBandOnly) noexcept;

    alignas(64) float ceilingShape[U + 32];
    alignas(64) float releaseWeights[N + 32]; // 1 / ceilingShape[4i + 2]^2
    BandMask<U> wideBandMask; // 0-16.5 kHz and 21.5-54.5 kHz
    BandMask<U> monoBandMask; // 0-16.5 kHz

    // The last frame's per-sample pull toward the protected part, 0 to 1 (for inspection).
    const float* lastGainReduction() const noexcept { return gainReduction; }

    // Stage 2's widening: each overshoot of `excess` (U values) spread by the raised-cosine bump
    // into `spread` (U values, a copy of `excess` on entry). Positions 3 to U - 4 are visited in
    // order, a positive overshoot raising the cells from three before it to four after it to its
    // bump, a negative one lowering them; the bump is cut at the frame's end.
    static void spreadPeaks(const float* excess, float* spread) noexcept;

    // Stage 3's hold and release of the per-sample reductions (N values, at least 0), forwards
    // and then backwards: reduction[i] = max(reduction[i], carry), then carry = reduction[i] -
    // steps[i], the carry starting at 0 on each pass.
    static void holdAndRelease(float* reduction, const float* steps) noexcept;

private:
    // limitPeaks as the baseline build and as the x86-64-v3 one: the same body, the same results
    // bit for bit (no lane changes order, nothing is contracted into fused multiply-adds).
    void limitPeaksBaseline(float* composite, const float* pilotRds, float peakLimit, float compositeGain,
        bool spectralPasses, bool monoBandOnly) noexcept;
    // clang-format off
#if defined(__x86_64__)
    [[gnu::target("arch=x86-64-v3")]]
#endif
    void limitPeaksWide(float* composite, const float* pilotRds, float peakLimit, float compositeGain,
        bool spectralPasses, bool monoBandOnly) noexcept;
    // clang-format on
    // The body and its helpers are inlined into both builds.
    [[gnu::always_inline]] void limitPeaksWith(float* composite, const float* pilotRds, float peakLimit,
        float compositeGain, bool spectralPasses, bool monoBandOnly) noexcept;
    [[gnu::always_inline]] void interpolate(const float* shortSpectrum, float gain, float* out) noexcept;
    [[gnu::always_inline]] float excessAt(std::uint32_t j, float value, float peakLimit) const noexcept;
    [[gnu::always_inline]] static void spreadPeaksWith(const float* excess, float* spread) noexcept;
    [[gnu::always_inline]] static void holdAndReleaseWith(float* reduction, const float* steps) noexcept;

    RealFft shortFft_; // N points
    RealFft longFft_; // U points

    alignas(64) float spectrum[U + 32];
    alignas(64) float gainReduction[N + 32];
    alignas(64) float releaseSteps[N + 32]; // releasePerSample * releaseWeights
    alignas(64) float rawExcess[U + 32];
    alignas(64) float upComposite[U + 32];
    alignas(64) float upAudio[U + 32]; // the audio part, oversampled
    alignas(64) float audioPart[N + 32];
    alignas(64) float audioPower[K + 32];
    // Short spectra: of the scaled composite, of the audio part, and the sum of the corrections
    // subtracted from the oversampled composite (its bins 0 to N/2, on the long forward's scale).
    alignas(64) float compositeSpectrum[N + 32];
    alignas(64) float audioSpectrum[N + 32];
    alignas(64) float correctionSpectrum[N + 32];
};

extern template class BandMaskFilter<1'024>;
extern template class BandMaskFilter<8'192>;
