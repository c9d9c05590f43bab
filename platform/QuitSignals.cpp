/*
 * Turns quit signals into plain return values: blockQuitSignals keeps them pending,
 * waitForQuitSignal takes one off, and consoleEventFor translates its number. The first two build
 * their set with quitSignalSet, so what is waited for is exactly what was blocked.
 */
#include "platform/QuitSignals.h"

#include <signal.h>

#include <cerrno>
#include <ctime>

namespace platform {

namespace {

sigset_t quitSignalSet() noexcept
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

} // namespace

void blockQuitSignals() noexcept
{
    const sigset_t set = quitSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

int waitForQuitSignal(int timeoutMs) noexcept
{
    const sigset_t set = quitSignalSet();
    timespec timeout{};
    timeout.tv_sec = timeoutMs / 1000;
    // The remainder stays below one second, as sigtimedwait requires: 2500 ms becomes 2 s and
    // 500,000,000 ns.
    timeout.tv_nsec = static_cast<long>(timeoutMs % 1000) * 1'000'000L;
    for (;;) {
        const int signal = sigtimedwait(&set, nullptr, &timeout);
        if (signal > 0)
            return signal;
        // A timeout reports EAGAIN and ends here; only an interruption waits again.
        if (errno != EINTR)
            return 0;
    }
}

int consoleEventFor(int signal) noexcept
{
    switch (signal) {
    case SIGINT: return static_cast<int>(ConsoleEvent::interrupt);
    case SIGQUIT: return static_cast<int>(ConsoleEvent::breakKey);
    case SIGHUP: return static_cast<int>(ConsoleEvent::close);
    case SIGTERM: return static_cast<int>(ConsoleEvent::systemShutdown);
    default: return -1;
    }
}

} // namespace platform
