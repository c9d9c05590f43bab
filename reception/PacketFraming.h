#pragma once

#include "codec/TrpPacket.h"
#include "reception/TrpHeader.h"

#include <cstdint>
#include <span>

namespace TRP {

// Fills `packet` from a parsed header and the datagram it came from: copies the header fields,
// then frames the body (reset block, extra bytes, ancillary block, up to 2,048 payload
// bytes) with Packet::readBody. Other fields (recovered, arrival, port) are the caller's. Returns
// false, leaving the packet unusable, when the header is longer than the datagram or the reset
// block, the extra bytes or the ancillary block run past its end.
bool frameBody(std::span<const std::uint8_t> datagram, const Header& header, Packet& packet) noexcept;

} // namespace TRP
