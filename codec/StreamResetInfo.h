#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// One channel's record of the reset block: the prediction history the sender had, oldest first
// (versions 1 and 2 and the legacy version use all 16 bytes, version 3 the first 12), and the
// codes of the residual power and of the step scale.
struct ChannelResetRecord {
    static constexpr std::size_t historyBytes = 16;
    std::array<std::uint8_t, historyBytes> history{};
    std::uint8_t rRCode = 0;
    std::uint8_t qSCode = 0;
};
using ChannelResetRecords = std::array<ChannelResetRecord, 2>;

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
    static_assert(channelRecordsIndex + 2 * channelRecordSize == size);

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
    // The two channel records, field by field from the block.
    ChannelResetRecords channelRecords() const noexcept
    {
        ChannelResetRecords records;
        for (std::size_t c = 0; c < records.size(); ++c) {
            const std::size_t at = channelRecordsIndex + channelRecordSize * c;
            for (std::size_t k = 0; k < ChannelResetRecord::historyBytes; ++k)
                records[c].history[k] = bytes[at + k];
            records[c].rRCode = bytes[at + ChannelResetRecord::historyBytes];
            records[c].qSCode = bytes[at + ChannelResetRecord::historyBytes + 1];
        }
        return records;
    }

    // Takes the block from the start of a reset packet's body, widening the compact form (version
    // 3 or later with the enhanced flag). Returns the wire bytes it occupied (33 or 41), or 0 when
    // the body is shorter; the block is then all zero. Reads nothing beyond `body`.
    std::size_t extract(std::span<const std::uint8_t> body, std::int32_t version) noexcept;
};
