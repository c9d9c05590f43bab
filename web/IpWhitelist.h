#pragma once

#include "web/PeerAddress.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One admitted address range: the address a.b.c.d as a*2^24 + b*2^16 + c*2^8 + d and the number
// of leading bits that must match (32: the whole address); or, for an IPv6 range, its 16 bytes and
// 0 to 128 leading bits.
struct IpWhitelistEntry {
    std::uint32_t address = 0;
    std::int32_t prefix = 32;
    bool v6 = false;
    std::array<std::uint8_t, 16> address6{};

    bool operator==(const IpWhitelistEntry&) const = default;
};

// The whitelist of the web server. Entry 0 is always 127.0.0.1/32, and IPv6 loopback (::1) is
// always admitted too; the operator's text adds at most 2,047 more. Entries are separated by NUL,
// space, comma or semicolon:
//   a.b.c.d          one address
//   a.b.c.d/n        the n leading bits
//   a.b/n, a.b.c/n   missing trailing octets are 0
//   a.b.c.*          each trailing star octet is 0 and takes 8 bits off the prefix
//   /n               0.0.0.0/n ("/0" admits every address)
//   a.b, a.b.c       missing octets are 0, prefix 32
//   x:x::x, x:x::/n  an IPv6 address or network (any form with a colon; n from 0 to 128)
// Letters inside an IPv4 entry are skipped; an octet above 255 carries into the next higher one.
// An entry of prefix 0 ("/0", "0.0.0.0/0", "::/0") admits every address, IPv6 as well as IPv4;
// otherwise an IPv4 entry admits IPv4 clients and an IPv6 entry IPv6 ones (an IPv4 client of the
// dual-stack listener is judged by its IPv4 address).
//
// A typing error must never open the server: an entry with too many dots, a slash without
// digits after it, a prefix above 32 (128 for IPv6) or a colon in what is no IPv6 address (such as
// "192.168.1.1:8080") yields no entry at all (where a literal reading would admit
// everyone), and every such piece of text is listed in rejected() so that its owner can report
// it. A text without any valid entry therefore admits only loopback.
class IpWhitelist {
public:
    static constexpr std::size_t maxEntries = 2048; // entry 0 included
    static constexpr std::size_t maxTextLength = 8192; // longer texts are cut
    static constexpr std::uint32_t loopback = 0x7F000001u;

    IpWhitelist();
    explicit IpWhitelist(std::string_view text);

    // Replaces the entries with those of the text (cut at maxTextLength characters).
    void parse(std::string_view text);
    // Parses again only when the text (cut) differs from the one parsed last; true when it did.
    bool refresh(std::string_view text);

    // True when some entry admits the address (host order, most significant octet first).
    bool admits(std::uint32_t address) const noexcept;
    bool admits(const PeerAddress& address) const noexcept;
    static bool matches(const IpWhitelistEntry& entry, std::uint32_t address) noexcept;
    static bool matches(const IpWhitelistEntry& entry, const PeerAddress& address) noexcept;

    const std::vector<IpWhitelistEntry>& entries() const noexcept { return entries_; }
    // The pieces of the last parsed text that looked like entries but were refused.
    const std::vector<std::string>& rejected() const noexcept { return rejected_; }
    const std::string& text() const noexcept { return text_; }

    // "a.b.c.d" of an address in host order.
    static std::string dotted(std::uint32_t address);

private:
    std::string text_;
    std::vector<IpWhitelistEntry> entries_;
    std::vector<std::string> rejected_;
};
