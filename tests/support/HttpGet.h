#pragma once

// A plain HTTP request as a script sends it: no browser headers, no keep-alive.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace zoztest {

// One HTTP/1.0 GET on 127.0.0.1; the whole reply, or empty.
inline std::string httpGet(int port, const std::string& path)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string reply;
    // A signal that a thread of the test's process takes (the C library's own, those of a library
    // that cancels its threads) interrupts a call: it goes on rather than ending the reply there.
    // A connect interrupted goes on by itself: asked again, it is under way or done.
    int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    while (connected != 0 && (errno == EINTR || errno == EALREADY))
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (connected != 0 && errno == EISCONN)
        connected = 0;
    if (connected == 0) {
        const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        for (std::size_t sent = 0; sent < request.size();) {
            const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            reply.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return reply;
}

} // namespace zoztest
