/*
 * Parses the number at the start of URL text with one routine, readWide; the other functions
 * narrow its result to 32 bits, move its starting point past a marker character, or both.
 */
#include "web/UrlNumber.h"

#include <algorithm>
#include <limits>

namespace UrlNumber {

std::int64_t readWide(std::string_view text) noexcept
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulated as a magnitude held at the limit of its sign, so the loop never overflows.
    const std::uint64_t limit
        = negative ? std::uint64_t{1} << 63 : std::uint64_t{std::numeric_limits<std::int64_t>::max()};
    std::uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        // The test comes before the multiplication: with the limit 9223372036854775807, the value
        // 922337203685477580 may still take a 7, but an 8 gives the limit, and further digits
        // leave it there.
        value = value > (limit - digit) / 10 ? limit : value * 10 + digit;
    }
    if (!negative)
        return static_cast<std::int64_t>(value);
    // The magnitude 2^63 has no positive int64_t to negate, so the minimum is returned directly.
    return value == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(value);
}

std::int32_t read(std::string_view text) noexcept
{
    // Clamped rather than cut to its low bits: 4294967297 gives 2147483647, not 1.
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        readWide(text), std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::int64_t readWideAfter(std::string_view text, char marker) noexcept
{
    const auto at = text.find(marker);
    if (at == std::string_view::npos)
        return 0;
    return readWide(text.substr(at + 1));
}

std::int32_t readAfter(std::string_view text, char marker) noexcept
{
    const auto at = text.find(marker);
    if (at == std::string_view::npos)
        return 0;
    return read(text.substr(at + 1));
}

} // namespace UrlNumber
