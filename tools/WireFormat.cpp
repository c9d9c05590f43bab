/*
 * Builds the byte forms a sender needs: headers written bit by bit, the padded row of a packet for
 * the erasure code, and the protected datagram. The functions share no state. The row form patches
 * two bits that the data header leaves zero, so the two layouts must change together.
 */
#include "tools/WireFormat.h"

#include <cryptopp/aes.h>

#include <charconv>

namespace zoztools {

std::vector<std::uint8_t> writeDataHeader(const DataHeaderFields& f)
{
    BitWriter w;
    w.put(f.version, 8);
    w.put(0, 1); // not a recovery row
    w.put(f.reset, 1);
    w.put(f.secondHalfDelta, 1);
    w.put(f.noSecondaryChannel, 1);
    w.put(0, 2); // padding count width: only the erasure code's row form sets it
    w.put(f.pilotEnabled, 1);
    // Version 0 has no optional fields; the closing zero bit fills its header to 64 bits.
    if (f.version == 0) {
        w.put(f.timestamp, 32);
        w.put(f.duration, 16);
        w.put(0, 1);
        return w.take();
    }
    w.put(f.timePresent, 1);
    if (f.timePresent) {
        w.put(f.timeSeconds & 0x1ffffu, 17);
        w.put(f.timeFraction & 0xfffffu, 20);
    }
    // This presence bit makes the shortest version 3 header 65 bits, so 9 bytes with padding,
    // against 8 in versions 1 and 2.
    if (f.version == 3) {
        w.put(f.levelPresent, 1);
        if (f.levelPresent)
            w.put(f.level & 0x7ffu, 11);
    }
    w.put(f.timestamp, 32);
    w.put(f.duration, 16);
    return w.take();
}

std::vector<std::uint8_t> writeRecoveryHeader(std::uint8_t version, std::uint32_t blockStart, std::uint16_t duration,
    std::uint8_t row, std::uint8_t k, std::uint8_t m)
{
    BitWriter w;
    w.put(version, 8);
    w.put(1, 1);
    w.put(blockStart, 32);
    w.put(duration, 16);
    w.put(row, 8);
    w.put(k, 8);
    w.put(m, 8);
    // Fills the header to 88 bits, the 11 bytes of recoveryHeaderLength.
    w.put(0, 7);
    return w.take();
}

std::vector<std::uint8_t> recoveryRowOf(std::span<const std::uint8_t> packet, std::size_t rowLength)
{
    std::vector<std::uint8_t> row(rowLength, 0);
    const std::size_t n = std::min(packet.size(), rowLength);
    std::copy_n(packet.begin(), n, row.begin());
    const std::size_t added = rowLength - n;
    if (added == 0 || rowLength < 2)
        return row;
    // The count includes its own bytes: a 100-byte packet in a 110-byte row ends in 10. From 256
    // on it takes two bytes, high one first: 300 is stored as 0x01, 0x2c.
    if (added < 256) {
        row[1] = static_cast<std::uint8_t>((row[1] & ~0x0cu) | 0x04u);
        row[rowLength - 1] = static_cast<std::uint8_t>(added);
    } else {
        row[1] = static_cast<std::uint8_t>((row[1] & ~0x0cu) | 0x08u);
        row[rowLength - 2] = static_cast<std::uint8_t>(added >> 8);
        row[rowLength - 1] = static_cast<std::uint8_t>(added);
    }
    return row;
}

std::uint8_t checkByte(std::span<const std::uint8_t> bytes) noexcept
{
    std::uint8_t crc = 0;
    for (std::uint8_t b : bytes) {
        crc = static_cast<std::uint8_t>(crc ^ b);
        // One step per bit, top bit first: the single byte 0x01 gives 0x07, and empty input gives
        // 0.
        for (int i = 0; i < 8; ++i)
            crc = static_cast<std::uint8_t>((crc & 0x80u) ? (crc << 1) ^ 0x07u : crc << 1);
    }
    return crc;
}

std::optional<StreamKey> parseHexKey(std::string_view text) noexcept
{
    if (text.size() != 32)
        return std::nullopt;
    StreamKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        const char* pair = text.data() + 2 * i;
        // The length check above keeps each pair inside the text.
        const auto [end, error] = std::from_chars(pair, pair + 2, key[i], 16);
        if (error != std::errc{} || end != pair + 2)
            return std::nullopt;
    }
    return key;
}

std::vector<std::uint8_t> protect(std::span<const std::uint8_t> plain, const StreamKey& key)
{
    std::vector<std::uint8_t> out;
    if (plain.empty())
        return out;
    out.reserve(plain.size() + 1);
    out.push_back(plain[0]);
    out.push_back(checkByte(plain.subspan(1)));
    out.insert(out.end(), plain.begin() + 1, plain.end());
    CryptoPP::AES::Encryption cipher(key.data(), key.size());
    // The check byte is already in place, so it is enciphered with the first block. A 40-byte
    // packet becomes 41 bytes: two blocks cover bytes 1 to 32, and the last 8 stay as they are.
    const std::size_t blocks = (out.size() - 1) / 16;
    for (std::size_t i = 0; i < blocks; ++i)
        cipher.ProcessBlock(out.data() + 1 + 16 * i);
    return out;
}

} // namespace zoztools
