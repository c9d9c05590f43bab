/*
 * Checks how the tray without a display reports state: as log lines, as datagrams to a service
 * manager's socket, and as the return value that tells a caller whether to open a browser. The
 * tests drive a real tray and logger, with a capture attached to the logger before the tray logs
 * anything. Where a manager takes part, a local socket bound in a temporary folder plays it and is
 * drained after the last call. Log lines are compared once the logger has shut down.
 */
#include "app/HeadlessTray.h"
#include "foundation/Logger.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using app::TrayState;

// The service manager's end of the notification socket.
class ManagerSocket {
public:
    explicit ManagerSocket(const std::string& path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Zero-filled, so the bytes after the copied path end it; the path must therefore be
        // shorter than sun_path.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), path.size());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << "bind";
    }
    ~ManagerSocket() { ::close(fd_); }
    // Every datagram that waits.
    std::vector<std::string> takeAll()
    {
        std::vector<std::string> datagrams;
        char buffer[1024];
        ssize_t n;
        // One recv takes one datagram, so message boundaries survive. MSG_DONTWAIT turns an empty
        // queue into -1, which ends the loop instead of blocking; a datagram of length 0 would
        // still be kept as an empty string.
        while ((n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0)
            datagrams.emplace_back(buffer, static_cast<std::size_t>(n));
        return datagrams;
    }

private:
    int fd_ = -1;
};

TEST(HeadlessTrayTest, TheStateGoesToTheLogAndTheServiceManagersStatusLine)
{
    zoztest::TemporaryFolder folder;
    // Bound before the tray exists, since a datagram sent to a path nobody has bound is lost.
    ManagerSocket manager(folder / "notify");
    ZozuzoriLogger::Logger logger;
    auto capture = zoztest::attachCapture(logger);
    app::HeadlessTray tray(logger, "Crvl 1.2.3", platform::ServiceNotifier(folder / "notify"), false);

    tray.started(TrayState::decoderOff);
    tray.showState(TrayState::noStream);
    tray.showState(TrayState::streamReceived);
    tray.showState(TrayState::decoderOff);
    tray.stopping();
    // Five calls give five datagrams: READY=1 and STOPPING=1 each share one with their status
    // text.
    EXPECT_EQ(manager.takeAll(),
        (std::vector<std::string>{"READY=1\nSTATUS=Crvl 1.2.3: decoder off", "STATUS=Crvl 1.2.3: no stream",
            "STATUS=Crvl 1.2.3: stream received", "STATUS=Crvl 1.2.3: decoder off",
            "STOPPING=1\nSTATUS=Crvl 1.2.3: stopping"}));
    logger.shutdown();
    EXPECT_EQ(capture->messagesContaining("Tray state: "),
        (std::vector<std::string>{"Tray state: decoder off", "Tray state: no stream", "Tray state: stream received",
            "Tray state: decoder off"}));
}

TEST(HeadlessTrayTest, WithoutAServiceManagerOnlyTheLogShowsTheState)
{
    ZozuzoriLogger::Logger logger;
    auto capture = zoztest::attachCapture(logger);
    app::HeadlessTray tray(logger, "Crvl 1.2.3", platform::ServiceNotifier(), false);
    tray.started(TrayState::noStream);
    tray.stopping();
    logger.shutdown();
    // Unfiltered, so this also shows that stopping() logs nothing.
    EXPECT_EQ(capture->messages(), (std::vector<std::string>{"Tray state: no stream"}));
}

TEST(HeadlessTrayTest, AnAddressIsLoggedAndABrowserWantedOnlyWithADisplay)
{
    ZozuzoriLogger::Logger logger;
    auto capture = zoztest::attachCapture(logger);
    app::HeadlessTray headless(logger, "Crvl", platform::ServiceNotifier(), false);
    app::HeadlessTray desktop(logger, "Crvl", platform::ServiceNotifier(), true);
    // Both trays log the address; the result differs with the constructor's last argument alone.
    EXPECT_FALSE(headless.showUrl("Open web interface", "http://127.0.0.1:8080/"));
    EXPECT_TRUE(desktop.showUrl("View log files", "http://127.0.0.1:8080/log/"));
    logger.shutdown();
    EXPECT_EQ(capture->messages(),
        (std::vector<std::string>{
            "Open web interface: http://127.0.0.1:8080/", "View log files: http://127.0.0.1:8080/log/"}));
}

TEST(HeadlessTrayTest, ADisplayIsPresentWhenEitherDisplayVariableIsSet)
{
    // An empty variable counts as unset, as the second row shows.
    const struct {
        const char* display;
        const char* wayland;
        bool present;
    } cases[] = {
        {nullptr, nullptr, false},
        {"", "", false},
        {":0", nullptr, true},
        {nullptr, "wayland-0", true},
    };
    for (const auto& c : cases) {
        // Each round sets or removes both variables, so the ":0" of the third row is gone before
        // the fourth tests Wayland alone.
        c.display ? ::setenv("DISPLAY", c.display, 1) : ::unsetenv("DISPLAY");
        c.wayland ? ::setenv("WAYLAND_DISPLAY", c.wayland, 1) : ::unsetenv("WAYLAND_DISPLAY");
        EXPECT_EQ(app::HeadlessTray::displayFromEnvironment(), c.present)
            << (c.display ? c.display : "(unset)") << " " << (c.wayland ? c.wayland : "(unset)");
    }
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
}

} // namespace
