#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

// Adaptive difference expander run on each decoded block of the two main channels. A side chain
// (first-order high-pass and fourth-order band-pass, each with an envelope follower) decides per
// sample how far the step from the previous input is stretched, by up to 121/40. It is the
// inverse of the sender's matching smoother, so every operation is one IEEE rounding in the
// precision given: the output must match the sender's model bit for bit.
class DecoderPostFilter {
public:
    // Rewrites `count` samples in place. Never allocates; state carries across calls.
    void process(float* samples, std::uint32_t count) noexcept
    {
        beginBlock();
        for (std::uint32_t n = 0; n < count; ++n)
            samples[n] = filter(samples[n]);
    }

    // The block-start half of process: state that a corrupt block drove away is dropped here.
    void beginBlock() noexcept;

    // The per-sample half of process: the next output for input s. A decoder that rebuilds the
    // samples one by one calls it as each is made, so that the filter's dependency chain overlaps
    // the prediction's; beginBlock, then filter on every sample, equals process on the block.
    float filter(float s) noexcept
    {
        // Digital silence after a decay leaves the band-pass ringing among the subnormal numbers
        // for good, and every subnormal operation costs the processor a hundred cycles or more:
        // that state takes an exact integer model of the same operations instead.
        if (s == 0.0f && previousInput == 0.0f && quietState()) {
            quietStep(s);
            return 0.0f;
        }
        const float d = divisor();
        float y = (s - previousInput) / d + previousInput;
        // Two samples of opposite sign near the float limit overflow the step; the sample is
        // held at the limit rather than passed on as an infinity (finite inputs never give NaN).
        if (!(std::fabs(y) <= std::numeric_limits<float>::max()))
            y = y > 0.0f ? std::numeric_limits<float>::max() : y < 0.0f ? -std::numeric_limits<float>::max() : 0.0f;
        previousInput = s;

        const double j = static_cast<double>(y) / highPassGainDivisor;
        const double i = (highPassState[1] * highPassPole) + (j - highPassState[0]);
        highPassState[0] = j;
        highPassState[1] = i;
        highEnvelope = nextEnvelope(magnitudeAsFloat(i), highEnvelope);

        const std::uint32_t r = ringPosition;
        const double q = static_cast<double>(y) / bandGainDivisor;
        double p = bandInputs[r] - bandInputs[(r + 2) & 3] * 2.0;
        p = p + bandOutputs[r] * bandA4;
        p = p + bandOutputs[(r + 1) & 3] * bandA3;
        p = p + bandOutputs[(r + 2) & 3] * bandA2;
        p = p + bandOutputs[(r + 3) & 3] * bandA1;
        p = p + q;
        bandInputs[r] = q;
        bandOutputs[r] = p;
        bandEnvelope = nextEnvelope(magnitudeAsFloat(p), bandEnvelope);
        ringPosition = (r + 1) & 3;
        return y;
    }

    // What the next sample's step from previousInput is divided by (1 down to 40/121), from the
    // side chain's present state; a sender smooths its input by it before coding.
    float divisor() const noexcept
    {
        // A subnormal high envelope keeps k far below 1 whatever the band envelope (f is at most
        // 1,000), and the product would cost a subnormal operation.
        if (subnormalOrZero(highEnvelope))
            return 1.0f;
        const float f = 1.0f / (bandEnvelope > envelopeFloor ? bandEnvelope : envelopeFloor);
        const float k = (f * envelopeRatioWeight) * highEnvelope;
        float d = 1.0f;
        if (!(k < 1.0f)) {
            const float m = ((18.0f + k) + k) / (k * 11.0f + 9.0f);
            d = m + (1.0f - m) * m;
        }
        return d;
    }

    void reset() noexcept { *this = DecoderPostFilter{}; }

    // True when every state value is zero or subnormal, the double ones below 2^-1026: with a
    // silent input and a silent previous input the step then stays among the subnormal numbers,
    // where quietStep computes it exactly without them.
    bool quietState() const noexcept
    {
        constexpr std::uint64_t magnitude = 0x7fff'ffff'ffff'ffffull;
        std::uint64_t wide = (std::bit_cast<std::uint64_t>(highPassState[0]) & magnitude)
            | (std::bit_cast<std::uint64_t>(highPassState[1]) & magnitude);
        for (int k = 0; k < 4; ++k)
            wide |= (std::bit_cast<std::uint64_t>(bandInputs[k]) & magnitude)
                | (std::bit_cast<std::uint64_t>(bandOutputs[k]) & magnitude);
        const std::uint32_t narrow
            = (std::bit_cast<std::uint32_t>(highEnvelope) | std::bit_cast<std::uint32_t>(bandEnvelope)) & 0x7f80'0000u;
        return wide < (1ull << 48) && narrow == 0;
    }

    // filter(s) for a silent s (+0 or -0) in a quiet state, bit for bit (the output is +0).
    void quietStep(float s) noexcept;

    // The decay of a subnormal envelope with no input, e * 0.99 + 0, through the integer model.
    static float decayedSubnormal(float e) noexcept;

