/*
 * Holds a text value cut at its first NUL and at a length limit; the default, comparisons and
 * stored texts share one cut, while record and widget output goes to the text field base.
 */
#include "params/TextValueParam.h"

#include "params/ItemFormat.h"
#include "params/WordWriter.h"

#include <algorithm>

namespace {

std::string_view bounded(std::string_view text, int maxLength) noexcept
{
    text = text.substr(0, text.find('\0'));
    // A negative limit counts as 0 here; cast directly, it would become a huge size and cut
    // nothing.
    return text.substr(0, static_cast<std::size_t>(std::max(maxLength, 0)));
}

} // namespace

// The default is cut with the argument because maxLength is not yet set while the bases are built.
TextValueParam::TextValueParam(Model* ownerModel, std::int32_t identifier, ParamKind paramKind, int maxLengthIn,
    std::string_view defaultText, const ParamItemList& itemList, const ParamKey& shortKeyIn, const ParamName& sectionIn,
    const ParamName& keyNameIn)
    : ValueParam<std::string>(ownerModel, identifier, paramKind, itemList, bounded(defaultText, maxLengthIn),
        shortKeyIn, sectionIn, keyNameIn)
    , ParamTextfield(static_cast<Param&>(*this))
    , maxLength(std::max(maxLengthIn, 0))
{
}

void TextValueParam::writeWords(const UpdateContext&, UpdateRecord& record, WordWriter& words)
{
    writeTextRecord(record, words);
}

void TextValueParam::writeWidgetWords(WordWriter& words)
{
    writeFieldWords(words);
}

std::optional<std::string> TextValueParam::formatItem(int, int item, std::string_view v) const
{
    if (item < 0 || item >= items.count) {
        return std::nullopt;
    }
    return ItemFormat::format(items.item[static_cast<std::size_t>(item)], ItemFormat::Arg{v});
}

bool TextValueParam::equals(std::string_view a, std::string_view b) const
{
    // With a limit of 3, "abcd" and "abcx" are equal, as both would be stored as "abc".
    return bounded(a, maxLength) == bounded(b, maxLength);
}

void TextValueParam::store(ValueCell<std::string>& copy, std::string_view v)
{
    copy.set(bounded(v, maxLength));
}
