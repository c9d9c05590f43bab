#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// A client's address as the server's defences judge it. An IPv4 client of the dual-stack listener
// arrives as an IPv4-mapped IPv6 address (::ffff:a.b.c.d) and is taken as the IPv4 address it is,
// so that the whitelist, the limits and the sessions see one address whichever way it came.
//
// A client is one whole address, IPv4 or IPv6 alike (`key`). An IPv6 /64 is one network segment,
// usually the station's whole network: counting it as one client would let any host of it (a
// stranger with four idle pages, or fifteen wrong log-ins) decide for every other host there. A
// machine that sends from many addresses of its /64 is a stranger with many addresses, which the
// limits in all hold back as they hold back one with many IPv4 addresses.
class PeerAddress {
public:
    PeerAddress() = default;
    static PeerAddress v4(std::uint32_t address) noexcept; // host order
    static PeerAddress v6(const std::array<std::uint8_t, 16>& bytes) noexcept; // network order; unmapped
    // "a.b.c.d", or an IPv6 address in any form inet_pton reads ("::1", "2001:db8::1").
    static std::optional<PeerAddress> parse(std::string_view text);

    bool isV6() const noexcept { return v6_; }
    std::uint32_t v4Address() const noexcept { return v4_; } // 0 for an IPv6 address
    const std::array<std::uint8_t, 16>& v6Bytes() const noexcept { return bytes_; }
    bool isLoopback() const noexcept; // 127.0.0.0/8 or ::1

    // "192.0.2.1" or "2001:db8::1": also the client as the sessions and the log-in brake name it.
    std::string text() const;
    // "192.0.2.1:8080" or "[2001:db8::1]:8080": an address and port as a browser's address bar
    // takes them.
    std::string authority(std::uint16_t port) const;

    // The address as a number pair, for tables keyed by client.
    struct Key {
        bool v6 = false;
        std::uint64_t high = 0; // 0 for IPv4
        std::uint64_t low = 0; // the IPv4 address in its low 32 bits
        bool operator==(const Key&) const = default;
    };
    Key key() const noexcept;
    // The network the address is a host of: an IPv6 address with its interface half (the low 64
    // bits) zeroed, an IPv4 address whole. For bounds shared by the hosts of one network, where a
    // machine that sends from ever-new addresses of its /64 must not count as a crowd of clients;
    // what a client holds on its own stays counted by `key`.
    PeerAddress network() const noexcept;

    bool operator==(const PeerAddress&) const = default;

private:
    bool v6_ = false;
    std::uint32_t v4_ = 0;
    std::array<std::uint8_t, 16> bytes_{};
};

template <> struct std::hash<PeerAddress::Key> {
    std::size_t operator()(const PeerAddress::Key& k) const noexcept
    {
        return std::hash<std::uint64_t>{}((k.high * 0x9E3779B97F4A7C15ull) ^ k.low ^ (k.v6 ? 0x5555u : 0u));
    }
};
