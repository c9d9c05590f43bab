/*
 * Reduces the decoder switch and stream fields to one state and names it.
 */
#include "app/Tray.h"

namespace app {

TrayState trayStateFor(bool decoderEnabled, std::int32_t streamState, std::int32_t packetsSeen) noexcept
{
    // The switch wins over the stream fields.
    if (!decoderEnabled)
        return TrayState::decoderOff;
    return streamState == 1 && packetsSeen == 1 ? TrayState::streamReceived : TrayState::noStream;
}

std::string_view trayStateText(TrayState state) noexcept
{
    switch (state) {
    case TrayState::decoderOff: return "decoder off";
    case TrayState::streamReceived: return "stream received";
    case TrayState::noStream: return "no stream";
    }
    // Reached only for a value outside the enumerators, such as 3.
    return "unknown";
}

} // namespace app
