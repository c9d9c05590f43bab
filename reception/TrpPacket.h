#pragma once

#include "reception/TrpHeader.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// The 41-byte stream-parameter block that opens every reset packet, after widening of the
// 33-byte compact form. Its bytes are read by the codec decoder; the receiver needs only the
// flags that frame the packet body.
struct StreamResetInfo {
    static constexpr std::size_t size = 41;
    static constexpr std::size_t compactSize = 33;
    static constexpr std::size_t flagsIndex = 4;

    // Flags byte (block byte 4).
    static constexpr std::uint8_t quadratureRds = 0x80;
    static constexpr std::uint8_t compactForm = 0x40;  // version 3: sent as 33 bytes
    static constexpr std::uint8_t extraFollows = 0x20;
    static constexpr std::uint8_t ancillaryFollows = 0x10;
    static constexpr std::uint8_t limiter = 0x08;

    std::array<std::uint8_t, size> bytes{};

    std::uint8_t flags() const noexcept { return bytes[flagsIndex]; }
    // Bitrate in kbit/s, big-endian at bytes 2-3.
    std::uint16_t bitrate() const noexcept { return static_cast<std::uint16_t>((bytes[2] << 8) | bytes[3]); }
};

namespace TRP {

// An accepted data packet, as handed to the receiver. Default-constructed it is all zero except
// level 1.0 and extraScale 1, which is also what the receiver's packet queue is filled with.
struct Packet {
    static constexpr std::size_t payloadCapacity = 2048;

    std::array<std::uint8_t, payloadCapacity> payload{};  // codec payload, zero beyond payloadBytes
    StreamResetInfo resetInfo{};                           // 41 zero bytes without reset
    std::int32_t version = 0;
    std::int32_t headerLength = 0;
    std::int32_t payloadBytes = 0;   // datagram length - headerLength - payloadOffset, >= 0
    std::int32_t payloadOffset = 0;  // bytes after the header taken by reset block, extra, ancillary
    std::uint64_t timestamp = 0;
    std::uint32_t duration = 0;      // samples
    bool reset = false;
    bool secondHalfDelta = false;
    bool noSecondaryChannel = false;
    bool pilotEnabled = false;
    bool recovered = false;          // restored from recovery rows instead of received
    bool timePresent = false;
    float timeFraction = 0.0f;
    std::int32_t timeSeconds = 0;
    float level = 1.0f;
    std::int64_t arrival = 0;        // monotonic nanoseconds the datagram was read
    std::int32_t port = 0;           // local UDP port it arrived on
    bool extraPresent = false;
    std::int32_t extraScale = 1;     // expanded first extra byte
    std::int32_t extraValue = 0;     // big-endian 16-bit extra value
};

// Expands the first extra byte: above each of the thresholds 32, 64, ..., 8192 in turn the
// excess counts double, so one byte reaches 56,832.
std::int32_t expandExtraScale(std::uint8_t e) noexcept;

// Fills `packet` from a parsed header and the datagram it came from: copies the header fields,
// widens and copies the reset block, reads the extra bytes, skips the ancillary block and copies
// up to 2,048 payload bytes. Other fields (recovered, arrival, port) are the caller's. Returns
// false, leaving the packet unusable, when the reset block, the extra bytes or the ancillary
// block run past the end of the datagram.
bool frameBody(std::span<const std::uint8_t> datagram, const Header& header, Packet& packet) noexcept;

} // namespace TRP
