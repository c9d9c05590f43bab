#pragma once

namespace platform {

// Ctrl-C and SIGTERM end the program in order. The signals are blocked in every thread (call this
// first thing in main, before any thread starts, so that threads inherit the mask) and the main
// thread takes them synchronously with waitForQuitSignal, where it may log and shut down at
// leisure instead of doing that work inside a signal handler.
void blockQuitSignals() noexcept;

// Waits up to timeoutMs for SIGINT, SIGTERM or SIGHUP (the console closing); returns the signal
// number, or 0 when none arrived in time.
int waitForQuitSignal(int timeoutMs) noexcept;

} // namespace platform
