#pragma once

// A port for a test's own server that other processes are unlikely to take between the pick and
// the server's bind. A port the system hands out for a bind to port 0 lies in its ephemeral range,
// from which it also gives every outgoing connection and every unbound sender a port: with other
// tests connecting to servers beside this one, such a port was seen taken again within a second
// of the pick and held for seconds. So the pick is a free port below that range, at random.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <random>

namespace zoztest {

// Whether a socket of `type` (SOCK_STREAM or SOCK_DGRAM) may bind `port` on every address, IPv6
// and IPv4, as the decoder binds its stream ports; false where the system has no IPv6.
inline bool bindableEverywhere(int type, int port)
{
    const int fd = ::socket(AF_INET6, type, 0);
    if (fd < 0)
        return false;
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return free;
}

// Whether a socket of `type` may bind `port` on 127.0.0.1 and, where there is IPv6, on every
// address.
inline bool portBindable(int type, int port)
{
    const int v4 = ::socket(AF_INET, type, 0);
    if (v4 < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool free = ::bind(v4, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(v4);
    const int v6 = ::socket(AF_INET6, type, 0);
    if (v6 < 0)
        return free;
    ::close(v6);
    return free && bindableEverywhere(type, port);
}

// A free port of `type` below the system's ephemeral range (from 15,000 up, clear of the
// program's default ports); the system's own pick should that range be too small or full.
inline int freePort(int type)
{
    int ephemeralLow = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralLow;
    constexpr int lowest = 15000;
    if (ephemeralLow > lowest + 1000) {
        std::mt19937 pick(static_cast<std::uint32_t>(::getpid())
            ^ static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
        std::uniform_int_distribution<int> ports(lowest, ephemeralLow - 1);
        for (int attempt = 0; attempt < 100; ++attempt) {
            const int port = ports(pick);
            if (portBindable(type, port))
                return port;
        }
    }
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

} // namespace zoztest
