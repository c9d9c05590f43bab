#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>

// Where a datagram came from: an IPv4 or IPv6 address and port, IPv4-mapped IPv6 addresses
// folded to IPv4, so that one sender is one sender on a dual-stack socket.
struct SenderAddress {
    std::array<std::uint8_t, 16> address{}; // IPv4 in the first 4 bytes
    std::uint16_t port = 0;
    bool ipv6 = false;
    bool known = false; // false when the socket reported no address

    static SenderAddress from(const sockaddr_storage& storage) noexcept;
    bool operator==(const SenderAddress&) const = default;
    // "192.0.2.7:5000" or "[2001:db8::7]:5000" into `buffer`; returns it. "unknown sender" without
    // an address. Never allocates.
    const char* format(char* buffer, std::size_t size) const noexcept;
};

// What the datagrams of each sender have looked like lately, to tell a sender whose packets this
// receiver cannot read (a protected stream without the key, anything else that is not a stream)
// from a stream with the odd bad datagram, and to report such a sender once instead of once per
// datagram. A sender becomes unreadable when at least 8 of its last 16 datagrams could not be read
// (a protected stream read without its key fails about 3 in 4), and readable again after 16 in a
// row that could. Fixed table of 16 senders, the one heard from longest ago making way; no
// allocation. Processing thread only.
class SenderWatch {
public:
    static constexpr std::size_t capacity = 16;
    static constexpr int window = 16;
    static constexpr int unreadableThreshold = 8;

    // What a datagram's verdict changed for its sender.
    enum class Change { none, becameUnreadable, becameReadable };

    // Records whether a datagram of `sender` could be read; `versionValid` says whether its first
    // byte was a version this receiver knows (a protected stream keeps it in clear).
    Change record(const SenderAddress& sender, bool readable, bool versionValid) noexcept;
    bool unreadable(const SenderAddress& sender) const noexcept;
    // Of the sender's unreadable datagrams, whether most had a known version byte: the mark of a
    // protected stream rather than of datagrams that are no stream at all.
    bool looksProtected(const SenderAddress& sender) const noexcept;
    void clear() noexcept;

private:
    struct Entry {
        SenderAddress sender;
        std::uint16_t history = 0; // bit set: that datagram could not be read; newest in bit 0
        int seen = 0; // datagrams recorded, up to window
        int unreadableWithVersion = 0;
        int unreadableTotal = 0;
        bool unreadable = false;
        std::uint64_t lastUse = 0;
        bool used = false;
    };

    const Entry* find(const SenderAddress& sender) const noexcept;

    std::array<Entry, capacity> entries_{};
    std::uint64_t clock_ = 0;
};
