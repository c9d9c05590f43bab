#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace app {

// What the tray shows of the stream, computed afresh on every poll.
enum class TrayState : std::int32_t {
    decoderOff = 0, // the decoder is switched off
    streamReceived = 1, // switched on and packets arrive
    noStream = 2, // switched on, and no packet yet or the stream was lost
};

// The tray state of a decoder switch and the two stream-state fields of the instance: received
// exactly when the stream state is 1 (packets arriving) and packets have been seen at all.
TrayState trayStateFor(bool decoderEnabled, std::int32_t streamState, std::int32_t packetsSeen) noexcept;

// "decoder off", "stream received", "no stream".
std::string_view trayStateText(TrayState state) noexcept;

// Where the program shows itself to the operator: the tray of a desktop, or on a headless box
// the log and the service manager's status line.
class Tray {
public:
    virtual ~Tray() = default;

    // Start-up is complete: the settings are applied and the web interface runs.
    virtual void started(TrayState state) = 0;
    // The tray state changed.
    virtual void showState(TrayState state) = 0;
    // A menu entry or a click asks for `url` (`title` is the entry's text). Returns true when a
    // browser should be started for it.
    virtual bool showUrl(std::string_view title, const std::string& url) = 0;
    // The program is shutting down.
    virtual void stopping() = 0;
};

} // namespace app
