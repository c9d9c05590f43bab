/*
 * Keeps an on/off value and converts it for the web page's word stream, for text and for the 0 to
 * 1 range. A received word passes the checks in readWords before it is set and committed, and
 * writeWords sends the live value back as a single flag when there is reason to. The read-out
 * methods take the live value, while formatItem shows the value its caller passes.
 */
#include "params/PBool.h"

#include "params/ItemFormat.h"
#include "params/NumberText.h"
#include "params/ReceivedValues.h"
#include "params/UpdateContext.h"
#include "params/UpdateRecord.h"
#include "params/WordWriter.h"

PBool::PBool(Model* ownerModel, std::int32_t identifier, bool initial, int styleIn, const ParamKey& shortKeyIn,
    const ParamName& sectionIn, const ParamName& keyNameIn, const ParamItemList& itemList)
    : ValueParam<bool>(ownerModel, identifier, 2, itemList, initial, shortKeyIn, sectionIn, keyNameIn)
    , style(styleIn)
{
    if (style == 2) {
        persistent = false;
        enabled.store(false, std::memory_order_relaxed);
    }
}

bool PBool::isActiveAndSet() const
{
    return operable.load(std::memory_order_relaxed) && value(kindLive);
}

bool PBool::readWords(const UpdateContext& context, const ReceivedValues& values, UpdateRecord&)
{
    // Received values are counted from 1, so a count of 1 is enough for at(1).
    if (values.count() < 1) {
        return false;
    }
    // Non-zero words other than 1 also mean true: 0 gives false, 1 and 5 give true.
    const bool v = values.at(1) != 0;
    // The order matters: setValue runs only once the row is enabled for this viewer and the value
    // is in range. A false from any of the three skips the commit.
    if (!isEnabledAtLevel(context.viewer) || !isInRange(v) || !setValue(v)) {
        return false;
    }
    commitUserEdit();
    return true;
}

void PBool::writeWords(const UpdateContext&, UpdateRecord& record, WordWriter& words)
{
    // take() stands first so that it runs for each record; behind forced or initial,
    // short-circuiting would skip it.
    if (valueChangedFor.take(record.viewer) || record.forced || record.initial) {
        words.flag(value(kindLive));
    }
}

void PBool::writeWidgetWords(WordWriter& words)
{
    words.flag(showInverted.load(std::memory_order_relaxed));
}

WidgetType PBool::widgetType() const
{
    switch (style) {
    case 0: return WidgetType::BOOL_CHECK;
    case 1: return WidgetType::BOOL_SWITCH;
    case 2: return WidgetType::BOOL_STATUS;
    default: return Param::widgetType();
    }
}

std::string PBool::valueText(int) const
{
    return value(kindLive) ? "1" : "0";
}

std::string PBool::displayText() const
{
    return value(kindLive) ? "YES" : "NO";
}

float PBool::normalizedValue(int) const
{
    return value(kindLive) ? 1.0F : 0.0F;
}

std::optional<std::string> PBool::formatItem(int, int item, bool v) const
{
    if (item < 0 || item >= items.count) {
        return std::nullopt;
    }
    return ItemFormat::format(
        items.item[static_cast<std::size_t>(item)], ItemFormat::Arg{std::string_view(v ? "YES" : "NO")});
}

std::optional<bool> PBool::parse(std::string_view text, int)
{
    // atoi without its overflow: a number too large for 32 bits is still a non-zero number.
    if (const auto whole = NumberText::wholeNumber(text)) {
        return whole->magnitude != 0;
    }
    // Text that is not a whole number comes here; when atoi32 has no result, 1 stands in and the
    // answer is true.
    const auto number = NumberText::atoi32(text);
    return number.value_or(1) != 0;
}
