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

// Whether a socket of `type` (SOCK_STREAM or SOCK_DGRAM) may bind `port` on 127.0.0.1 and on
// every address (IPv6 with IPv4 mapped, as the decoder binds its stream ports).
inline bool portBindable(int type, int port)
{
    bool free = true;
    const int v4 = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    free = v4 >= 0 && ::bind(v4, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (v4 >= 0)
        ::close(v4);
    const int v6 = ::socket(AF_INET6, type, 0);
    if (free && v6 >= 0) { // no IPv6 here: the IPv4 bind decides
        int off = 0;
        ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 b{};
        b.sin6_family = AF_INET6;
        b.sin6_addr = in6addr_any;
        b.sin6_port = htons(static_cast<std::uint16_t>(port));
        free = ::bind(v6, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0;
    }
    if (v6 >= 0)
        ::close(v6);
    return free;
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
