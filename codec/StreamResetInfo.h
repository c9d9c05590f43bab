#pragma once

#include <cstdint>
#include <span>

// The stream-parameter block of a reset packet in its 41-byte form: pilot gain, RDS gain,
// bitrate (big-endian kbit/s), flag byte and two 18-byte channel records (16 history bytes,
// rR code, qS code).
struct StreamResetInfo {
    static constexpr std::uint32_t size = 41;
    static constexpr std::uint32_t compactSize = 33;

    // Flag byte bits.
    static constexpr std::uint8_t flagModulator = 0x80;
    static constexpr std::uint8_t flagEnhanced = 0x40;   // lower minimum rate; compact block in version 3
    static constexpr std::uint8_t flagExtension = 0x20;  // 3-byte extension follows
    static constexpr std::uint8_t flagAncillary = 0x10;  // ancillary block follows
    static constexpr std::uint8_t flagMono = 0x08;       // channel 0 carries the whole bitrate

    std::uint8_t bytes[size] = {};
    bool hasExtension = false;
    std::uint32_t minimumStep = 1;    // units of 2^-15
    std::uint32_t budgetBitrate = 0;  // kbit/s

    std::uint8_t pilotGain() const noexcept { return bytes[0]; }
    std::uint8_t rdsGain() const noexcept { return bytes[1]; }
    std::uint32_t bitrate() const noexcept { return (static_cast<std::uint32_t>(bytes[2]) << 8) | bytes[3]; }
    std::uint8_t flags() const noexcept { return bytes[4]; }
    const std::uint8_t* channelRecords() const noexcept { return bytes + 5; }

    // Reads the block, its extension and its ancillary block from the bytes after a reset
    // packet's data header. Returns the number of bytes they occupy (the codec payload follows),
    // or 0 when the datagram is too short for them; nothing is read beyond `wire`.
    std::uint32_t extract(std::span<const std::uint8_t> wire, std::int32_t version) noexcept;

    // 0..255 to units of 2^-15: linear up to 32, then each run of 16 codes doubles the spacing.
    static std::uint32_t expandMinimumStep(std::uint32_t code) noexcept;
};