    float previousInput = 0.0f;
    float highEnvelope = 0.0f;
    float bandEnvelope = 0.0f;
    double highPassState[2] = {0.0, 0.0}; // last scaled input J and output I
    double bandInputs[4] = {0.0, 0.0, 0.0, 0.0};
    double bandOutputs[4] = {0.0, 0.0, 0.0, 0.0};
    std::uint32_t ringPosition = 0; // slot of the oldest band-pass entry

private:
    static bool subnormalOrZero(float v) noexcept { return (std::bit_cast<std::uint32_t>(v) & 0x7f80'0000u) == 0; }

    // True when an envelope is subnormal (zero is not): after a decay into silence they stay
    // there, since e * 0.99 rounds back to e for the smallest few dozen.
    bool subnormalEnvelope() const noexcept
    {
        constexpr std::uint32_t magnitude = 0x7fff'ffffu;
        constexpr std::uint32_t subnormals = 0x7f'ffffu;
        return (std::bit_cast<std::uint32_t>(highEnvelope) & magnitude) - 1u < subnormals
            || (std::bit_cast<std::uint32_t>(bandEnvelope) & magnitude) - 1u < subnormals;
    }

    // |float(v)|: a value at or below half the smallest subnormal float is +0 without the
    // conversion, which would take the processor's slow path for its tiny result; the filter's
    // states spend long decays down there.
    static float magnitudeAsFloat(double v) noexcept
    {
        const double m = std::fabs(v);
        return m <= 0x1p-150 ? 0.0f : static_cast<float>(m);
    }

    // An envelope's next value from the magnitude of its input: min(m * weight + e * 0.99, 1).
    static float nextEnvelope(float magnitude, float e) noexcept
    {
        const float in = magnitude * envelopeInputWeight;
        if (in == 0.0f && subnormalOrZero(e))
            return decayedSubnormal(e);
        const float sum = in + e * envelopeMemory;
        return sum < 1.0f ? sum : 1.0f;
    }

    // 1 - 0.99 and 1 / 0.55, both as rounded in single precision by the sender.
    static constexpr float envelopeInputWeight = std::bit_cast<float>(0x3C23D700u);
    static constexpr float envelopeRatioWeight = std::bit_cast<float>(0x3FE8BA2Eu);
    static constexpr float envelopeMemory = 0.99f;
    static constexpr float envelopeFloor = 0.001f;

    static constexpr double highPassGainDivisor = 1.644764842;
    static constexpr double highPassPole = 0.2159792992;
    static constexpr double bandGainDivisor = 28.70646992;
    static constexpr double bandA1 = 3.3547207868;
    static constexpr double bandA2 = -4.2731170649;
    static constexpr double bandA3 = 2.465807258;
    static constexpr double bandA4 = -0.548193795;

    friend class DecoderPostFilterPair;
};

// Two filters run as the two lanes of one, for a decoder that makes both main channels' samples
// side by side: every division then serves both channels. Each lane performs exactly the
// operations of DecoderPostFilter::filter in the same order and precision, so the outputs and
// the state written back are those of the two filters run one after the other. While an envelope
// of either lane is subnormal (after a decay into digital silence, for good) both lanes run as the
// two filters themselves instead, whose silent steps take exact integer arithmetic rather than
// the processor's slow subnormal path that the lanes would take for every operation.
class DecoderPostFilterPair {
public:
    // Takes both filters' state (after their beginBlock); store puts it back.
    DecoderPostFilterPair(const DecoderPostFilter& a, const DecoderPostFilter& b) noexcept { load(a, b); }

    void store(DecoderPostFilter& a, DecoderPostFilter& b) const noexcept
    {
        if (separate) {
            a = lanes[0];
            b = lanes[1];
        } else {
            storeLane(a, 0);
            storeLane(b, 1);
        }
    }

    // The next outputs for inputs s0 (lane of a) and s1 (lane of b), written over them.
    void filter(float& s0, float& s1) noexcept
    {
        if (separate || subnormalEnvelope()) {
            filterSeparately(s0, s1);
            return;
        }
        using F = DecoderPostFilter;
        const Float2 one = {1.0f, 1.0f};
        const Float2 floors = {F::envelopeFloor, F::envelopeFloor};
        const Float2 s = {s0, s1};
        const Float2 f = one / (bandEnvelope > floors ? bandEnvelope : floors);
        const Float2 k = (f * F::envelopeRatioWeight) * highEnvelope;
        // Both lanes compute the stretch; a lane with k < 1 then takes 1 instead, as filter skips it.
        const Float2 m = ((18.0f + k) + k) / (k * 11.0f + 9.0f);
        const Float2 stretched = m + (one - m) * m;
        const Float2 d = k < one ? one : stretched;
        Float2 y = (s - previousInput) / d + previousInput;
        const Float2 limit = {std::numeric_limits<float>::max(), std::numeric_limits<float>::max()};
        const Float2 zero = {0.0f, 0.0f};
        const Float2 held = y > zero ? limit : y < zero ? -limit : zero;
        y = absolute(y) <= limit ? y : held;
        previousInput = s;

        const Double2 wide = __builtin_convertvector(y, Double2);
        const Double2 j = wide / F::highPassGainDivisor;
        const Double2 i = (highPassOutput * F::highPassPole) + (j - highPassInput);
        highPassInput = j;
        highPassOutput = i;
        const Float2 highIn
            = absolute(__builtin_convertvector(i, Float2)) * F::envelopeInputWeight + highEnvelope * F::envelopeMemory;
        highEnvelope = highIn < one ? highIn : one;

        // The band-pass history oldest first, moved along by one each sample.
        const Double2 q = wide / F::bandGainDivisor;
        Double2 p = bandInputs[0] - bandInputs[2] * 2.0;
        p = p + bandOutputs[0] * F::bandA4;
        p = p + bandOutputs[1] * F::bandA3;
        p = p + bandOutputs[2] * F::bandA2;
        p = p + bandOutputs[3] * F::bandA1;
        p = p + q;
        bandInputs[0] = bandInputs[1];
        bandInputs[1] = bandInputs[2];
        bandInputs[2] = bandInputs[3];
        bandInputs[3] = q;
        bandOutputs[0] = bandOutputs[1];
        bandOutputs[1] = bandOutputs[2];
        bandOutputs[2] = bandOutputs[3];
        bandOutputs[3] = p;
        const Float2 bandIn
            = absolute(__builtin_convertvector(p, Float2)) * F::envelopeInputWeight + bandEnvelope * F::envelopeMemory;
        bandEnvelope = bandIn < one ? bandIn : one;
        ++steps;
        s0 = y[0];
        s1 = y[1];
    }

private:
    using Float2 = float __attribute__((vector_size(8)));
    using Double2 = double __attribute__((vector_size(16)));
    using Int2 = std::int32_t __attribute__((vector_size(8)));

    static Float2 absolute(Float2 v) noexcept { return std::bit_cast<Float2>(std::bit_cast<Int2>(v) & 0x7fffffff); }

    // DecoderPostFilter::subnormalEnvelope for either lane.
    bool subnormalEnvelope() const noexcept
    {
        using UInt2 = std::uint32_t __attribute__((vector_size(8)));
        // A magnitude m is subnormal when m - 1, wrapping for zero, is below 2^23 - 1.
        const UInt2 below = ((std::bit_cast<UInt2>(absolute(highEnvelope)) - 1u) < 0x7f'ffffu)
            | ((std::bit_cast<UInt2>(absolute(bandEnvelope)) - 1u) < 0x7f'ffffu);
        return (below[0] | below[1]) != 0;
    }

    // One step of both filters in lanes; the state goes back into the vectors once no envelope is
    // subnormal (the first sound after the silence).
    void filterSeparately(float& s0, float& s1) noexcept;

    void load(const DecoderPostFilter& a, const DecoderPostFilter& b) noexcept
    {
        previousInput = Float2{a.previousInput, b.previousInput};
        highEnvelope = Float2{a.highEnvelope, b.highEnvelope};
        bandEnvelope = Float2{a.bandEnvelope, b.bandEnvelope};
        highPassInput = Double2{a.highPassState[0], b.highPassState[0]};
        highPassOutput = Double2{a.highPassState[1], b.highPassState[1]};
        for (std::uint32_t k = 0; k < 4; ++k) {
            bandInputs[k] = Double2{a.bandInputs[(a.ringPosition + k) & 3], b.bandInputs[(b.ringPosition + k) & 3]};
            bandOutputs[k] = Double2{a.bandOutputs[(a.ringPosition + k) & 3], b.bandOutputs[(b.ringPosition + k) & 3]};
        }
        ringPositions[0] = a.ringPosition;
        ringPositions[1] = b.ringPosition;
        steps = 0;
    }

    void storeLane(DecoderPostFilter& filter, int lane) const noexcept
    {
        filter.previousInput = previousInput[lane];
        filter.highEnvelope = highEnvelope[lane];
        filter.bandEnvelope = bandEnvelope[lane];
        filter.highPassState[0] = highPassInput[lane];
        filter.highPassState[1] = highPassOutput[lane];
        filter.ringPosition = (ringPositions[lane] + steps) & 3;
        for (std::uint32_t k = 0; k < 4; ++k) {
            filter.bandInputs[(filter.ringPosition + k) & 3] = bandInputs[k][lane];
            filter.bandOutputs[(filter.ringPosition + k) & 3] = bandOutputs[k][lane];
        }
    }

    Float2 previousInput;
    Float2 highEnvelope;
    Float2 bandEnvelope;
    Double2 highPassInput;
    Double2 highPassOutput;
    Double2 bandInputs[4];
    Double2 bandOutputs[4];
    std::uint32_t ringPositions[2]; // the filters' ring positions when loaded
    std::uint32_t steps = 0; // since loaded
    bool separate = false; // the state is in lanes, not in the vectors above
    DecoderPostFilter lanes[2];
};
