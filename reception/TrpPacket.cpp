/*
 * Splits the body of a data packet, behind its parsed header, into reset block, extra bytes,
 * ancillary block and payload. The optional parts occur only in reset packets, in that fixed
 * order, each announced by a flag in the reset block. A running count of consumed bytes is checked
 * against the body before each part is read and ends up as the payload's offset.
 */
#include "reception/TrpPacket.h"

#include <algorithm>
#include <cstring>

namespace TRP {

std::int32_t expandExtraScale(std::uint8_t e) noexcept
{
    std::int32_t value = e;
    // Each step works on the value the previous one widened, so the thresholds must rise. For 100:
    // 168, 272, 416, 576, 640, and then no threshold is exceeded.
    for (std::int32_t threshold = 32; threshold <= 8192; threshold *= 2)
        if (value > threshold)
            value = threshold + 2 * (value - threshold);
    return value;
}

bool frameBody(std::span<const std::uint8_t> datagram, const Header& header, Packet& packet) noexcept
{
    packet.version = header.version;
    packet.headerLength = header.headerLength;
    packet.timestamp = header.timestamp;
    packet.duration = static_cast<std::uint32_t>(header.duration);
    packet.reset = header.reset;
    packet.secondHalfDelta = header.secondHalfDelta;
    packet.noSecondaryChannel = header.noSecondaryChannel;
    packet.pilotEnabled = header.pilotEnabled;
    packet.timePresent = header.timePresent;
    packet.timeFraction = header.timeFraction;
    packet.timeSeconds = static_cast<std::int32_t>(header.timeSeconds);
    packet.level = header.level;
    // Clears what the optional parts would fill, so a reused packet keeps nothing from its former
    // datagram.
    packet.resetInfo = StreamResetInfo{};
    packet.extraPresent = false;
    packet.extraScale = 1;
    packet.extraValue = 0;
    packet.payloadOffset = 0;
    packet.payloadBytes = 0;

    const auto h = static_cast<std::size_t>(header.headerLength);
    // A length of 0 marks a header that failed to parse.
    if (h == 0 || h > datagram.size())
        return false;
    const std::span<const std::uint8_t> body = datagram.subspan(h);
    std::size_t consumed = 0;

    if (header.reset) {
        if (body.size() < StreamResetInfo::compactSize)
            return false;
        auto& block = packet.resetInfo.bytes;
        // The flags byte lies within the first 17 bytes, which both forms share, so it can be
        // tested before the form is known. Below version 3 the bit does not shorten the block.
        const bool compact = header.version == 3 && (body[StreamResetInfo::flagsIndex] & StreamResetInfo::compactForm);
        if (compact) {
            // The compact form leaves out block bytes 17-20 and 35-38, which are then zero.
            std::copy_n(body.begin(), 17, block.begin());
            std::copy_n(body.begin() + 17, 14, block.begin() + 21);
            std::copy_n(body.begin() + 31, 2, block.begin() + 39);
            consumed = StreamResetInfo::compactSize;
        } else {
            if (body.size() < StreamResetInfo::size)
                return false;
            std::copy_n(body.begin(), StreamResetInfo::size, block.begin());
            consumed = StreamResetInfo::size;
        }
        if (packet.resetInfo.flags() & StreamResetInfo::extraFollows) {
            if (body.size() - consumed < 3)
                return false;
            packet.extraPresent = true;
            packet.extraScale = expandExtraScale(body[consumed]);
            packet.extraValue = (body[consumed + 1] << 8) | body[consumed + 2];
            consumed += 3;
        }
        if (packet.resetInfo.flags() & StreamResetInfo::ancillaryFollows) {
            // consumed never exceeds body.size() here, so the unsigned subtraction cannot wrap.
            if (body.size() - consumed < 2)
                return false;
            const std::size_t n = body[consumed] | (std::size_t{body[consumed + 1]} << 8);  // little-endian
            if (body.size() - consumed - 2 < n)
                return false;
            // Counts the two length bytes as well: a 41-byte block, 3 extra bytes and 10 ancillary
            // bytes put the payload at offset 56.
            consumed += 2 + n;
        }
    }

    const std::size_t payloadBytes = body.size() - consumed;
    const std::size_t kept = std::min(payloadBytes, Packet::payloadCapacity);
    std::memcpy(packet.payload.data(), body.data() + consumed, kept);
    std::memset(packet.payload.data() + kept, 0, Packet::payloadCapacity - kept);
    packet.payloadOffset = static_cast<std::int32_t>(consumed);
    // The full length, not the stored one: for 3,000 bytes payload holds the first 2,048 while
    // payloadBytes says 3,000.
    packet.payloadBytes = static_cast<std::int32_t>(payloadBytes);
    return true;
}

} // namespace TRP
