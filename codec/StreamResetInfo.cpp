#include "codec/StreamResetInfo.h"

std::uint32_t StreamResetInfo::expandMinimumStep(std::uint32_t c) noexcept
{
    for (std::uint32_t g = 32; g <= 8192; g *= 2)
        if (c > g) c = 2 * c - g;
    return c;
}

std::uint32_t StreamResetInfo::extract(std::span<const std::uint8_t> wire, std::int32_t version) noexcept
{
    *this = StreamResetInfo{};
    if (wire.size() < 5) return 0;
    const bool compact = version >= 3 && (wire[4] & flagEnhanced) != 0;
    std::uint32_t length = compact ? compactSize : size;
    if (wire.size() < length) return 0;
    if (compact) {
        // The compact form leaves out history bytes 12 to 15 of each channel record.
        std::uint32_t block = 0;
        for (std::uint32_t i = 0; i < compactSize; ++i) {
            if (block == 17 || block == 35) block += 4;
            bytes[block++] = wire[i];
        }
    } else {
        for (std::uint32_t i = 0; i < size; ++i) bytes[i] = wire[i];
    }
    if (flags() & flagExtension) {
        if (wire.size() < length + 3) return 0;
        hasExtension = true;
        minimumStep = expandMinimumStep(wire[length]);
        budgetBitrate = (static_cast<std::uint32_t>(wire[length + 1]) << 8) | wire[length + 2];
        length += 3;
    }
    if (flags() & flagAncillary) {
        if (wire.size() < length + 2) return 0;
        // The one little-endian field of the block.
        const std::uint32_t n = wire[length] | (static_cast<std::uint32_t>(wire[length + 1]) << 8);
        if (wire.size() < length + 2 + n) return 0;
        length += 2 + n;
    }
    return length;
}
