#pragma once

#include <cstdint>

// A band-pass gain curve over the packed half spectrum of an N-point real frame (bins 0 to N/2
// as N + 2 floats, both floats of a bin carrying its gain): 1.0 in the pass band, skirts that fall
// geometrically per bin beyond the band edges, and nothing past the first gain below 2^-19.
//
// The three float indices (all multiples of 8, so that vector loops cover whole vectors) say
// where the mask differs from 1: floats 0 to lowSkirtEnd, and highSkirtStart to highSkirtEnd;
// from highSkirtEnd on the spectrum is cleared. apply() touches only those ranges.
template <std::uint32_t N> struct BandMask {
    static_assert(N >= 16 && (N & (N - 1)) == 0);

    std::int32_t lowEdgeHz = 0;
    std::int32_t highEdgeHz = 0;
    std::int32_t skirtHz = 0; // width that sets how fast the skirts fall
    std::uint32_t maskSampleRate = 0; // Hz the gains were built for; 0 = never built
    alignas(64) float mask[N + 32] = {};
    std::int32_t lowSkirtEnd = 0;
    std::int32_t highSkirtStart = 0;
    std::int32_t highSkirtEnd = 0;

    // Sets the band and builds the gains for frames at `sampleRate` Hz (a rate of 0 leaves the mask
    // unbuilt). Building again for the same rate changes nothing.
    void build(std::int32_t lowHz, std::int32_t highHz, std::int32_t skirt, std::uint32_t sampleRate) noexcept;

    // Takes the larger gain of the two masks float by float, and the union of their ranges.
    void mergeMax(const BandMask& other) noexcept;

    // Multiplies a packed spectrum of N + 2 floats by the mask and clears it from highSkirtEnd to
    // float N (the imaginary part of bin N/2 is left as it is: zero from a forward transform).
    void apply(float* spectrum) const noexcept;

    // The skirt factor per bin for this mask's rate: max(0.25, v^2.5), v = 1 - binWidth/skirt.
    static float skirtFactor(std::int32_t skirt, float binWidth) noexcept;
};

extern template struct BandMask<1'024>;
extern template struct BandMask<4'096>;
extern template struct BandMask<8'192>;
extern template struct BandMask<32'768>;
