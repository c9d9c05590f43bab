#pragma once

#include <cstdint>

// The RDS bits that one packet carries, in transmission order: bit i is bit i % 64 of word i / 64.
struct CarriedRdsBits {
    std::uint64_t bits[2] = {0, 0};
    std::uint32_t bitCount = 0; // 0..63
    float phase = 0.0f; // fraction of an RDS bit period, 0 <= phase < 1
    std::uint8_t flag7 = 0;
    std::uint8_t flag6 = 0;

    bool bit(std::uint32_t i) const noexcept { return ((bits[i / 64] >> (i % 64)) & 1u) != 0; }
};
