#pragma once

#include <cstdint>

// The block code of the RDS data channel (IEC 62106): a 16-bit information word followed by a
// 10-bit checkword of the shortened cyclic code with generator g(x) = x^10 + x^8 + x^7 + x^5 +
// x^4 + x^3 + 1, XORed with the offset word of the block's position in the group.
//
// A block word holds the 26 bits in bits 25..0 of a 32-bit word (information word in 25..10);
// all 32 bits set marks an empty block, which the bit supply sends as 26 one bits.
struct RdsBlockCode {
    // Offset words of IEC 62106; C' stands in block 3 of every version-B group.
    enum Offset : std::uint16_t {
        offsetA = 0x0FC,
        offsetB = 0x198,
        offsetC = 0x168,
        offsetCPrime = 0x350,
        offsetD = 0x1B4,
    };

    static constexpr std::uint32_t emptyBlock = 0xFFFFFFFFu;
    static constexpr std::uint32_t generator = 0x5B9; // x^10 + x^8 + x^7 + x^5 + x^4 + x^3 + 1

    // Row i: the checkword of the information word with only bit i set, x^(10 + i) mod g(x).
    static constexpr std::uint16_t checkRow(int i) noexcept
    {
        std::uint32_t r = 1u << (10 + i);
        for (int bit = 25; bit >= 10; --bit)
            if (r & (1u << bit))
                r ^= generator << (bit - 10);
        return static_cast<std::uint16_t>(r);
    }

    // Checkword of the low 16 bits of `information`.
    static constexpr std::uint16_t checkword(std::uint32_t information) noexcept
    {
        std::uint16_t c = 0;
        for (int i = 0; i < 16; ++i)
            c ^= static_cast<std::uint16_t>(checkRow(i) & (0u - ((information >> i) & 1u)));
        return c;
    }

    // The 26-bit block word of the low 16 bits of `information` at the position of `offset`.
    static constexpr std::uint32_t blockWord(std::uint32_t information, std::uint16_t offset) noexcept
    {
        const std::uint32_t m = information & 0xFFFFu;
        return (m << 10) | ((checkword(m) ^ offset) & 0x3FFu);
    }
};

static_assert(RdsBlockCode::checkRow(0) == 0x1B9 && RdsBlockCode::checkRow(15) == 0x077);
