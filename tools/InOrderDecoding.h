#pragma once

#include "codec/DecodeContext.h"
#include "codec/TrpPacket.h"
#include "codec/ZozuzoriBlockDecoder.h"

namespace zoztools {

// Decodes one framed packet of a stream whose packets come in order, as the receiver does. A reset
// packet goes to the reset step alone, which decodes its audio as well: handing it to
// decodePacket after that would decode the same block a second time, and the prediction state
// would then no longer be the sender's (at high rates the steps run away from there to the next
// reset packet). A reset packet the context does not expect (the first, or a stream looped back
// to its start) opens the context at its timestamp, as the receiver's fresh context would be.
// Returns false when the packet did not decode; the context's errorState then stays set.
bool decodeInOrder(ZozuzoriBlockDecoder& decoder, const TRP::Packet& packet, DecodeContext& context) noexcept;

} // namespace zoztools
