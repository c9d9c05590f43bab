/*
 * Turns a parsed header and its datagram into a packet: header fields first, then the body from
 * the bytes behind the header. The fields are filled even when false is returned, so only the
 * result tells whether the packet is usable.
 */
#include "reception/PacketFraming.h"

namespace TRP {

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

    const auto h = static_cast<std::size_t>(header.headerLength);
    // A header as long as the datagram passes: readBody then gets an empty span and decides.
    if (h == 0 || h > datagram.size()) {
        packet.readBody({}); // clears what the last packet left; fails the same way for a reset
        return false;
    }
    return packet.readBody(datagram.subspan(h));
}

} // namespace TRP
