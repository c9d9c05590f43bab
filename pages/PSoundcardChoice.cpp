#include "pages/PSoundcardChoice.h"

#include "pages/RunTimeOptions.h"

#include <algorithm>
#include <string>

namespace {

bool namesNoCard(std::string_view text)
{
    text = text.substr(0, text.find('\0'));
    while (!text.empty() && text.back() == ' ') {
        text.remove_suffix(1);
    }
    return text == RunTimeOptions::noSoundcards;
}

} // namespace

bool PSoundcardChoice::hasChoice() const
{
    return !namesNoCard(choiceName());
}

bool PSoundcardChoice::choosesNoCard() const
{
    if (!hasChoice())
        return true;
    if (value(kindLive) >= 0)
        return false;
    std::string name = choiceName();
    name = name.substr(0, name.find('\0'));
    return name.empty() || name == "-1";
}

void PSoundcardChoice::nameDefaultCard(std::int32_t card)
{
    // While the list is the single "No sound cards found" entry, the row shows that.
    if (!choosesNoCard() || !unknownActive.load(std::memory_order_relaxed))
        return;
    const OptionTable table = options();
    const auto listed
        = std::find_if(table.begin(), table.end(), [&](const OptionEntry& entry) { return entry.value == card; });
    if (card < 0 || listed == table.end())
        return;
    const std::string shown = std::string("Default output: ") + (listed->label != nullptr ? listed->label : "");
    if (choiceName() == noCard && choiceLabel() == shown)
        return;
    setChoice(noCard, shown);
    refreshHook(-1);
}

bool PSoundcardChoice::isSavedAtLevel(int viewer) const
{
    return PEnum::isSavedAtLevel(viewer) && hasChoice();
}

bool PSoundcardChoice::setValueText(std::string_view text, int valueIndex)
{
    if (namesNoCard(text)) {
        // The live value against the table in force: listed, or kept as unknown.
        setValue(value(kindLive));
        return false;
    }
    return PEnum::setValueText(text, valueIndex);
}
