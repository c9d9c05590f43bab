#include "web/UrlNumber.h"

#include <algorithm>
#include <limits>

namespace UrlNumber {

std::int32_t read(std::string_view text) noexcept
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulated in 64 bits and held just past the 32-bit range, so the loop never overflows.
    constexpr std::int64_t ceiling = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = std::min(value * 10 + (text[i] - '0'), ceiling);
    if (negative)
        value = -value;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::int32_t readAfter(std::string_view text, char marker) noexcept
{
    const auto at = text.find(marker);
    if (at == std::string_view::npos)
        return 0;
    return read(text.substr(at + 1));
}

} // namespace UrlNumber
