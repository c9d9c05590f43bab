#include "pages/PSoundcardChoice.h"

#include "pages/RunTimeOptions.h"

namespace {

std::string_view trimmed(std::string_view text)
{
    text = text.substr(0, text.find('\0'));
    while (!text.empty() && text.back() == ' ') {
        text.remove_suffix(1);
    }
    return text;
}

} // namespace

bool PSoundcardChoice::setValueText(std::string_view text, int valueIndex)
{
    const std::string_view name = trimmed(text);
    if (name == RunTimeOptions::noSoundcards) {
        // The live value against the table in force: listed, or kept as unknown.
        setValue(value(kindLive));
        return false;
    }
    if (name.empty())
        return PEnum::setValueText(RunTimeOptions::noCardName, valueIndex);
    return PEnum::setValueText(text, valueIndex);
}
