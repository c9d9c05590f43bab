/*
 * Reports the tray state in words, to the log and to the service manager, instead of drawing an
 * icon. Start and later changes build their status text in the same helper, so both have the same
 * form.
 */
#include "app/HeadlessTray.h"

#include "foundation/Logger.h"

#include <cstdlib>

using namespace ZozuzoriLogger;

namespace app {

HeadlessTray::HeadlessTray(Logger& logger, std::string tipText, platform::ServiceNotifier notifier, bool displayPresent)
    : logger_(logger)
    , tipText_(std::move(tipText))
    , notifier_(std::move(notifier))
    , displayPresent_(displayPresent)
{
}

bool HeadlessTray::displayFromEnvironment() noexcept
{
    // One variable with text is enough: an empty DISPLAY beside a filled WAYLAND_DISPLAY still
    // gives true.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0')
            return true;
    }
    return false;
}

std::string HeadlessTray::statusLine(TrayState state) const
{
    return tipText_ + ": " + std::string(trayStateText(state));
}

void HeadlessTray::started(TrayState state)
{
    logger_.log(LOG_INFO, "Tray state: {}", trayStateText(state));
    // Readiness and the first status travel in one message, one assignment to a line.
    notifier_.send("READY=1\nSTATUS=" + statusLine(state));
}

void HeadlessTray::showState(TrayState state)
{
    logger_.log(LOG_INFO, "Tray state: {}", trayStateText(state));
    notifier_.sendStatus(statusLine(state));
}

bool HeadlessTray::showUrl(std::string_view title, const std::string& url)
{
    logger_.log(LOG_INFO, "{}: {}", title, url);
    // Only tells the caller whether to start a browser; none is started here.
    return displayPresent_;
}

void HeadlessTray::stopping()
{
    notifier_.send("STOPPING=1\nSTATUS=" + tipText_ + ": stopping");
}

} // namespace app
