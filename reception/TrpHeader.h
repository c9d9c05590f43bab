#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace TRP {

// Highest stream version this receiver decodes.
inline constexpr std::uint8_t newestVersion = 3;
// The shortest data header any version has (bytes).
inline constexpr std::size_t minimumHeaderLength = 8;
inline constexpr std::size_t recoveryHeaderLength = 11;

// Flag bits of byte 1 of every packet.
inline constexpr std::uint8_t recoveryBit = 0x80;
inline constexpr std::uint8_t resetBit = 0x40;

// A datagram of at least 2 bytes with the recovery bit set carries a recovery row; anything
// else is treated as a data packet.
inline bool isRecoveryPacket(std::span<const std::uint8_t> bytes) noexcept
{
    return bytes.size() >= 2 && (bytes[1] & recoveryBit) != 0;
}
inline bool isResetDataPacket(std::span<const std::uint8_t> bytes) noexcept
{
    return bytes.size() >= 2 && (bytes[1] & recoveryBit) == 0 && (bytes[1] & resetBit) != 0;
}

// The parsed data header. Callers start from a default header (all 0, level 1.0).
struct Header {
    std::uint8_t version = 0;
    bool recovery = false;
    bool reset = false;
    bool secondHalfDelta = false;
    bool noSecondaryChannel = false;
    std::uint8_t padding = 0; // byte 1 bits 3-2; 0 on the wire
    bool pilotEnabled = false;
    bool timePresent = false;
    float timeFraction = 0.0f; // 20-bit field v as v / 1,048,575 × 65,536
    std::uint32_t timeSeconds = 0; // 17-bit time of day, carried only
    float level = 1.0f; // (v / 2047)² of the 11-bit level; 1.0 when absent
    std::uint64_t timestamp = 0; // 32-bit wire value
    std::uint64_t duration = 0; // 16-bit wire value, samples
    std::int32_t headerLength = 0; // bytes; 0 when parsing failed
};

// The parsed 11-byte recovery header.
struct RecoveryHeader {
    std::uint8_t version = 255;
    std::uint64_t timestamp = 0;
    std::uint64_t duration = 0;
    std::uint8_t row = 0;
    std::uint8_t k = 0;
    std::uint8_t m = 0;
    std::int32_t headerLength = 0;
};

enum class HeaderStatus : std::uint8_t {
    ok,
    tooShort, // fewer than the 8 bytes every version needs
    newerVersion, // version above newestVersion
    truncated, // the variant the flags announce is longer than the datagram
};

// The highest version byte a datagram from some later version of the sender could plausibly carry:
// versions count up from 0 one format revision at a time. A first byte above it means the datagram
// is not a stream packet at all (anything else sent to the port), not one from a newer sender.
inline constexpr std::uint8_t highestPlausibleVersion = 15;

// Whether a datagram has the shape every sender gives its packets: a version byte up to
// highestPlausibleVersion; a data packet that parses and has its padding bits clear; a recovery
// packet with a whole header of at least one data and one recovery row, at most 256 rows, a
// duration and a row index below its recovery row count. A protected datagram read without its
// key fails this three times out of four (its flag byte and everything after it are ciphertext),
// as does anything else that is not a stream packet.
bool looksLikeStreamPacket(std::span<const std::uint8_t> bytes) noexcept;

// Parses a data header from the start of `bytes`. Sets headerLength to 0 first and to the
// header's length on success. Reads nothing beyond bytes.size().
HeaderStatus parseHeader(std::span<const std::uint8_t> bytes, Header& out) noexcept;

// Parses a recovery header; false when fewer than 11 bytes are present. The version is not
// checked here.
bool parseRecoveryHeader(std::span<const std::uint8_t> bytes, RecoveryHeader& out) noexcept;

} // namespace TRP
