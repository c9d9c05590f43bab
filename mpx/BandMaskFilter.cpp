#include "mpx/BandMaskFilter.h"

#include "codec/KernelSet.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <iterator>
#include <numbers>

namespace {

using std::numbers::pi;

// Raised-cosine bump (1 + cos(pi t / 4)) / 2 at t = -3 .. +4 around a peak; the last tap, 0,
// pulls a value of the opposite sign four positions on to zero.
constexpr float spreadWeights[8] = {0.14644662f, 0.5f, 0.85355341f, 1.0f, 0.85355341f, 0.5f, 0.14644662f, 0.0f};

// The smallest audio-part size a remaining overshoot is measured against: one step of a 16-bit
// full scale, so that a division never runs away.
constexpr float minimumAudioPart = 1.5259022e-5f; // 1 / 65535

// Gain reduction released per sample where the ceiling is flat: a full reduction clears in 6,400
// samples (33 ms at 192 kHz).
constexpr float releasePerSample = 0.00015625f;

// Added to every bin power so that silent bins divide by something.
constexpr float powerFloor = 1e-9f;

using Lanes = float __attribute__((vector_size(16)));

[[gnu::always_inline]] inline Lanes load(const float* p) noexcept
{
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// |x| lane by lane: the sign bit cleared, as std::abs does.
[[gnu::always_inline]] inline Lanes absolute(Lanes x) noexcept
{
    using Bits = std::uint32_t __attribute__((vector_size(16)));
    return reinterpret_cast<Lanes>(reinterpret_cast<Bits>(x) & 0x7fff'ffffu);
}

// Whether any lane of a comparison's result is set: the two halves as whole words, so that the
// test takes no lane out on its own.
using LaneMask = std::int32_t __attribute__((vector_size(16)));
[[gnu::always_inline]] inline bool anyLane(LaneMask m) noexcept
{
    std::uint64_t half[2];
    std::memcpy(half, &m, sizeof half);
    return (half[0] | half[1]) != 0;
}

// x with its sign bits flipped where `flip` holds -0.0.
[[gnu::always_inline]] inline Lanes flipSign(Lanes x, Lanes flip) noexcept
{
    using Bits = std::uint32_t __attribute__((vector_size(16)));
    return reinterpret_cast<Lanes>(reinterpret_cast<Bits>(x) ^ reinterpret_cast<Bits>(flip));
}

// max(s, w) for a positive peak; for a negative one (flip -0.0) min(s, -w), as -max(-s, w).
[[gnu::always_inline]] inline Lanes raise(Lanes s, Lanes w, Lanes flip) noexcept
{
    const Lanes flipped = flipSign(s, flip);
    return flipSign(flipped < w ? w : flipped, flip);
}

// The bump of a peak at position p of a group of eight, over the sixteen cells from three before
// the group: weight k at cell p + k, -infinity elsewhere; row 8 (no peak) is -infinity throughout.
struct SpreadRows {
    Lanes rows[9][4];
    SpreadRows()
        : rows{}
    {
        for (std::uint32_t p = 0; p < 9; ++p)
            for (std::uint32_t c = 0; c < 16; ++c)
                rows[p][c / 4][c % 4] = p < 8 && c >= p && c < p + 8 ? spreadWeights[c - p] : -INFINITY;
    }
};

const SpreadRows spreadRowTable;
const Lanes (&spreadRows)[9][4] = spreadRowTable.rows;

} // namespace

template <std::uint32_t N>
BandMaskFilter<N>::BandMaskFilter(std::uint32_t sampleRate)
    : shortFft_(std::countr_zero(N))
    , longFft_(std::countr_zero(U))
{
    std::fill(std::begin(ceilingShape), std::end(ceilingShape), 1.0f);
    for (std::uint32_t j = 0; j < taperLength; ++j) {
        const float w = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * pi * (j + 0.5) / (2.0 * taperLength))));
        ceilingShape[j] *= w;
        ceilingShape[U - 1 - j] *= w;
    }
    std::fill(std::begin(releaseWeights), std::end(releaseWeights), 1.0f);
    for (std::uint32_t i = 0; i < N; ++i)
        releaseWeights[i] = 1.0f / (ceilingShape[4 * i + 2] * ceilingShape[4 * i + 2]);
    std::fill(std::begin(releaseSteps), std::end(releaseSteps), 0.0f);
    for (std::uint32_t i = 0; i < N; ++i)
        releaseSteps[i] = releasePerSample * releaseWeights[i];

    const std::uint32_t oversampledRate = 4 * sampleRate;
    monoBandMask.build(0, audioHighHz, skirtHz, oversampledRate);
    wideBandMask.build(0, audioHighHz, skirtHz, oversampledRate);
    if (oversampledRate != 0) {
        BandMask<U> stereoBand;
        stereoBand.build(stereoLowHz, stereoHighHz, skirtHz, oversampledRate);
        wideBandMask.mergeMax(stereoBand);
    }

    for (float* a : {spectrum, rawExcess, upComposite, upAudio})
        std::fill(a, a + U + 32, 0.0f);
    for (float* a : {gainReduction, audioPart, compositeSpectrum, audioSpectrum, correctionSpectrum})
        std::fill(a, a + N + 32, 0.0f);
    std::fill(std::begin(audioPower), std::end(audioPower), 0.0f);
}

