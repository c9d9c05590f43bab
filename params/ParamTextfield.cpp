#include "params/ParamTextfield.h"

#include "params/ItemFormat.h"
#include "params/Param.h"
#include "params/ReceivedValues.h"
#include "params/UpdateRecord.h"
#include "params/WordWriter.h"

#include <algorithm>

ParamTextfield::~ParamTextfield() = default;

std::optional<std::string> ParamTextfield::shownValue(int viewer) const
{
    const auto item = param.itemText(viewer, 0);
    if (!item) {
        return std::nullopt;
    }
    return std::string(ItemFormat::afterBar(*item));
}

void ParamTextfield::writeFieldWords(WordWriter& words) const
{
    words.word(static_cast<std::uint32_t>(width()));
    words.flag(isPassword());
    words.flag(dontStorePassword());
    words.flag(supportsNewline());
    words.int32(hashWithId());
}

bool ParamTextfield::readTextValues(const ReceivedValues& values, int& position, bool apply)
{
    if (!values.has(position)) {
        return false;
    }
    // A number is read whole, however long: cut to the field's width, "80800" would be port 8080
    // and "8084,5" would be "8084,". A text is cut to what the field holds.
    const int limit = typedRange().empty() ? std::clamp(width(), 0, maxReceivedText) : maxReceivedText;
    const std::int32_t declared = values.at(position);
    // Never beyond what was received: the rest of the value array is left over from earlier
    // requests.
    const int available = values.count() - position;
    const int taken = std::clamp<std::int64_t>(declared, 0, available);
    const int length = std::min(taken, limit);
    std::string text;
    text.reserve(static_cast<std::size_t>(length));
    for (int i = 0; i < length; ++i) {
        const auto byte = static_cast<char>(values.at(position + 1 + i) & 0xFF);
        if (byte == '\0') {
            break;
        }
        text += byte;
    }
    position += 1 + taken;
    if (!apply) {
        return false;
    }
    return setFromText(text, true);
}

void ParamTextfield::writeTextRecord(UpdateRecord& record, WordWriter& words) const
{
    const bool changed = param.valueChangedFor.take(record.viewer);
    if (!changed && !record.forced && !record.initial) {
        return;
    }
    words.text(shownValue(record.viewer).value_or(std::string()), maxSentText);
    words.text(isPassword() ? std::string() : fieldText(record.viewer), maxSentText);
}
