#include "mpx/BandMaskFilter.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <iterator>

namespace {

constexpr double pi = 3.141592653589793;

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

Lanes load(const float* p) noexcept
{
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void store(float* p, Lanes v) noexcept
{
    std::memcpy(p, &v, sizeof v);
}

// |x| lane by lane: the sign bit cleared, as std::abs does.
Lanes absolute(Lanes x) noexcept
{
    using Bits = std::uint32_t __attribute__((vector_size(16)));
    return reinterpret_cast<Lanes>(reinterpret_cast<Bits>(x) & 0x7fff'ffffu);
}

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

    const std::uint32_t oversampledRate = 4 * sampleRate;
    monoBandMask.build(0, audioHighHz, skirtHz, oversampledRate);
    wideBandMask.build(0, audioHighHz, skirtHz, oversampledRate);
    if (oversampledRate != 0) {
        BandMask<U> stereoBand;
        stereoBand.build(stereoLowHz, stereoHighHz, skirtHz, oversampledRate);
        wideBandMask.mergeMax(stereoBand);
    }

    for (float* a : {excess, spectrum, rawExcess, upComposite, upPilotRds, transform})
        std::fill(a, a + U + 32, 0.0f);
    std::fill(std::begin(gainReduction), std::end(gainReduction), 0.0f);
    std::fill(std::begin(audioPart), std::end(audioPart), 0.0f);
    std::fill(std::begin(audioPower), std::end(audioPower), 0.0f);
}

template <std::uint32_t N>
float BandMaskFilter<N>::excessAt(std::uint32_t j, float value, float peakLimit) const noexcept
{
    const float ceiling = peakLimit * ceilingShape[j];
    return value - std::max(std::min(ceiling, value), -ceiling);
}

template <std::uint32_t N> void BandMaskFilter<N>::interpolate(float* buffer) noexcept
{
    // The short spectrum, zero-extended to the long transform: a band-limited interpolation by
    // four. The factor 4 the caller applied undoes the long inverse's 1/U. Bin N/2 enters the
    // long spectrum as an ordinary bin (so it comes out doubled); the decimation halves it again.
    shortFft_.forward(buffer, transform);
    longFft_.inverse(transform, buffer);
}

template <std::uint32_t N>
void BandMaskFilter<N>::limitPeaks(float* composite, const float* pilotRds, float peakLimit, float compositeGain,
    bool spectralPasses, bool monoBandOnly) noexcept
{
    const float t = peakLimit;
    const float scale = 4.0f * compositeGain;
    for (std::uint32_t i = 0; i < N; ++i) {
        audioPart[i] = composite[i] - pilotRds[i];
        upComposite[i] = scale * composite[i];
        upPilotRds[i] = scale * pilotRds[i];
    }
    std::fill(transform + N, transform + U + 2, 0.0f);
    interpolate(upComposite);
    interpolate(upPilotRds);

    if (spectralPasses) {
        shortFft_.forward(audioPart, transform);
        for (std::uint32_t k = 0; k < K; ++k)
            audioPower[k]
                = transform[2 * k] * transform[2 * k] + powerFloor + transform[2 * k + 1] * transform[2 * k + 1];

        for (std::uint32_t pass = 0; pass < 3; ++pass) {
            for (std::uint32_t j = 0; j < U; ++j)
                excess[j] = excessAt(j, upComposite[j], t);
            longFft_.forward(excess, spectrum);
            // Each bin of the overshoot keeps its phase; its magnitude is held to sqrt(pass + 1)
            // times the audio part's in the same bin, so the correction only goes where there is
            // audio to hide it.
            const float allowance = static_cast<float>(pass + 1);
            for (std::uint32_t k = 0; k < K; ++k) {
                const float re = spectrum[2 * k];
                const float im = spectrum[2 * k + 1];
                const float p = re * re + powerFloor + im * im;
                const float q = std::min(p, allowance * audioPower[k]) / p;
                const float h = q < FLT_MIN ? 0.0f : std::sqrt(q);
                spectrum[2 * k] = re * h;
                spectrum[2 * k + 1] = im * h;
            }
            // From half the frame rate up (bin K included) the correction is cleared.
            std::fill(spectrum + N, spectrum + U + 2, 0.0f);
            longFft_.inverse(spectrum, excess);
            const float f = std::exp2(0.5f * static_cast<float>(pass)); // 1, sqrt 2, 2
            for (std::uint32_t j = 0; j < U; ++j) {
                upComposite[j] -= f * excess[j];
                upPilotRds[j] -= f * excess[j];
            }
        }
    }

    for (std::uint32_t j = 0; j < U; ++j) {
        const float e = excessAt(j, upComposite[j], t);
        rawExcess[j] = e;
        excess[j] = e;
    }
    // Most positions hold no overshoot: the peaks are visited one by one (a dense pass over all
    // positions per tap was measured slower).
    for (std::uint32_t i = 3; i + 4 <= U; ++i) {
        const float v = rawExcess[i];
        const std::uint32_t taps = std::min<std::uint32_t>(8, U - (i - 3));
        if (v > 0.0f) {
            for (std::uint32_t k = 0; k < taps; ++k)
                excess[i - 3 + k] = std::max(excess[i - 3 + k], spreadWeights[k] * v);
        } else if (v < 0.0f) {
            for (std::uint32_t k = 0; k < taps; ++k)
                excess[i - 3 + k] = std::min(excess[i - 3 + k], spreadWeights[k] * v);
        }
    }

    longFft_.forward(excess, spectrum);
    (monoBandOnly ? monoBandMask : wideBandMask).apply(spectrum);
    longFft_.inverse(spectrum, excess);

    // The four oversampled positions of an output sample as the lanes of a vector; the largest
    // of their reductions is the same in any order.
    const Lanes floorLanes = Lanes{} + minimumAudioPart;
    const Lanes zero = {};
    for (std::uint32_t i = 0; i < N; ++i) {
        const std::uint32_t j = 4 * i;
        const Lanes u = load(upComposite + j) - load(excess + j);
        store(upComposite + j, u);
        const Lanes a = absolute(u - load(upPilotRds + j));
        // Each selection as std::max makes it: (a < b) ? b : a.
        const Lanes d = a < floorLanes ? floorLanes : a;
        const Lanes over = absolute(u) - t * load(ceilingShape + j);
        const Lanes o = over < zero ? zero : over;
        const Lanes q = (d - o) / d;
        const Lanes r = 1.0f - (q < zero ? zero : q);
        gainReduction[i] = std::max(std::max(std::max(std::max(0.0f, r[0]), r[1]), r[2]), r[3]);
    }

    // Back to the frame's rate: four times the corrected frame on the scale of the gain.
    longFft_.forward(upComposite, spectrum);
    shortFft_.inverse(spectrum, composite);

    float carry = 0.0f;
    for (std::uint32_t i = 0; i < N; ++i) {
        gainReduction[i] = std::max(gainReduction[i], carry);
        carry = gainReduction[i] - releasePerSample * releaseWeights[i];
    }
    carry = 0.0f;
    for (std::uint32_t i = N; i-- > 0;) {
        gainReduction[i] = std::max(gainReduction[i], carry);
        carry = gainReduction[i] - releasePerSample * releaseWeights[i];
    }
    gainReduction[0] = gainReduction[1];
    gainReduction[N - 1] = gainReduction[N - 2];

    for (std::uint32_t i = 0; i < N; ++i)
        composite[i] = pilotRds[i] + (1.0f - gainReduction[i]) * (0.25f * composite[i] - pilotRds[i]);
}

template class BandMaskFilter<1'024>;
template class BandMaskFilter<8'192>;
