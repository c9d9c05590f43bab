#include "params/PHex.h"

#include "params/NumberText.h"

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

int hexDigit(char c) noexcept
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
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
    return NumberText::printf("%llx", static_cast<unsigned long long>(current())).substr(0, 7);
}

std::optional<std::int64_t> PHex::typedValue(std::string_view text) const
{
    std::size_t i = 0;
    while (i < text.size() && hexDigit(text[i]) < 0) {
        ++i;
    }
    if (i == text.size()) {
        if (text.empty() && blankEnabled) {
            return blankValue;
        }
        return std::nullopt;
    }
    std::uint64_t v = 0;
    for (; i < text.size() && hexDigit(text[i]) >= 0; ++i) {
        if (v >> 60 != 0) {
            return std::nullopt;
        }
        v = (v << 4) | static_cast<std::uint64_t>(hexDigit(text[i]));
    }
    return static_cast<std::int64_t>(v);
}

std::string PHex::fieldNumber(std::int64_t v) const
{
    return NumberText::printf("%llX", static_cast<unsigned long long>(v));
}
