/*
 * Fixes the PInt settings for a five-digit decimal field and leaves typed text to the shared
 * whole-number rule, passing its empty result on unchanged.
 */
#include "params/PDec.h"

#include "params/NumberText.h"

PDec::PDec(Model* ownerModel, std::int32_t identifier, std::int32_t initial, const ParamKey& shortKeyIn,
    const ParamName& sectionIn, const ParamName& keyNameIn, const ParamItemList& itemList)
    : PInt(ownerModel, identifier, 10, 0, 99999, 99999, initial, shortKeyIn, sectionIn, keyNameIn, itemList)
{
    digits = 5;
    blankInField = true;
}

std::optional<std::int64_t> PDec::typedValue(std::string_view text) const
{
    return NumberText::typedWholeNumber(text);
}
