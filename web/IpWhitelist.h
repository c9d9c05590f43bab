#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One admitted address range: the address a.b.c.d as a*2^24 + b*2^16 + c*2^8 + d and the number
// of leading bits that must match (32: the whole address).
struct IpWhitelistEntry {
    std::uint32_t address = 0;
    std::int32_t prefix = 32;

    bool operator==(const IpWhitelistEntry&) const = default;
};

// The IPv4 whitelist of the web server. Entry 0 is always 127.0.0.1/32; the operator's text adds
// at most 2,047 more. Entries are separated by NUL, space, comma or semicolon:
//   a.b.c.d          one address
//   a.b.c.d/n        the n leading bits
//   a.b/n, a.b.c/n   missing trailing octets are 0
//   a.b.c.*          each trailing star octet is 0 and takes 8 bits off the prefix
//   /n               0.0.0.0/n ("/0" admits every address)
//   a.b, a.b.c       missing octets are 0, prefix 32
// Letters inside an entry are skipped; an octet above 255 carries into the next higher one.
//
// A typing error must never open the server: an entry with too many dots, a slash without
// digits after it or a prefix above 32 yields no entry at all (where a literal reading would admit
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
    static bool matches(const IpWhitelistEntry& entry, std::uint32_t address) noexcept;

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
