#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

// A serial device (or any other readable device or file) opened for reading by name, with reads
// that wait a bounded time so that the reading thread can notice a stop request.
//
// A terminal is switched to raw input (no line buffering, no echo, no character translation)
// while it is open, and optionally to a given rate with 8 data bits, no parity and one stop bit;
// its own settings are saved first and put back by close(). Anything that is not a terminal (a
// pipe, a file) is read as it is. The header leaves the C library's terminal structures out, so
// that code which needs the kernel's own (they clash) can use the port too.
class SerialPort {
public:
    enum class ReadStatus {
        Data, // `bytes` bytes were read
        Timeout, // nothing arrived within the wait
        EndOfFile, // the device reports its end (a file's end, a hung-up terminal)
        Failed, // the read failed with `error`
    };
    struct ReadResult {
        ReadStatus status;
        std::size_t bytes;
        int error; // errno of a failed read, else 0
    };

    SerialPort() noexcept;
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // The path a port name stands for: "COM<n>" or "COM<n>:" with n >= 1 is the n-th serial port,
    // /dev/ttyS<n-1>; any other name is a path and returned unchanged.
    static std::string devicePath(std::string_view name);

    // Opens `path` for reading, closing any device open before. Returns 0, or the errno of the
    // failed open. Terminals are opened without becoming the controlling terminal and without
    // waiting for a carrier, and are claimed for exclusive use.
    int open(const std::string& path) noexcept;

    // For a terminal: saves its settings (close() restores them) and switches it to raw input;
    // with `baudRate` above 0 also sets that rate (rates without a standard constant, such as
    // 14,400 or 256,000, through the kernel's custom-rate interface) and 8N1 framing. Returns 0,
    // ENOTTY for a device that is not a terminal (read as it is), or the errno of the failure.
    int configure(int baudRate) noexcept;

    // Waits up to `timeout_ms` for input, then reads what is there, at most `capacity` bytes.
    ReadResult read(char* buffer, std::size_t capacity, int timeout_ms) noexcept;

    // Restores a terminal's saved settings and closes the device; nothing when none is open.
    void close() noexcept;

    bool isOpen() const noexcept { return fd_ >= 0; }
    bool isTerminal() const noexcept;

    // The system's text for an errno value.
    static std::string errorText(int error);

private:
    struct SavedSettings; // the terminal's own settings; the C library's terminal structure

    int fd_ = -1;
    std::unique_ptr<SavedSettings> saved_; // set while a terminal's settings are to be restored
};

} // namespace platform
