#include "codec/DecoderPostFilter.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace {

// Runaway state (or NaN) from a corrupt block is dropped; large negative values are only limited.
float guardValue(float v) noexcept
{
    if (v > -4e27f && v < 4e27f)
        return v < -3.9e27f ? -3.9e27f : v;
    return 0.0f;
}

double guardValue(double v) noexcept
{
    if (v > -4e27 && v < 4e27)
        return v < -3.9e27 ? -3.9e27 : v;
    return 0.0;
}

// A zero or subnormal value as the integer count of the smallest subnormal it holds, with the
// sign kept apart so that zeros keep theirs. IEEE arithmetic on such values is integer arithmetic
// as long as the results stay below the smallest normal number, products rounded to the nearest
// count (ties to even): the quiet step's bounds keep every result there.
template <typename T> struct Tiny {
    std::int64_t count; // signed
    bool negative; // the sign bit (of a zero too)
};

template <typename T> Tiny<T> tiny(T v) noexcept
{
    using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
    constexpr int signShift = sizeof(T) * 8 - 1;
    const auto bits = std::bit_cast<Bits>(v);
    const bool negative = (bits >> signShift) != 0;
    const auto magnitude = static_cast<std::int64_t>(bits & ~(Bits{1} << signShift));
    return {negative ? -magnitude : magnitude, negative};
}

template <typename T> T value(Tiny<T> v) noexcept
{
    using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
    constexpr int signShift = sizeof(T) * 8 - 1;
    const auto magnitude = static_cast<Bits>(v.count < 0 ? -v.count : v.count);
    return std::bit_cast<T>(magnitude | (v.negative ? Bits{1} << signShift : Bits{0}));
}

template <typename T> Tiny<T> sum(Tiny<T> a, Tiny<T> b) noexcept
{
    const std::int64_t c = a.count + b.count;
    // An exact zero is +0 unless both addends are -0.
    return {c, c < 0 || (c == 0 && a.count == 0 && b.count == 0 && a.negative && b.negative)};
}

template <typename T> Tiny<T> negated(Tiny<T> a) noexcept
{
    return {-a.count, !a.negative};
}

// A normal, finite constant as mantissa * 2^-shift (shift > 0 for the filter's constants), worked
// out when compiled.
struct Factor {
    std::uint64_t mantissa;
    int shift;
    bool negative;
};

template <typename T> constexpr Factor factorOf(T v) noexcept
{
    using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
    constexpr int fractionBits = std::numeric_limits<T>::digits - 1;
    constexpr int bias = std::numeric_limits<T>::max_exponent - 1;
    const auto bits = std::bit_cast<Bits>(v);
    const auto exponent
        = static_cast<int>((bits >> fractionBits) & ((Bits{1} << (sizeof(T) * 8 - 1 - fractionBits)) - 1));
    const std::uint64_t mantissa = (bits & ((Bits{1} << fractionBits) - 1)) | (std::uint64_t{1} << fractionBits);
    return {mantissa, bias + fractionBits - exponent, (bits >> (sizeof(T) * 8 - 1)) != 0};
}

// a * factor, rounded to the nearest count, ties to even; the factor a constant, so that every
// shift is one.
template <Factor F, typename T> [[gnu::always_inline]] inline Tiny<T> product(Tiny<T> a) noexcept
{
    static_assert(F.shift > 0 && F.shift < 64);
    const bool negative = a.negative != F.negative;
    const auto magnitude = static_cast<unsigned __int128>(a.count < 0 ? -a.count : a.count) * F.mantissa;
    auto rounded = static_cast<std::int64_t>(magnitude >> F.shift);
    const auto rest = static_cast<std::uint64_t>(magnitude) & ((std::uint64_t{1} << F.shift) - 1);
    constexpr std::uint64_t half = std::uint64_t{1} << (F.shift - 1);
    if (rest > half || (rest == half && (rounded & 1) != 0))
        ++rounded;
    return {negative ? -rounded : rounded, negative};
}

} // namespace

void DecoderPostFilter::quietStep(float s) noexcept
{
    // The divisor is 1: the band envelope is below its floor and the high one far below what
    // would stretch. y = (s - previousInput) / 1 + previousInput is +0 for any signs of the two
    // zeros, and so are J and Q, its scaled copies.
    static constexpr Factor pole = factorOf(highPassPole);
    static constexpr Factor two = factorOf(2.0);
    static constexpr Factor a1 = factorOf(bandA1);
    static constexpr Factor a2 = factorOf(bandA2);
    static constexpr Factor a3 = factorOf(bandA3);
    static constexpr Factor a4 = factorOf(bandA4);
    previousInput = s;
    const Tiny<double> zero{0, false};
    const Tiny<double> i = sum(product<pole>(tiny(highPassState[1])), sum(zero, negated(tiny(highPassState[0]))));
    highPassState[0] = 0.0;
    highPassState[1] = value(i);
    // |float(I)| is +0: the envelope only decays.
    highEnvelope = decayedSubnormal(highEnvelope);

    const std::uint32_t r = ringPosition;
    Tiny<double> p = sum(tiny(bandInputs[r]), negated(product<two>(tiny(bandInputs[(r + 2) & 3]))));
    p = sum(p, product<a4>(tiny(bandOutputs[r])));
    p = sum(p, product<a3>(tiny(bandOutputs[(r + 1) & 3])));
    p = sum(p, product<a2>(tiny(bandOutputs[(r + 2) & 3])));
    p = sum(p, product<a1>(tiny(bandOutputs[(r + 3) & 3])));
    p = sum(p, zero);
    bandInputs[r] = 0.0;
    bandOutputs[r] = value(p);
    bandEnvelope = decayedSubnormal(bandEnvelope);
    ringPosition = (r + 1) & 3;
}

float DecoderPostFilter::decayedSubnormal(float e) noexcept
{
    // +0 + e * 0.99: the addition turns a -0 product into +0.
    static constexpr Factor memory = factorOf(envelopeMemory);
    return value(sum(Tiny<float>{0, false}, product<memory>(tiny(e))));
}

void DecoderPostFilter::beginBlock() noexcept
{
    previousInput = guardValue(previousInput);
    highEnvelope = guardValue(highEnvelope);
    bandEnvelope = guardValue(bandEnvelope);
    highPassState[0] = guardValue(highPassState[0]);
    highPassState[1] = guardValue(highPassState[1]);
}

void DecoderPostFilterPair::filterSeparately(float& s0, float& s1) noexcept
{
    if (!separate) {
        storeLane(lanes[0], 0);
        storeLane(lanes[1], 1);
        separate = true;
    }
    s0 = lanes[0].filter(s0);
    s1 = lanes[1].filter(s1);
    if (!lanes[0].subnormalEnvelope() && !lanes[1].subnormalEnvelope()) {
        load(lanes[0], lanes[1]);
        separate = false;
    }
}
