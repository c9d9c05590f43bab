/*
 * Turns the operator's whitelist text into address ranges and tests client addresses against them.
 * Both constructors and refresh() go through parse(), which walks the text once and leaves the
 * ranges in entries_, the refused pieces in rejected_ and the text as cut in text_, for the next
 * refresh() to compare. A piece with a colon goes whole to v6Entry(); the others are read octet by
 * octet during the walk. admits() tries the entries until matches() accepts one, so their order
 * does not affect the answer.
 */
#include "web/IpWhitelist.h"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>

namespace {

// "x:x::x" or "x:x::x/n": the IPv6 entry a piece of text with a colon must be, or none.
std::optional<IpWhitelistEntry> v6Entry(std::string_view piece)
{
    // Spaces are separators and never get here, but tabs and line ends stay in a piece, and
    // inet_pton would refuse an address that carries them.
    while (!piece.empty() && (piece.front() == '\t' || piece.front() == '\r' || piece.front() == '\n'))
        piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == '\t' || piece.back() == '\r' || piece.back() == '\n'))
        piece.remove_suffix(1);
    IpWhitelistEntry entry;
    entry.v6 = true;
    entry.prefix = 128;
    const std::size_t slash = piece.find('/');
    if (slash != std::string_view::npos) {
        const std::string_view digits = piece.substr(slash + 1);
        // Three digits are enough for 128 and keep the sum below from overflowing; "::/" and
        // "::/0064" are both refused.
        if (digits.empty() || digits.size() > 3)
            return std::nullopt;
        int prefix = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9')
                return std::nullopt;
            prefix = prefix * 10 + (c - '0');
        }
        if (prefix > 128)
            return std::nullopt;
        entry.prefix = prefix;
        piece = piece.substr(0, slash);
    }
    if (piece.empty() || piece.size() >= INET6_ADDRSTRLEN)
        return std::nullopt;
    // inet_pton reads up to a NUL, which a view into the middle of the whitelist text does not
    // have.
    const std::string text(piece);
    if (::inet_pton(AF_INET6, text.c_str(), entry.address6.data()) != 1)
        return std::nullopt;
    return entry;
}

bool isSeparator(char c) noexcept
{
    return c == '\0' || c == ' ' || c == ',' || c == ';';
}

// Digit runs are accumulated in 64 bits and held at this value, so that no run of digits,
// however long, overflows; every value this large is out of range anyway.
constexpr std::int64_t valueCeiling = std::int64_t{1} << 33;

} // namespace

IpWhitelist::IpWhitelist()
{
    parse({});
}

IpWhitelist::IpWhitelist(std::string_view text)
{
    parse(text);
}

bool IpWhitelist::refresh(std::string_view text)
{
    // Cut as parse() cuts it: text_ holds the cut text, so a longer one compared whole would
    // differ at every call and be parsed each time.
    text = text.substr(0, std::min(text.size(), maxTextLength));
    if (text == text_)
        return false;
    parse(text);
    return true;
}

