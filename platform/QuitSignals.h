#pragma once

namespace platform {

// The quit signals (SIGINT, SIGQUIT, SIGHUP, SIGTERM) end the program in order. They are blocked in
// every thread (call this first thing in main, before any thread starts, so that threads inherit
// the mask) and one thread takes them synchronously with waitForQuitSignal, where it may log and
// shut down at leisure instead of doing that work inside a signal handler. SIGPIPE is ignored for
// the whole process: a write to a peer that has gone must fail with EPIPE, not end the program.
void blockQuitSignals() noexcept;

// Waits up to timeoutMs for one of the quit signals; returns the signal number, or 0 when none
// arrived in time.
int waitForQuitSignal(int timeoutMs) noexcept;

// The console events the program's shut-down is written against.
enum class ConsoleEvent : int {
    interrupt = 0, // Ctrl-C
    breakKey = 1, // Ctrl-Break (Ctrl-\ on a terminal)
    close = 2, // the console went away
    systemShutdown = 6, // the system or the service manager stops the program
};

// The console event a quit signal stands for: SIGINT interrupt, SIGQUIT break, SIGHUP close,
// SIGTERM system shut-down. Returns -1 for any other signal.
int consoleEventFor(int signal) noexcept;

} // namespace platform
