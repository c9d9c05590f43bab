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
    std::size_t i = 0;
    while (i < text.size() && (text[i] < '0' || text[i] > '9')) {
        ++i;
    }
    if (i == text.size()) {
        return std::nullopt;
    }
    std::int64_t v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        v = v * 10 + (text[i] - '0');
        if (v > std::numeric_limits<std::int32_t>::max()) {
            return std::nullopt;
        }
    }
    return v;
}
