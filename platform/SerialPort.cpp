#include "platform/SerialPort.h"

#include "platform/SerialCustomRate.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

namespace platform {

struct SerialPort::SavedSettings {
    termios settings;
};

namespace {

// The rates that have a constant of their own; every other rate goes through the custom-rate
// interface.
speed_t standardSpeed(int rate) noexcept
{
    switch (rate) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return B0;
    }
}

} // namespace

SerialPort::SerialPort() noexcept = default;

SerialPort::~SerialPort()
{
    close();
}

std::string SerialPort::devicePath(std::string_view name)
{
    std::string_view rest = name;
    if (rest.size() > 3 && rest.substr(0, 3) == "COM") {
        rest.remove_prefix(3);
        if (!rest.empty() && rest.back() == ':')
            rest.remove_suffix(1);
        // At most 4 digits: far beyond any real port, and no overflow.
        bool digits = !rest.empty() && rest.size() <= 4;
        unsigned n = 0;
        for (char c : rest) {
            if (c < '0' || c > '9') {
                digits = false;
                break;
            }
            n = n * 10 + static_cast<unsigned>(c - '0');
        }
        if (digits && n >= 1)
            return "/dev/ttyS" + std::to_string(n - 1);
    }
    return std::string(name);
}

int SerialPort::open(const std::string& path) noexcept
{
    close();
    // Non-blocking: an open of a modem line must not wait for its carrier, and reads are timed
    // by poll() below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno;
    fd_ = fd;
    if (::isatty(fd_))
        ::ioctl(fd_, TIOCEXCL); // no sharing; refused silently where not supported
    return 0;
}

bool SerialPort::isTerminal() const noexcept
{
    return fd_ >= 0 && ::isatty(fd_);
}

int SerialPort::configure(int baudRate) noexcept
{
    if (fd_ < 0)
        return EBADF;
    termios settings{};
    if (::tcgetattr(fd_, &settings) != 0)
        return errno; // ENOTTY for a file or a pipe
    if (!saved_) {
        saved_.reset(new (std::nothrow) SavedSettings{settings});
        if (!saved_)
            return ENOMEM; // unchanged: nothing to restore
    }

    // Raw input: bytes as they arrive, no line editing, echo, signals or translation.
    settings.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    settings.c_cflag |= CREAD | CLOCAL;
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;

    const speed_t speed = standardSpeed(baudRate);
    if (baudRate > 0) {
        settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
        settings.c_cflag |= CS8;
        if (speed != B0) {
            ::cfsetispeed(&settings, speed);
            ::cfsetospeed(&settings, speed);
        }
    }
    if (::tcsetattr(fd_, TCSANOW, &settings) != 0)
        return errno;
    if (baudRate > 0 && speed == B0)
        return serialdetail::setCustomRate(fd_, static_cast<unsigned>(baudRate));
    return 0;
}

SerialPort::ReadResult SerialPort::read(char* buffer, std::size_t capacity, int timeout_ms) noexcept
{
    if (fd_ < 0)
        return {ReadStatus::Failed, 0, EBADF};
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeout_ms);
    if (ready < 0)
        return errno == EINTR ? ReadResult{ReadStatus::Timeout, 0, 0} : ReadResult{ReadStatus::Failed, 0, errno};
    if (ready == 0)
        return {ReadStatus::Timeout, 0, 0};
    const ssize_t n = ::read(fd_, buffer, capacity);
    if (n > 0)
        return {ReadStatus::Data, static_cast<std::size_t>(n), 0};
    if (n == 0)
        return {ReadStatus::EndOfFile, 0, 0};
    if (errno == EAGAIN || errno == EINTR)
        return {ReadStatus::Timeout, 0, 0};
    return {ReadStatus::Failed, 0, errno};
}

void SerialPort::close() noexcept
{
    if (fd_ >= 0) {
        if (saved_)
            ::tcsetattr(fd_, TCSANOW, &saved_->settings);
        if (::isatty(fd_))
            ::ioctl(fd_, TIOCNXCL);
        ::close(fd_);
        fd_ = -1;
    }
    saved_.reset();
}

std::string SerialPort::errorText(int error)
{
    char buffer[256];
    // The GNU form returns a pointer that may or may not be the buffer.
    const char* text = ::strerror_r(error, buffer, sizeof buffer);
    return text != nullptr ? std::string(text) : std::string();
}

} // namespace platform
