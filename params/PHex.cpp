#include "params/PHex.h"

#include <fmt/printf.h>

#include <cctype>
#include <charconv>

namespace {

std::uint64_t hexRange(int digits) noexcept
{
    if (digits >= 16) {
        return ~std::uint64_t{0};
    }
    if (digits <= 0) {
        return 0;
    }
    return (std::uint64_t{1} << (4 * digits)) - 1;
}

bool isHexDigit(char c) noexcept
{
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

} // namespace

PHex::PHex(Model* ownerModel, std::int32_t identifier, int digitCount, std::int64_t initial, const ParamKey& shortKeyIn,
    const ParamName& sectionIn, const ParamName& keyNameIn, const ParamItemList& itemList)
    : PInt(ownerModel, identifier, 9, 0, static_cast<std::int64_t>(hexRange(digitCount)), hexRange(digitCount), initial,
        shortKeyIn, sectionIn, keyNameIn, itemList)
{
    digits = digitCount;
    blankInField = true;
}

std::string PHex::displayText() const
{
    return fmt::sprintf("%llx", static_cast<unsigned long long>(current())).substr(0, 7);
}

std::optional<std::int64_t> PHex::typedValue(std::string_view text) const
{
    std::size_t i = 0;
    while (i < text.size() && !isHexDigit(text[i])) {
        ++i;
    }
    if (i == text.size()) {
        if (text.empty() && blankEnabled) {
            return blankValue;
        }
        return std::nullopt;
    }
    // The digits up to the first other character; more than 64 bits of them is no value.
    std::uint64_t v = 0;
    if (std::from_chars(text.data() + i, text.data() + text.size(), v, 16).ec != std::errc{}) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(v);
}

std::string PHex::fieldNumber(std::int64_t v) const
{
    return fmt::sprintf("%llX", static_cast<unsigned long long>(v));
}
