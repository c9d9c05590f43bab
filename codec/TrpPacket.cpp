/*
 * Frames a datagram body by moving one offset, `consumed`, over the optional blocks in wire order;
 * whatever is left is the payload.
 */
#include "codec/TrpPacket.h"

#include <algorithm>
#include <cstring>

namespace TRP {

// For e = 100 the value grows through 168, 272, 416 and 576 to 640, where the threshold 1,024 ends
// the doubling. Values up to 32 stay as they are.
std::int32_t expandExtraScale(std::uint8_t e) noexcept
{
    std::int32_t value = e;
    for (std::int32_t threshold = 32; threshold <= 8192; threshold *= 2)
        if (value > threshold)
            value = threshold + 2 * (value - threshold);
    return value;
}

bool Packet::readBody(std::span<const std::uint8_t> body) noexcept
{
    // A packet object may be reused, so fields of an earlier reset packet are cleared before the
    // first return.
    extraPresent = false;
    extraScale = 1;
    extraValue = 0;
    ancillaryPresent = false;
    ancillaryOffset = 0;
    ancillaryLength = 0;
    payloadOffset = 0;
    payloadBytes = 0;
    resetInfo.bytes.fill(0);

    std::size_t consumed = 0;
    if (reset) {
        consumed = resetInfo.extract(body, version);
        if (consumed == 0)
            return false;
        if (resetInfo.flags() & StreamResetInfo::extraFollows) {
            if (body.size() - consumed < 3)
                return false;
            extraPresent = true;
            extraScale = expandExtraScale(body[consumed]);
            extraValue = (body[consumed + 1] << 8) | body[consumed + 2];
            consumed += 3;
        }
        if (resetInfo.flags() & StreamResetInfo::ancillaryFollows) {
            if (body.size() - consumed < 2)
                return false;
            // The one little-endian field of the stream.
            const std::size_t n = body[consumed] | (std::size_t{body[consumed + 1]} << 8);
            // Comparing by subtraction cannot wrap, since the check above left at least 2 bytes
            // after `consumed`.
            if (body.size() - consumed - 2 < n)
                return false;
            ancillaryPresent = true;
            ancillaryOffset = static_cast<std::int32_t>(consumed + 2);
            ancillaryLength = static_cast<std::int32_t>(n);
            consumed += 2 + n;
        }
    }

    // Datagrams are at most 2,048 bytes, so the counts fit in 32 bits.
    const std::size_t remaining = body.size() - consumed;
    const std::size_t kept = std::min(remaining, payloadCapacity);
    if (kept != 0)
        std::memcpy(payload.data(), body.data() + consumed, kept);
    // Clearing the tail removes bytes of an earlier payload. payloadBytes below still reports the
    // full length, even when fewer bytes were kept.
    std::memset(payload.data() + kept, 0, payloadCapacity - kept);
    payloadOffset = static_cast<std::int32_t>(consumed);
    payloadBytes = static_cast<std::int32_t>(std::min<std::size_t>(remaining, 0x7fffffff));
    return true;
}

} // namespace TRP
