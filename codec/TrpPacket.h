#pragma once

#include "codec/StreamResetInfo.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace TRP {

// An accepted data packet as the receiver hands it to the block decoder: the fields of its data
// header, the framing of its body (reset block, extra bytes, ancillary block) and its
// codec payload. Default-constructed it is all zero except level 1.0 and extraScale 1, which is
// also what the receiver's packet queue is filled with.
struct Packet {
    static constexpr std::size_t payloadCapacity = 2048;

    std::array<std::uint8_t, payloadCapacity> payload{}; // codec payload, zero beyond payloadBytes
    StreamResetInfo resetInfo{}; // 41 zero bytes without reset
    std::int32_t version = 0; // stream version 0..3
    std::int32_t headerLength = 0; // data header bytes
    std::int32_t payloadBytes = 0; // datagram length - headerLength - payloadOffset, >= 0 (may exceed the capacity)
    std::int32_t payloadOffset = 0; // body bytes taken by the reset block, extra bytes and ancillary block
    std::uint64_t timestamp = 0; // stream position of the first sample, output-rate samples (32-bit wire value)
    std::uint32_t duration = 0; // output-rate samples (16-bit wire value)
    bool reset = false;
    bool secondHalfDelta = false; // the first coded block comes as two halves, the second a difference
    bool noSecondaryChannel = false; // no second coded block: the auxiliary channel is silent
    bool pilotEnabled = false;
    bool recovered = false; // restored from recovery rows instead of received
    bool timePresent = false;
    float timeFraction = 0.0f;
    std::int32_t timeSeconds = 0;
    float level = 1.0f;
    std::int64_t arrival = 0; // steady-clock nanoseconds at which the datagram was read
    std::int32_t port = 0; // local UDP port it arrived on
    // The extra bytes of a reset block: the expanded minimum-step code (units of 2^-15) and the
    // budget bitrate in kbit/s.
    bool extraPresent = false;
    std::int32_t extraScale = 1;
    std::int32_t extraValue = 0;
    // Where a reset packet's ancillary block lies: its bytes start ancillaryOffset bytes into the
    // body (after the length field) and run ancillaryLength bytes; the block is not copied.
    bool ancillaryPresent = false;
    std::int32_t ancillaryOffset = 0;
    std::int32_t ancillaryLength = 0;

    // Frames the body of a datagram (the bytes after its data header) into the packet, with
    // `reset` and `version` already set from the header: for a reset packet the reset block, the
    // extra bytes and the ancillary block (located, not copied), then the payload, of which at most
    // payloadCapacity bytes are kept. Returns false, leaving the packet unusable, when the reset
    // block, the extra bytes or the ancillary block run past the end of the body; nothing beyond
    // `body` is read.
    bool readBody(std::span<const std::uint8_t> body) noexcept;
};

// Expands the first extra byte: above each of the thresholds 32, 64, ..., 8,192 in turn the
// excess counts double, so that one byte reaches 56,832.
std::int32_t expandExtraScale(std::uint8_t e) noexcept;

} // namespace TRP
