#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace zoztest {

// True when this machine can bind the IPv6 loopback address (containers may run without IPv6).
inline bool ipv6Loopback()
{
    const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// A UDP port that nothing on this machine has bound, in either family: the receivers under test
// bind the IPv6 wildcard (dual-stack) or IPv4 addresses. The kernel picks it on the IPv6 side and
// the IPv4 side is checked while the probe still holds it. Without IPv6, the kernel picks it on
// the IPv4 side. The port is released before returning, so a test binds it soon after.
inline std::int32_t freeUdpPort()
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::uint16_t port = 0;
        const int v6 = ::socket(AF_INET6, SOCK_DGRAM, 0);
        if (v6 >= 0) {
            // IPv6 only, so that the IPv4 bind below tests the IPv4 side instead of colliding
            // with this probe.
            const int on = 1;
            ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_any;
            socklen_t length = sizeof a;
            if (::bind(v6, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0
                && ::getsockname(v6, reinterpret_cast<sockaddr*>(&a), &length) == 0)
                port = ntohs(a.sin6_port);
        }
        const int v4 = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in b{};
        b.sin_family = AF_INET;
        b.sin_addr.s_addr = htonl(INADDR_ANY);
        b.sin_port = htons(port);
        socklen_t length = sizeof b;
        const bool bound = ::bind(v4, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0
            && ::getsockname(v4, reinterpret_cast<sockaddr*>(&b), &length) == 0;
        ::close(v4);
        if (v6 >= 0)
            ::close(v6);
        // Port 0 asked the kernel for one (no IPv6 here): take what it gave.
        if (bound)
            return ntohs(b.sin_port);
    }
    return 0;
}

// A UDP sender to 127.0.0.1 or ::1. Tests send nowhere else.
class LoopbackSender {
public:
    LoopbackSender(bool ipv6, std::int32_t port)
    {
        fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
        if (ipv6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&to_);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(static_cast<std::uint16_t>(port));
            a->sin6_addr = in6addr_loopback;
            length_ = sizeof(sockaddr_in6);
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&to_);
            a->sin_family = AF_INET;
            a->sin_port = htons(static_cast<std::uint16_t>(port));
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length_ = sizeof(sockaddr_in);
        }
    }
    ~LoopbackSender()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    LoopbackSender(const LoopbackSender&) = delete;
    LoopbackSender& operator=(const LoopbackSender&) = delete;

    bool usable() const { return fd_ >= 0; }
    bool send(const std::vector<std::uint8_t>& bytes)
    {
        return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to_), length_)
            == static_cast<ssize_t>(bytes.size());
    }

private:
    int fd_ = -1;
    sockaddr_storage to_{};
    socklen_t length_ = 0;
};

} // namespace zoztest
