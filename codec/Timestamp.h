#pragma once

#include <cstdint>

// Stream positions in samples. Wire timestamps are 32 bits wide and are held in 64-bit values
// whose upper half stays 0: positions advance modulo 2^32 and are never unwrapped, so every
// comparison has to decide which side of the wrap a value lies on.
class Timestamp {
public:
    // Two timestamps closer than this (samples, 15 s at 192 kHz) to each other across the 2^32
    // wrap point are ordered as if the smaller one had wrapped.
    static constexpr std::uint64_t wrapWindow = 2'880'000;
    static constexpr std::uint64_t modulus = std::uint64_t{1} << 32;

    // True when `a` comes after `b` in stream order. Far-apart values (more than the window
    // in both directions around the circle) compare as plain numbers.
    static bool isLater(std::uint64_t a, std::uint64_t b) noexcept;

    // (low 32 bits of t + count) modulo 2^32, with the upper half 0.
    static std::uint64_t advance(std::uint64_t t, std::uint64_t count) noexcept
    {
        return (low(t) + low(count)) & 0xffff'ffffu;
    }

    // (low 32 bits of a - low 32 bits of b) modulo 2^32: how far a lies ahead of b.
    static std::uint64_t distance(std::uint64_t a, std::uint64_t b) noexcept
    {
        return (low(a) - low(b)) & 0xffff'ffffu;
    }

    static std::uint64_t low(std::uint64_t t) noexcept { return t & 0xffff'ffffu; }

    // Where t lies relative to the window of 2·span + 1 positions centred on `centre`
    // (modulo 2^32). span must stay below 2^31.
    enum class Window : std::uint8_t { outside, before, atOrAfter };
    static Window place(std::uint64_t t, std::uint64_t centre, std::uint64_t span) noexcept;

    // True when a recovery block whose last sample lies at `last` is finished with once the
    // receiver writes at `writePosition`. `last` may exceed 2^32 for a block that crosses the
    // wrap (start + k·duration − 1 computed in 64 bits); it is reduced modulo 2^32 first, so a
    // block ending just after the wrap is not taken for an old one.
    static bool endsBefore(std::uint64_t last, std::uint64_t writePosition) noexcept
    {
        return isLater(low(writePosition), low(last));
    }
};