template <std::uint32_t N>
inline float BandMaskFilter<N>::excessAt(std::uint32_t j, float value, float peakLimit) const noexcept
{
    const float ceiling = peakLimit * ceilingShape[j];
    return value - std::max(std::min(ceiling, value), -ceiling);
}

template <std::uint32_t N>
inline void BandMaskFilter<N>::interpolate(const float* shortSpectrum, float gain, float* out) noexcept
{
    // The short spectrum, zero-extended to the long transform: a band-limited interpolation by
    // four, `gain` / 4 times the frame the short spectrum came from (the long inverse divides by
    // U, four times the short length). Bin N/2 enters the long spectrum as an ordinary bin (so it
    // comes out doubled); the decimation takes it back as the short transform's top bin.
    const float scale = gain / static_cast<float>(U);
    for (std::uint32_t i = 0; i < N + 2; ++i)
        spectrum[i] = shortSpectrum[i] * scale;
    std::fill(spectrum + N + 2, spectrum + U + 2, 0.0f);
    longFft_.inverseUnscaledFrom(spectrum, out);
}

template <std::uint32_t N> void BandMaskFilter<N>::spreadPeaks(const float* excess, float* spread) noexcept
{
    spreadPeaksWith(excess, spread);
}

template <std::uint32_t N> inline void BandMaskFilter<N>::spreadPeaksWith(const float* excess, float* spread) noexcept
{
    // Most positions hold no overshoot: groups of eight without one are passed over at once (a
    // dense pass over all positions per tap was measured slower).
    //
    // A group with overshoot works on the sixteen cells its peaks reach, held in four vectors. A
    // negative peak lowers a cell as a positive one of its size raises the cell's negative, which
    // is exact (min(s, w v) = -max(-s, w |v|), ties and NaNs included), so every peak is one
    // sign flip, product and max per vector. The lanes a peak does not reach see a weight of
    // -infinity, and a position without overshoot a row of them: max(s, -inf) and max(s, NaN)
    // leave s as it is, as does the bump's last tap when a product comes out NaN.
    std::uint32_t i = 3;
    for (; i + 8 + 5 <= U; i += 8) { // the group's sixteen cells end before U
        const Lanes a = load(excess + i);
        const Lanes b = load(excess + i + 4);
        const auto nonzero = (a != 0.0f) | (b != 0.0f);
        if (!anyLane(nonzero))
            continue;
        float* cells = spread + i - 3;
        Lanes s0 = load(cells);
        Lanes s1 = load(cells + 4);
        Lanes s2 = load(cells + 8);
        Lanes s3 = load(cells + 12);
#pragma GCC unroll 8
        for (std::uint32_t p = 0; p < 8; ++p) {
            const float v = excess[i + p];
            const Lanes* row = spreadRows[v != 0.0f ? p : 8];
            const float magnitude = std::abs(v);
            const Lanes flip = v < 0.0f ? Lanes{-0.0f, -0.0f, -0.0f, -0.0f} : Lanes{};
            s0 = raise(s0, row[0] * magnitude, flip);
            s1 = raise(s1, row[1] * magnitude, flip);
            s2 = raise(s2, row[2] * magnitude, flip);
            s3 = raise(s3, row[3] * magnitude, flip);
        }
        std::memcpy(cells, &s0, sizeof(Lanes));
        std::memcpy(cells + 4, &s1, sizeof(Lanes));
        std::memcpy(cells + 8, &s2, sizeof(Lanes));
        std::memcpy(cells + 12, &s3, sizeof(Lanes));
    }
    // The last positions one by one, the bump cut at the frame's end.
    for (; i + 4 <= U; ++i) {
        const float v = excess[i];
        const std::uint32_t taps = std::min<std::uint32_t>(8, U - (i - 3));
        if (v > 0.0f) {
            for (std::uint32_t k = 0; k < taps; ++k)
                spread[i - 3 + k] = std::max(spread[i - 3 + k], spreadWeights[k] * v);
        } else if (v < 0.0f) {
            for (std::uint32_t k = 0; k < taps; ++k)
                spread[i - 3 + k] = std::min(spread[i - 3 + k], spreadWeights[k] * v);
        }
    }
}

