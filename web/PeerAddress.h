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
// The client as the limits count it (`group`): an IPv4 address on its own; an IPv6 address with its
// whole /64 network, because one machine on an IPv6 network may send from any address of its /64
// (temporary addresses change by the day, and a host can take thousands), while one /64 is one
// network segment. The connection bounds, the sessions' binding to their client and the log-in
// brake's count per client all take this group; IPv6 loopback (::1) is a client of its own.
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

    // "192.0.2.1" or "2001:db8::1".
    std::string text() const;
    // The client as the limits count it: text() for IPv4 and IPv6 loopback, else "2001:db8:1:2::/64".
    std::string group() const;
    // "192.0.2.1:8080" or "[2001:db8::1]:8080": an address and port as a browser's address bar
    // takes them.
    std::string authority(std::uint16_t port) const;

    // The group as a number pair, for tables keyed by client.
    struct GroupKey {
        std::uint64_t high = 0;
        std::uint64_t low = 0;
        bool operator==(const GroupKey&) const = default;
    };
    GroupKey groupKey() const noexcept;

    bool operator==(const PeerAddress&) const = default;

private:
    bool v6_ = false;
    std::uint32_t v4_ = 0;
    std::array<std::uint8_t, 16> bytes_{};
};

template <> struct std::hash<PeerAddress::GroupKey> {
    std::size_t operator()(const PeerAddress::GroupKey& k) const noexcept
    {
        return std::hash<std::uint64_t>{}(k.high * 0x9E3779B97F4A7C15ull ^ k.low);
    }
};
