#pragma once

// Sets a terminal's input and output rate to any number of bits per second through the kernel's
// custom-rate interface (termios2 with BOTHER), keeping every other setting. Returns 0 or errno.
//
// Kept apart from SerialPort: the kernel's terminal structures this needs clash with the C
// library's <termios.h>, so the two are never included by the same source file.
namespace platform::serialdetail {
int setCustomRate(int fd, unsigned rate) noexcept;
} // namespace platform::serialdetail