template <std::uint32_t N> void BandMaskFilter<N>::holdAndRelease(float* reduction, const float* steps) noexcept
{
    holdAndReleaseWith(reduction, steps);
}

template <std::uint32_t N>
inline void BandMaskFilter<N>::holdAndReleaseWith(float* reduction, const float* steps) noexcept
{
    // Each pass is a chain through the whole frame, one max and one subtraction per sample, each
    // waiting for the last. The frame is taken as eight stretches side by side instead, each but
    // the first starting without a carry; then, stretch by stretch, the carry that the one before
    // really hands on is run in until it meets a sample it does not raise, from where the stretch
    // already holds the chain's values. Starting lower only ever gives lower values (max and a
    // rounded subtraction keep their order), so a sample raised by the true carry is the true
    // carry, and one it does not raise is already right: the results are the chain's, bit for bit.
    constexpr std::uint32_t stretches = 8;
    constexpr std::uint32_t span = N / stretches;
    float carry[stretches];
    carry[0] = 0.0f;
    for (std::uint32_t k = 1; k < stretches; ++k)
        carry[k] = -INFINITY;
    for (std::uint32_t i = 0; i < span; ++i) {
        for (std::uint32_t k = 0; k < stretches; ++k) {
            float& g = reduction[k * span + i];
            g = std::max(g, carry[k]);
            carry[k] = g - steps[k * span + i];
        }
    }
    for (std::uint32_t k = 1; k < stretches; ++k) {
        float c = carry[k - 1];
        std::uint32_t i = k * span;
        for (; i < (k + 1) * span && reduction[i] < c; ++i) {
            reduction[i] = c;
            c = c - steps[i];
        }
        if (i == (k + 1) * span)
            carry[k] = c;
    }

    // Backwards, the last stretch first.
    carry[stretches - 1] = 0.0f;
    for (std::uint32_t k = 0; k + 1 < stretches; ++k)
        carry[k] = -INFINITY;
    for (std::uint32_t i = span; i-- > 0;) {
        for (std::uint32_t k = 0; k < stretches; ++k) {
            float& g = reduction[k * span + i];
            g = std::max(g, carry[k]);
            carry[k] = g - steps[k * span + i];
        }
    }
    for (std::uint32_t k = stretches - 1; k-- > 0;) {
        float c = carry[k + 1];
        std::uint32_t i = (k + 1) * span;
        for (; i > k * span && reduction[i - 1] < c; --i) {
            reduction[i - 1] = c;
            c = c - steps[i - 1];
        }
        if (i == k * span)
            carry[k] = c;
    }
}

