#include "tools/InOrderDecoding.h"

namespace zoztools {

bool decodeInOrder(ZozuzoriBlockDecoder& decoder, const TRP::Packet& packet, DecodeContext& context) noexcept
{
    if (!packet.reset)
        return decoder.decodePacket(packet, context);
    if (context.free || context.expectedTimestamp != packet.timestamp) {
        context.free = false;
        context.openTimestamp = packet.timestamp;
        context.expectedTimestamp = packet.timestamp;
    }
    context.errorState = false;
    decoder.decodeResetPacket(packet, context);
    return !context.errorState; // every failure of the reset step and of its decode sets it
}

} // namespace zoztools
