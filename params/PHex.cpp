/*
 * Gives PInt's integer setting a hexadecimal face while the value stays a 64-bit number. The
 * constructor turns the digit count into the upper limit, and because unsignedRange is true PInt
 * compares that limit as unsigned, so the limit for 16 digits, stored as -1, stands for 2^64 - 1.
 * Typed text passes through typedValue here and then PInt's range check; fieldNumber writes values
 * back in the same notation.
 */
#include "params/PHex.h"

#include <fmt/printf.h>

#include <charconv>
#include <string_view>

namespace {

std::uint64_t hexRange(int digits) noexcept
{
    // Shifting by 64 bits would be undefined, so 16 digits and more are a case of their own; 4
    // digits reach the last line and give (1 << 16) - 1 = 0xFFFF.
    if (digits >= 16) {
        return ~std::uint64_t{0};
    }
    if (digits <= 0) {
        return 0;
    }
    return (std::uint64_t{1} << (4 * digits)) - 1;
}

// The text without the blanks around it.
std::string_view trimmed(std::string_view text) noexcept
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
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
    if (text.empty() && blankEnabled) {
        return blankValue;
    }
    std::string_view digits = trimmed(text);
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits.remove_prefix(2);
    }
    // from_chars takes no sign or prefix of its own here, and more than 64 bits is out of range.
    std::uint64_t v = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 16);
    // Text made of blanks alone is empty by now and is refused, unlike the empty text accepted
    // above while blankEnabled is set.
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(v);
}

std::string PHex::valueRange() const
{
    return PInt::valueRange() + " in decimal digits (" + fieldNumber(minimum) + " to " + fieldNumber(maximum)
        + " as its page shows it)";
}

std::string PHex::fieldNumber(std::int64_t v) const
{
    return fmt::sprintf("%llX", static_cast<unsigned long long>(v));
}