template <std::uint32_t N>
void BandMaskFilter<N>::limitPeaks(float* composite, const float* pilotRds, float peakLimit, float compositeGain,
    bool spectralPasses, bool monoBandOnly) noexcept
{
    if (activeKernelSet() != KernelSet::baseline)
        limitPeaksWide(composite, pilotRds, peakLimit, compositeGain, spectralPasses, monoBandOnly);
    else
        limitPeaksBaseline(composite, pilotRds, peakLimit, compositeGain, spectralPasses, monoBandOnly);
}

template <std::uint32_t N>
void BandMaskFilter<N>::limitPeaksBaseline(float* composite, const float* pilotRds, float peakLimit,
    float compositeGain, bool spectralPasses, bool monoBandOnly) noexcept
{
    limitPeaksWith(composite, pilotRds, peakLimit, compositeGain, spectralPasses, monoBandOnly);
}

// Built for x86-64-v3 where the processor family has it (the attribute is on the declaration).
template <std::uint32_t N>
void BandMaskFilter<N>::limitPeaksWide(float* composite, const float* pilotRds, float peakLimit, float compositeGain,
    bool spectralPasses, bool monoBandOnly) noexcept
{
    limitPeaksWith(composite, pilotRds, peakLimit, compositeGain, spectralPasses, monoBandOnly);
}

