#pragma once

#include "app/Tray.h"
#include "platform/ServiceNotifier.h"

#include <string>

namespace ZozuzoriLogger {
class Logger;
}

namespace app {

// The tray of a program without a desktop. Every state change goes to the log as
// "Tray state: <state>" and, under a service manager, to its status line as
// "<tip text>: <state>"; start-up and shut-down are reported to the service manager (READY=1,
// STOPPING=1). An address asked for is logged; a browser is started only when a display is
// present.
class HeadlessTray final : public Tray {
public:
    // `tipText` is what a desktop tray would show on hovering ("Crvl" and the version).
    HeadlessTray(
        ZozuzoriLogger::Logger& logger, std::string tipText, platform::ServiceNotifier notifier, bool displayPresent);

    // Whether a graphical display is reachable ($DISPLAY or $WAYLAND_DISPLAY set and not empty).
    static bool displayFromEnvironment() noexcept;

    void started(TrayState state) override;
    void showState(TrayState state) override;
    bool showUrl(std::string_view title, const std::string& url) override;
    void stopping() override;

private:
    std::string statusLine(TrayState state) const;

    ZozuzoriLogger::Logger& logger_;
    const std::string tipText_;
    const platform::ServiceNotifier notifier_;
    const bool displayPresent_;
};

} // namespace app
