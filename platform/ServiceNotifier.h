#pragma once

#include <string>
#include <string_view>

namespace platform {

// The service manager's readiness and status protocol: one datagram of "KEY=value" lines to the
// UNIX socket named by $NOTIFY_SOCKET (a path, or an abstract name written with a leading '@').
// Outside a service there is no such socket and every send does nothing. No library is needed:
// the protocol is the datagram.
class ServiceNotifier {
public:
    // Takes $NOTIFY_SOCKET as it is at the call.
    static ServiceNotifier fromEnvironment();

    // An empty path gives a notifier that sends nothing.
    explicit ServiceNotifier(std::string socketPath = {});

    bool active() const noexcept { return !socketPath_.empty(); }
    const std::string& socketPath() const noexcept { return socketPath_; }

    // Sends `message` ("READY=1", "STOPPING=1", "STATUS=..." or several such lines) as one
    // datagram. Returns false when there is no socket or the send failed; callers carry on either
    // way, since the program runs the same with or without a service manager.
    bool send(std::string_view message) const noexcept;

    // "STATUS=<text>", with line breaks in the text turned into blanks so that the text stays one
    // assignment.
    bool sendStatus(std::string_view text) const noexcept;

private:
    std::string socketPath_;
};

} // namespace platform
