#pragma once

// The sending side of the stream's wire format, written from the sender's point of view (bit by
// bit, MSB first) and independently of the receiver's parsers, so that a round trip tests one
// against the other: data and recovery headers, the row form a data packet takes in the erasure
// code, and protection (check byte and AES-128 blocks) with a hexadecimal key.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zoztools {

// Appends MSB-first bit strings to a byte vector; a partly filled last byte is zero-padded.
class BitWriter {
public:
    void put(std::uint64_t value, unsigned width)
    {
        for (unsigned i = width; i-- > 0;) {
            if (bits_ % 8 == 0)
                bytes_.push_back(0);
            if ((value >> i) & 1u)
                bytes_.back() = static_cast<std::uint8_t>(bytes_.back() | (0x80u >> (bits_ % 8)));
            ++bits_;
        }
    }
    std::size_t bitCount() const noexcept { return bits_; }
    const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }
    std::vector<std::uint8_t> take() { return std::move(bytes_); }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t bits_ = 0;
};

struct DataHeaderFields {
    std::uint8_t version = 3; // 0..3
    bool reset = false;
    bool secondHalfDelta = false;
    bool noSecondaryChannel = false;
    bool pilotEnabled = true;
    bool timePresent = false; // versions 1-3
    std::uint32_t timeSeconds = 0; // 17 bits, time of day
    std::uint32_t timeFraction = 0; // 20 bits, fraction of a second times 1,048,575
    bool levelPresent = false; // version 3 only
    std::uint32_t level = 2047; // 11 bits; the receiver squares level / 2047
    std::uint32_t timestamp = 0; // output-rate samples, wraps at 2^32
    std::uint16_t duration = 0; // output-rate samples
};

std::vector<std::uint8_t> writeDataHeader(const DataHeaderFields& fields);

inline constexpr std::size_t recoveryHeaderLength = 11;
std::vector<std::uint8_t> writeRecoveryHeader(std::uint8_t version, std::uint32_t blockStart, std::uint16_t duration,
    std::uint8_t row, std::uint8_t k, std::uint8_t m);

// The row a plain data packet occupies in an erasure-code block of `rowLength` bytes: the packet,
// zero bytes up to the row length and the count of added bytes in the last one or two bytes, its
// width in bits 3-2 of byte 1. A packet as long as the row or longer is cut to the row.
std::vector<std::uint8_t> recoveryRowOf(std::span<const std::uint8_t> packet, std::size_t rowLength);

// CRC-8, polynomial 0x07, initial value 0, MSB first, no final XOR.
std::uint8_t checkByte(std::span<const std::uint8_t> bytes) noexcept;

using StreamKey = std::array<std::uint8_t, 16>;

// 32 hexadecimal digits, either case; nothing else accepted.
std::optional<StreamKey> parseHexKey(std::string_view text) noexcept;

// Protects a plain datagram: version byte in clear, the check byte of the rest inserted after
// it, then every whole 16-byte block from byte 1 on enciphered on its own (AES-128, ECB); a
// shorter tail stays clear.
std::vector<std::uint8_t> protect(std::span<const std::uint8_t> plain, const StreamKey& key);

} // namespace zoztools
