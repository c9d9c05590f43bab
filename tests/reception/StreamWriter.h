#pragma once

// Test-side writer of the stream's wire format: the sending end's view, written independently of
// the receiver's parser (bit by bit, with a bitwise CRC), so that round trips test one against
// the other.

#include <cryptopp/aes.h>

#include <cstdint>
#include <span>
#include <vector>

namespace zoztest {

class WireBitWriter {
public:
    void put(std::uint64_t value, unsigned width)
    {
        for (unsigned i = width; i-- > 0;) {
            if (bits_ % 8 == 0)
                bytes_.push_back(0);
            if ((value >> i) & 1u)
                bytes_.back() |= static_cast<std::uint8_t>(0x80u >> (bits_ % 8));
            ++bits_;
        }
    }
    std::vector<std::uint8_t> bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t bits_ = 0;
};

struct DataHeaderFields {
    std::uint8_t version = 1;
    bool reset = false;
    bool secondHalfDelta = false;
    bool noSecondaryChannel = false;
    std::uint8_t padding = 0;
    bool pilotEnabled = false;
    bool timePresent = false; // versions 1-3
    std::uint32_t timeSeconds = 0; // 17 bits
    std::uint32_t timeFraction = 0; // 20 bits, raw
    bool levelPresent = false; // version 3
    std::uint32_t level = 0; // 11 bits, raw
    std::uint32_t timestamp = 0;
    std::uint16_t duration = 0;
};

inline std::vector<std::uint8_t> writeDataHeader(const DataHeaderFields& f)
{
    WireBitWriter w;
    w.put(f.version, 8);
    w.put(0, 1);
    w.put(f.reset, 1);
    w.put(f.secondHalfDelta, 1);
    w.put(f.noSecondaryChannel, 1);
    w.put(f.padding, 2);
    w.put(f.pilotEnabled, 1);
    if (f.version == 0) {
        w.put(f.timestamp, 32);
        w.put(f.duration, 16);
        w.put(0, 1);
        return w.bytes();
    }
    w.put(f.timePresent, 1);
    if (f.timePresent) {
        w.put(f.timeSeconds, 17);
        w.put(f.timeFraction, 20);
    }
    if (f.version == 3) {
        w.put(f.levelPresent, 1);
        if (f.levelPresent)
            w.put(f.level, 11);
    }
    w.put(f.timestamp, 32);
    w.put(f.duration, 16);
    return w.bytes();
}

inline std::vector<std::uint8_t> writeRecoveryHeader(std::uint8_t version, std::uint32_t timestamp,
    std::uint16_t duration, std::uint8_t row, std::uint8_t k, std::uint8_t m)
{
    WireBitWriter w;
    w.put(version, 8);
    w.put(1, 1);
    w.put(timestamp, 32);
    w.put(duration, 16);
    w.put(row, 8);
    w.put(k, 8);
    w.put(m, 8);
    return w.bytes();
}

// A 41-byte reset block with the given flags byte; the other bytes count up from `seed` so that
// misplaced copies show.
inline std::vector<std::uint8_t> resetBlock(std::uint8_t flags, std::uint8_t seed = 0x10)
{
    std::vector<std::uint8_t> block(41);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<std::uint8_t>(seed + i);
    block[4] = flags;
    return block;
}

// The compact 33-byte form of a block: bytes 17-20 and 35-38 left out.
inline std::vector<std::uint8_t> compactResetBlock(const std::vector<std::uint8_t>& block)
{
    std::vector<std::uint8_t> out(block.begin(), block.begin() + 17);
    out.insert(out.end(), block.begin() + 21, block.begin() + 35);
    out.insert(out.end(), block.begin() + 39, block.begin() + 41);
    return out;
}

inline std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a, std::span<const std::uint8_t> b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A plain data packet (no reset) of the given version with `payloadBytes` bytes of payload.
inline std::vector<std::uint8_t> dataPacket(
    std::uint32_t timestamp, std::uint16_t duration, std::size_t payloadBytes = 16, std::uint8_t version = 1)
{
    DataHeaderFields f;
    f.version = version;
    f.timestamp = timestamp;
    f.duration = duration;
    std::vector<std::uint8_t> packet = writeDataHeader(f);
    for (std::size_t i = 0; i < payloadBytes; ++i)
        packet.push_back(static_cast<std::uint8_t>(i * 7 + 1));
    return packet;
}

// A reset data packet with a plain 41-byte block.
inline std::vector<std::uint8_t> resetPacket(
    std::uint32_t timestamp, std::uint16_t duration, std::size_t payloadBytes = 16)
{
    DataHeaderFields f;
    f.version = 2;
    f.reset = true;
    f.timestamp = timestamp;
    f.duration = duration;
    std::vector<std::uint8_t> packet = concat(writeDataHeader(f), resetBlock(0));
    for (std::size_t i = 0; i < payloadBytes; ++i)
        packet.push_back(static_cast<std::uint8_t>(i));
    return packet;
}

// CRC-8, polynomial 0x07, bit by bit.
inline std::uint8_t crc8(std::span<const std::uint8_t> bytes)
{
    std::uint8_t crc = 0;
    for (std::uint8_t b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i)
            crc = static_cast<std::uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

// Wraps a plain packet for a protected stream: version byte in clear, check byte inserted after
// it, whole AES-128 blocks from byte 1 enciphered one by one, the tail left in clear.
inline std::vector<std::uint8_t> protect(std::span<const std::uint8_t> plain, std::span<const std::uint8_t> key)
{
    std::vector<std::uint8_t> out;
    out.push_back(plain[0]);
    out.push_back(crc8(plain.subspan(1)));
    out.insert(out.end(), plain.begin() + 1, plain.end());
    CryptoPP::AES::Encryption cipher(key.data(), key.size());
    const std::size_t blocks = (out.size() - 1) / 16;
    for (std::size_t i = 0; i < blocks; ++i)
        cipher.ProcessBlock(out.data() + 1 + 16 * i);
    return out;
}

} // namespace zoztest
