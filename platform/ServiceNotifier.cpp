#include "platform/ServiceNotifier.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace platform {

ServiceNotifier ServiceNotifier::fromEnvironment()
{
    const char* path = std::getenv("NOTIFY_SOCKET");
    return ServiceNotifier(path != nullptr ? path : "");
}

ServiceNotifier::ServiceNotifier(std::string socketPath)
    : socketPath_(std::move(socketPath))
{
}

bool ServiceNotifier::send(std::string_view message) const noexcept
{
    if (socketPath_.empty())
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The name must fit with room for the terminator of a path; a longer one names no socket we
    // could reach, so it is refused rather than cut.
    if (socketPath_.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, socketPath_.data(), socketPath_.size());
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath_.size());
    if (socketPath_[0] == '@')
        address.sun_path[0] = '\0'; // abstract name: no terminator counts
    else
        length += 1;

    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const ssize_t sent = ::sendto(
        fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), length);
    ::close(fd);
    return sent == static_cast<ssize_t>(message.size());
}

bool ServiceNotifier::sendStatus(std::string_view text) const noexcept
{
    char line[512];
    std::size_t n = 0;
    for (char c : std::string_view("STATUS="))
        line[n++] = c;
    for (char c : text) {
        if (n == sizeof line)
            break;
        line[n++] = (c == '\n' || c == '\r') ? ' ' : c;
    }
    return send(std::string_view(line, n));
}

} // namespace platform