template <std::uint32_t N>
inline void BandMaskFilter<N>::limitPeaksWith(float* composite, const float* pilotRds, float peakLimit,
    float compositeGain, bool spectralPasses, bool monoBandOnly) noexcept
{
    const float t = peakLimit;
    const float scale = 4.0f * compositeGain;
    // The long inverses' 1/U, a power of two: multiplied into a spectrum it rounds exactly as it
    // would on the transform's output.
    constexpr float inverseU = 1.0f / static_cast<float>(U);
    for (std::uint32_t i = 0; i < N; ++i) {
        audioPart[i] = composite[i] - pilotRds[i];
        compositeSpectrum[i] = scale * composite[i];
    }
    shortFft_.forwardInPlace(compositeSpectrum);
    shortFft_.forward(audioPart, audioSpectrum);
    interpolate(compositeSpectrum, 1.0f, upComposite);
    // The audio part at four times the rate is the composite's minus the pilot and RDS: every
    // correction below is subtracted from both, so it needs none of them.
    interpolate(audioSpectrum, scale, upAudio);
    std::fill(correctionSpectrum, correctionSpectrum + N + 2, 0.0f);

    if (spectralPasses) {
        for (std::uint32_t k = 0; k < K; ++k)
            audioPower[k] = audioSpectrum[2 * k] * audioSpectrum[2 * k] + powerFloor
                + audioSpectrum[2 * k + 1] * audioSpectrum[2 * k + 1];

        for (std::uint32_t pass = 0; pass < 3; ++pass) {
            for (std::uint32_t j = 0; j < U; ++j)
                rawExcess[j] = excessAt(j, upComposite[j], t);
            longFft_.forward(rawExcess, spectrum);
            // Each bin of the overshoot keeps its phase; its magnitude is held to sqrt(pass + 1)
            // times the audio part's in the same bin, so the correction only goes where there is
            // audio to hide it.
            const float allowance = static_cast<float>(pass + 1);
            const float f = std::exp2(0.5f * static_cast<float>(pass)); // 1, sqrt 2, 2
            for (std::uint32_t k = 0; k < K; ++k) {
                const float re = spectrum[2 * k];
                const float im = spectrum[2 * k + 1];
                const float p = re * re + powerFloor + im * im;
                const float q = std::min(p, allowance * audioPower[k]) / p;
                const float h = q < FLT_MIN ? 0.0f : std::sqrt(q);
                const float cre = re * h;
                const float cim = im * h;
                correctionSpectrum[2 * k] += f * cre;
                correctionSpectrum[2 * k + 1] += f * cim;
                spectrum[2 * k] = cre * inverseU;
                spectrum[2 * k + 1] = cim * inverseU;
            }
            // From half the frame rate up (bin K included) the correction is cleared.
            std::fill(spectrum + N, spectrum + U + 2, 0.0f);
            longFft_.inverseUnscaledFrom(spectrum, rawExcess);
            for (std::uint32_t j = 0; j < U; ++j)
                upComposite[j] -= f * rawExcess[j];
        }
    }

    for (std::uint32_t j = 0; j < U; ++j) {
        const float e = excessAt(j, upComposite[j], t);
        rawExcess[j] = e;
        spectrum[j] = e;
    }
    spreadPeaksWith(rawExcess, spectrum);

    // Out of place both ways: an in-place transform of this size copies its data through a buffer.
    float* bins = rawExcess;
    longFft_.forward(spectrum, bins);
    const BandMask<U>& mask = monoBandOnly ? monoBandMask : wideBandMask;
    mask.apply(bins);
    // What the decimation needs of the final correction: its bins up to N/2 (the mask clears
    // everything above well below them).
    const auto end = std::min(static_cast<std::uint32_t>(mask.highSkirtEnd), N + 2);
    for (std::uint32_t i = 0; i < end; ++i) {
        correctionSpectrum[i] += bins[i];
        bins[i] *= inverseU;
    }
    longFft_.inverseUnscaledFrom(bins, spectrum);

    // The four oversampled positions of an output sample as the lanes of a vector; the largest
    // of their reductions is the same in any order.
    const Lanes floorLanes = Lanes{} + minimumAudioPart;
    const Lanes zero = {};
    for (std::uint32_t i = 0; i < N; ++i) {
        const std::uint32_t j = 4 * i;
        const Lanes e = load(spectrum + j);
        const Lanes u = load(upComposite + j) - e;
        const Lanes a = absolute(load(upAudio + j) - e);
        // Each selection as std::max makes it: (a < b) ? b : a.
        const Lanes d = a < floorLanes ? floorLanes : a;
        const Lanes over = absolute(u) - t * load(ceilingShape + j);
        const Lanes o = over < zero ? zero : over;
        // Without overshoot the reduction is 0 whatever the audio part (the quotient is 1, or
        // not a number where the audio part is not finite, which the largest-of passes over).
        const auto overshoot = o > zero;
        if (!anyLane(overshoot)) {
            gainReduction[i] = 0.0f;
            continue;
        }
        const Lanes q = (d - o) / d;
        const Lanes r = 1.0f - (q < zero ? zero : q);
        gainReduction[i] = std::max(std::max(std::max(std::max(0.0f, r[0]), r[1]), r[2]), r[3]);
    }

    // Back to the frame's rate: the corrected composite is the interpolated one less the
    // corrections, so its short spectrum is the composite's less theirs. Four times the corrected
    // frame on the scale of the gain, times N (the inverse's division, a power of two, goes into
    // the last step).
    for (std::uint32_t i = 0; i < N + 2; ++i)
        compositeSpectrum[i] -= correctionSpectrum[i];
    shortFft_.inverseUnscaledFrom(compositeSpectrum, composite);

    holdAndReleaseWith(gainReduction, releaseSteps);
    gainReduction[0] = gainReduction[1];
    gainReduction[N - 1] = gainReduction[N - 2];

    constexpr float back = 0.25f / static_cast<float>(N);
    for (std::uint32_t i = 0; i < N; ++i)
        composite[i] = pilotRds[i] + (1.0f - gainReduction[i]) * (back * composite[i] - pilotRds[i]);
}

template class BandMaskFilter<1'024>;
template class BandMaskFilter<8'192>;
