#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// The stream-parameter block that opens the body of every reset packet, held in its 41-byte form
// (the 33-byte compact wire form is widened on the way in): pilot gain, RDS gain, bitrate
// (big-endian kbit/s), flags byte and two 18-byte channel records (16 history bytes, then the rR
// and qS codes). All zero in a packet without the reset flag.
struct StreamResetInfo {
    static constexpr std::size_t size = 41;
    static constexpr std::size_t compactSize = 33;
    static constexpr std::size_t flagsIndex = 4;
    static constexpr std::size_t channelRecordsIndex = 5;
    static constexpr std::size_t channelRecordSize = 18;

    // Flags byte (block byte 4); bits 2-0 carry nothing.
    static constexpr std::uint8_t rdsQuadrature = 0x80; // the 57 kHz RDS carrier is taken in quadrature
    static constexpr std::uint8_t enhancedStream = 0x40; // lower minimum rate; in version 3 also the 33-byte form
    static constexpr std::uint8_t extraFollows = 0x20; // three extra bytes follow the block
    static constexpr std::uint8_t ancillaryFollows = 0x10; // an ancillary block follows (after the extra bytes)
    // One coded audio channel carries the whole bitrate (the decoder copies it to the second) and
    // the peak control keeps to the mono band.
    static constexpr std::uint8_t mono = 0x08;

    std::array<std::uint8_t, size> bytes{};

    std::uint8_t pilotGain() const noexcept { return bytes[0]; }
    std::uint8_t rdsGain() const noexcept { return bytes[1]; }
    std::uint32_t bitrate() const noexcept { return (static_cast<std::uint32_t>(bytes[2]) << 8) | bytes[3]; } // kbit/s
    std::uint8_t flags() const noexcept { return bytes[flagsIndex]; }
    const std::uint8_t* channelRecords() const noexcept { return bytes.data() + channelRecordsIndex; }

    // Takes the block from the start of a reset packet's body, widening the compact form (version
    // 3 or later with the enhanced flag). Returns the wire bytes it occupied (33 or 41), or 0 when
    // the body is shorter; the block is then all zero. Reads nothing beyond `body`.
    std::size_t extract(std::span<const std::uint8_t> body, std::int32_t version) noexcept;
};
