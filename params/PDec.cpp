#include "params/PDec.h"

#include <limits>

PDec::PDec(Model* ownerModel, std::int32_t identifier, std::int32_t initial, const ParamKey& shortKeyIn,
    const ParamName& sectionIn, const ParamName& keyNameIn, const ParamItemList& itemList)
    : PInt(ownerModel, identifier, 10, 0, 99999, 99999, initial, shortKeyIn, sectionIn, keyNameIn, itemList)
{
    digits = 5;
    blankInField = true;
}

std::optional<std::int64_t> PDec::typedValue(std::string_view text) const
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view digits = text.substr(first, text.find_last_not_of(" \t") - first + 1);
    std::int64_t v = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        v = v * 10 + (c - '0');
        if (v > std::numeric_limits<std::int32_t>::max()) {
            return std::nullopt;
        }
    }
    return v;
}
