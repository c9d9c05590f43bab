/*
 * Sets up a read-only text row and works out the room it needs on the page. widgetHook recomputes
 * the display width from the item's format and marks the row changed only when the width differs.
 * setFromText is the way in for new text, which is committed once it is in range and set.
 */
#include "params/PDisplayText.h"

#include "params/ItemFormat.h"

#include <algorithm>

PDisplayText::PDisplayText(Model* ownerModel, std::int32_t identifier, int maxLengthIn, std::string_view initialText,
    const ParamItemList& itemList)
    : TextValueParam(ownerModel, identifier, 46, maxLengthIn, initialText, itemList)
    , displayWidth(maxLength)
{
    skippable = false;
    enabled.store(false, std::memory_order_relaxed);
    persistent = false;
    listed = false;
}

void PDisplayText::widgetHook()
{
    // Formatting an empty value leaves only the characters that the format itself adds.
    const auto formatted = formatItem(0, 0, {});
    const std::size_t added = formatted ? std::min<std::size_t>(ItemFormat::afterBar(*formatted).size(), 8192) : 0;
    const int width = maxLength + static_cast<int>(added);
    if (width != displayWidth.load(std::memory_order_relaxed)) {
        valueChangedFor.setAll(true);
        queueChanged();
        lastSource.store(kindLive, std::memory_order_relaxed);
        displayWidth.store(width, std::memory_order_relaxed);
    }
}

int PDisplayText::labelLength(int viewer) const
{
    if (items.count == 0) {
        return 0;
    }
    const auto labelOf = [](const std::string& text) {
        // The bar counts as part of the label: "Name|" is 5 long.
        const std::size_t bar = text.find('|');
        return static_cast<int>(bar == std::string::npos ? text.size() : bar + 1);
    };
    // An item with text after its bar is measured by its label alone; otherwise maxLength is
    // added.
    if (!ItemFormat::afterBar(items.item[0]).empty()) {
        return labelOf(itemText(viewer, 0).value_or(std::string()));
    }
    return maxLength + labelOf(formatItem(viewer, 0, {}).value_or(std::string()));
}

bool PDisplayText::setFromText(std::string_view text, bool)
{
    if (!isInRange(text) || !setValue(text)) {
        return false;
    }
    commitUserEdit();
    return true;
}
