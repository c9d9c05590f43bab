#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace zoztest {

// Moves the calling thread into a network namespace of its own, with only a loopback interface,
// brought up with multicast on. Sockets belong to the namespace of the thread that opens them, so
// what the thread opens afterwards cannot reach a real network. Needs root. Returns "" on success,
// otherwise what failed; a text beginning with "unshare" means this machine gives no namespaces.
inline std::string enterPrivateNetwork()
{
    if (::unshare(CLONE_NEWNET) != 0)
        return std::string("unshare: ") + std::strerror(errno);
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return std::string("socket: ") + std::strerror(errno);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP | IFF_MULTICAST;
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return ok ? std::string() : std::string("could not bring up lo");
}

// Gives the loopback interface of the calling thread's network namespace (enterPrivateNetwork)
// one more IPv6 address, so that clients can send from the hosts of an IPv6 network. The loopback
// interface runs no duplicate address detection: the address may be bound at once. Returns "" on
// success, otherwise what failed.
inline std::string addLoopbackAddress6(const char* address, unsigned prefix = 64)
{
    // The kernel's own request (linux/ipv6.h), which the C library does not declare.
    struct {
        in6_addr address;
        std::uint32_t prefix;
        int index;
    } request{};
    if (::inet_pton(AF_INET6, address, &request.address) != 1)
        return std::string("not an IPv6 address: ") + address;
    request.prefix = prefix;
    request.index = static_cast<int>(::if_nametoindex("lo"));
    const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0)
        return std::string("socket: ") + std::strerror(errno);
    const bool ok = ::ioctl(fd, SIOCSIFADDR, &request) == 0;
    const std::string why = ok ? std::string() : std::string("adding ") + address + ": " + std::strerror(errno);
    ::close(fd);
    return why;
}

// Sends one datagram to an IPv4 multicast group through the loopback interface.
inline bool sendToGroup(const char* group, int port, const void* data, std::size_t size)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    in_addr loopback{};
    ::inet_pton(AF_INET, "127.0.0.1", &loopback);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool sent = ::inet_pton(AF_INET, group, &to.sin_addr) == 1
        && ::sendto(fd, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == static_cast<ssize_t>(size);
    ::close(fd);
    return sent;
}

} // namespace zoztest