void IpWhitelist::parse(std::string_view source)
{
    source = source.substr(0, std::min(source.size(), maxTextLength));
    text_.assign(source);
    entries_.clear();
    rejected_.clear();
    // Added before the text is read, so a text that fills the list cannot crowd it out.
    entries_.push_back({loopback, 32});

    // The state of the entry being read: position -1 (none), 0 to 3 (octets) or 4 (prefix).
    int position = -1;
    std::array<std::int64_t, 5> value{};
    std::array<bool, 5> star{};
    bool seen = false;
    bool bad = false;
    bool slashSeen = false;
    bool prefixDigits = false;
    bool anyCharacter = false; // the current piece holds something other than separators

    const auto begin = [&] {
        position = 0;
        value.fill(0);
        star.fill(false);
        slashSeen = false;
        prefixDigits = false;
    };

    // The walk includes the terminating NUL, which closes the last entry.
    std::size_t pieceStart = 0;
    for (std::size_t i = 0; i <= source.size(); ++i) {
        const char c = i < source.size() ? source[i] : '\0';
        if (c >= '0' && c <= '9') {
            // A bad entry stays bad up to its separator. Its digits are skipped because position
            // may by then lie past the end of value.
            if (!bad) {
                if (position < 0)
                    begin();
                auto& v = value[static_cast<std::size_t>(position)];
                v = std::min(v * 10 + (c - '0'), valueCeiling);
                if (position == 4)
                    prefixDigits = true;
                seen = true;
            }
        } else if (c == '/') {
            if (position < 0)
                begin();
            position = 4;
            slashSeen = true;
            seen = true;
        } else if (c == '*') {
            if (position < 0)
                begin();
            // A star after a fifth part (an entry already bad) marks nothing.
            if (!bad && static_cast<std::size_t>(position) < star.size())
                star[static_cast<std::size_t>(position)] = true;
            seen = true;
        } else if (c == '.') {
            // A leading dot opens the first octet instead of ending it: ".5" reads as 5.0.0.0.
            // Dots do not set seen, so dots alone yield no entry.
            if (position < 0)
                begin();
            else
                ++position;
            bad = position >= 4;
        }
        if (!isSeparator(c)) {
            if (c != '\t' && c != '\r' && c != '\n')
                anyCharacter = true;
            continue;
        }

        // Close the entry.
        if (position >= 0 && position < 4) {
            value[4] = 32;
            if (position == 3) {
                for (int k = 3; k >= 0; --k) {
                    if (value[static_cast<std::size_t>(k)] != 0 || !star[static_cast<std::size_t>(k)])
                        break;
                    value[4] -= 8;
                }
            }
        }
        const std::string_view piece = source.substr(pieceStart, i - pieceStart);
        if (piece.find(':') != std::string_view::npos) {
            // An IPv6 entry, read as a whole: the IPv4 reading of its digits is dropped.
            const auto entry = v6Entry(piece);
            // A valid entry beyond the limit is dropped and not listed in rejected_; the IPv4
            // branch below does the same.
            if (entry && entries_.size() < maxEntries)
                entries_.push_back(*entry);
            else if (!entry)
                rejected_.emplace_back(piece);
            position = -1;
            seen = false;
            bad = false;
            anyCharacter = false;
            pieceStart = i + 1;
            continue;
        }
        const bool refused = bad || (slashSeen && !prefixDigits) || value[4] > 32;
        // Between two separators in a row, slashSeen, prefixDigits and value still hold the
        // previous entry's state; seen is false there, so that entry is not added twice.
        if (seen && !refused && entries_.size() < maxEntries) {
            std::uint32_t address = 0;
            for (int k = 0; k < 4; ++k)
                address += static_cast<std::uint32_t>(value[static_cast<std::size_t>(k)]) << (8 * (3 - k));
            entries_.push_back({address, static_cast<std::int32_t>(value[4])});
        } else if (anyCharacter && (refused || !seen)) {
            rejected_.emplace_back(source.substr(pieceStart, i - pieceStart));
        }
        position = -1;
        seen = false;
        bad = false;
        anyCharacter = false;
        pieceStart = i + 1;
    }
}

bool IpWhitelist::matches(const IpWhitelistEntry& entry, std::uint32_t address) noexcept
{
    if (entry.v6)
        return entry.prefix == 0;
    if (entry.prefix == 32)
        return entry.address == address;
    // Prefix 0 is kept out because shifting a 32-bit value by 32 is undefined. Entries must hold 0
    // to 32, as parse() ensures: any other prefix would fall through to true.
    if (entry.prefix >= 1 && entry.prefix <= 31) {
        const int shift = 32 - entry.prefix;
        return (entry.address >> shift) == (address >> shift);
    }
    return true; // prefix 0: every address
}

bool IpWhitelist::matches(const IpWhitelistEntry& entry, const PeerAddress& address) noexcept
{
    if (!address.isV6())
        return matches(entry, address.v4Address());
    if (entry.prefix == 0)
        return true; // every address
    if (!entry.v6)
        return false;
    const auto& bytes = address.v6Bytes();
    // A /52 compares 6 whole bytes, then the top 4 bits of the seventh under the mask 0xF0.
    const int whole = entry.prefix / 8;
    for (int k = 0; k < whole; ++k) {
        if (bytes[static_cast<std::size_t>(k)] != entry.address6[static_cast<std::size_t>(k)])
            return false;
    }
    const int rest = entry.prefix % 8;
    // For /128 whole is 16, so going on would read past the end of both arrays.
    if (rest == 0)
        return true;
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return (bytes[static_cast<std::size_t>(whole)] & mask) == (entry.address6[static_cast<std::size_t>(whole)] & mask);
}

bool IpWhitelist::admits(const PeerAddress& address) const noexcept
{
    // Entry 0 covers IPv4 loopback only, so ::1 needs this test of its own.
    if (address.isV6() && address.isLoopback())
        return true;
    return std::any_of(
        entries_.begin(), entries_.end(), [&](const IpWhitelistEntry& e) { return matches(e, address); });
}

bool IpWhitelist::admits(std::uint32_t address) const noexcept
{
    return std::any_of(
        entries_.begin(), entries_.end(), [&](const IpWhitelistEntry& e) { return matches(e, address); });
}

std::string IpWhitelist::dotted(std::uint32_t address)
{
    std::string text;
    for (int k = 3; k >= 0; --k) {
        text += std::to_string((address >> (8 * k)) & 0xFFu);
        if (k != 0)
            text += '.';
    }
    return text;
}
