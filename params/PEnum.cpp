/*
 * Holds a choice from an option table by its number, plus an "unknown" state for values the table
 * does not list. setValue is the centre: it looks the number up, copies the entry's name and
 * label, and switches the state. parse turns a name into a number and stores the texts to show if
 * the name is not listed. writeWords sends the value and the option list, each under its own
 * condition. The two choice texts share a mutex, while the unknown state is an atomic read on its
 * own.
 */
#include "params/PEnum.h"

#include "params/ItemFormat.h"
#include "params/ReceivedValues.h"
#include "params/UpdateContext.h"
#include "params/UpdateRecord.h"
#include "params/WordWriter.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

PEnum::PEnum(Model* ownerModel, std::int32_t identifier, OptionTable table, bool allowUnknownIn,
    std::int32_t normScaleIn, std::int32_t initial, const ParamKey& shortKeyIn, const ParamName& sectionIn,
    const ParamName& keyNameIn, const ParamItemList& itemList, ParamKind paramKind)
    : ValueParam<std::int32_t>(ownerModel, identifier, paramKind, itemList, initial, shortKeyIn, sectionIn, keyNameIn)
    , allowUnknown(allowUnknownIn)
    , normScale(normScaleIn)
    , options_(table)
{
    // The live value equals the default already, so this only brings the choice texts and the
    // unknown state in line with the table.
    setValue(initial);
    // Comes after setValue, which may mark viewer 30; that viewer starts without a pending value
    // change.
    valueChangedFor.set(30, false);
}

std::string PEnum::choiceName() const
{
    // Returns a copy made under the lock, so a setChoice on another thread cannot alter the text
    // while it is read.
    std::lock_guard lock(choiceMutex_);
    return unknownName_;
}

std::string PEnum::choiceLabel() const
{
    std::lock_guard lock(choiceMutex_);
    return unknownDisplay_;
}

void PEnum::setChoice(std::string_view name, std::string_view label)
{
    std::lock_guard lock(choiceMutex_);
    unknownName_.assign(name.substr(0, maxChoiceText));
    unknownDisplay_.assign(label.substr(0, maxChoiceText));
}

int PEnum::findLast(std::int32_t v) const
{
    // Searching from the end lets the last of several equal values win: with values 1, 2, 1,
    // looking for 1 gives position 2.
    for (int i = static_cast<int>(options_.size()) - 1; i >= 0; --i) {
        if (options_[static_cast<std::size_t>(i)].value == v) {
            return i;
        }
    }
    return -1;
}

void PEnum::setOptions(OptionTable table)
{
    // Tables are compared by address and size, not by content, so entries edited in place do not
    // cause a refresh.
    if (table.data() == options_.data() && table.size() == options_.size()) {
        return;
    }
    options_ = table;
    if (!table.empty()) {
        // The stored name is tried against the new table first, so a choice can follow its name to
        // another number. A strict row without a name re-applies its number instead, and an empty
        // table leaves value and texts alone.
        const std::string name = choiceName();
        if (allowUnknown || !name.empty()) {
            setValueText(name, -1);
        } else if (value(kindLive) != noChoice) {
            setValue(value(kindLive));
        }
    }
    valueChangedFor.set(30, false);
    refreshHook(-1);
}

bool PEnum::isIndexOutOfRange(std::int32_t position) const
{
    const auto count = static_cast<std::int32_t>(options_.size());
    // A position equal to the table size means "no entry"; the callers here pass 0 up to that
    // size.
    if (position < count) {
        return false;
    }
    if (count != 0 && !unknownActive.load(std::memory_order_relaxed) && kind == ParamKinds::enumeration) {
        std::fprintf(stderr, "Enum %s index is %d/%d while unknown is not active\n", paramIdName(id), position, count);
    }
    return true;
}

std::optional<std::string> PEnum::itemText(int viewer, int item) const
{
    // In the unknown state noChoice is passed, which makes formatItem use the stored label instead
    // of an entry.
    return formatItem(viewer, item, unknownActive.load(std::memory_order_relaxed) ? noChoice : value(kindLive));
}

bool PEnum::readWords(const UpdateContext& context, const ReceivedValues& values, UpdateRecord&)
{
    // The browser sends the value's low and high 16 bits; a group without both is ignored.
    if (!values.has(2)) {
        return false;
    }
    // The low 32 bits of high x 65,536 + low, read as signed, whatever the signs of the halves.
    const std::int64_t v = static_cast<std::int64_t>(values.at(1)) + 65536 * static_cast<std::int64_t>(values.at(2));
    // The halves 65,535 and 65,535 make 4,294,967,295, which becomes -1; 65,535 and -1 make -1
    // directly.
    const auto chosen = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
    // setValue comes last, so a disabled row or an unlisted number on a strict row is turned away
    // before anything changes.
    if (!isEnabledAtLevel(context.viewer) || !isInRange(chosen) || !setValue(chosen)) {
        return false;
    }
    commitUserEdit();
    return true;
}

void PEnum::writeWords(const UpdateContext& context, UpdateRecord& record, WordWriter& words)
{
    const bool hasValue = valueChangedFor.take(record.viewer) || record.forced || record.initial;
    // Sent even when no value follows, because the reader needs it to know whether the next words
    // are the value.
    words.flag(hasValue);
    if (hasValue) {
        words.int32(value(kindLive));
    }
    // The value may already be written at this point; only the option list is left out.
    if (itemState(context.viewer) == 0 && !record.forced && !record.initial) {
        return;
    }
    const bool unknown = unknownActive.load(std::memory_order_relaxed);
    // The unknown choice takes one extra row at the end: 4 options make a count of 5, and index 4
    // reaches the else branch. The state is read once so that count and rows agree.
    const int count = static_cast<int>(options_.size()) + (unknown ? 1 : 0);
    words.word(static_cast<std::uint32_t>(count));
    for (int i = 0; i < count; ++i) {
        if (i < static_cast<int>(options_.size())) {
            const OptionEntry& entry = options_[static_cast<std::size_t>(i)];
            words.int32(entry.value);
            // Keeps the low 16 bits, so a menu level of -1 goes out as 65,535, the word also used
            // for the unknown row.
            words.word(static_cast<std::uint32_t>(entry.menuLevel) & 0xFFFFU);
            words.word(entry.clickable ? 1U : 0U);
            const std::string_view label = entry.label != nullptr ? entry.label : "";
            words.text(label, label.size());
        } else {
            words.int32(noChoice);
            words.word(0xFFFFU);
            words.word(1U);
            words.text(choiceLabel(), maxChoiceText);
        }
    }
}

bool PEnum::isSavedAtLevel(int viewer) const
{
    // An empty strict table has no entry that could name the value, so the row is not saved.
    return ValueParam<std::int32_t>::isSavedAtLevel(viewer) && (!options_.empty() || allowUnknown);
}

std::string PEnum::valueText(int) const
{
    const auto count = static_cast<std::int32_t>(options_.size());
    const std::int32_t live = value(kindLive);
    // Starting at count means "no entry". Unknown state, noChoice, an empty table or a failed
    // search leave it there, and the stored choice name is answered instead.
    std::int32_t position = count;
    if (!unknownActive.load(std::memory_order_relaxed) && live != noChoice && count > 0) {
        const int found = [&] {
            for (int i = 0; i < count; ++i) {
                if (options_[static_cast<std::size_t>(i)].value == live) {
                    return i;
                }
            }
            return static_cast<int>(count);
        }();
        position = found;
    }
    std::string text = isIndexOutOfRange(position) ? choiceName() : options_[static_cast<std::size_t>(position)].name;
    text.resize(std::min<std::size_t>(text.size(), 127));
    return text;
}

std::string PEnum::displayText() const
{
    const int found = (unknownActive.load(std::memory_order_relaxed) || value(kindLive) == noChoice)
        ? -1
        : findLast(value(kindLive));
    if (found < 0) {
        // Called only for the message it may print; the result is not needed.
        isIndexOutOfRange(static_cast<std::int32_t>(options_.size()));
        return "---";
    }
    return options_[static_cast<std::size_t>(found)].label;
}

float PEnum::normalizedValue(int) const
{
    // The inverse of fromNormalized: with normScale 4, value 3 gives 0.75.
    return static_cast<float>(value(kindLive)) / static_cast<float>(normScale);
}

Param& PEnum::refreshHook(int viewer)
{
    // List and value are marked together, because a new table or a switch of the unknown state
    // affects both.
    optionsChangedFor.markPair(viewer);
    queueChanged();
    valueChangedFor.markPair(viewer);
    queueChanged();
    lastSource.store(kindLive, std::memory_order_relaxed);
    return *this;
}

bool PEnum::setValue(std::int32_t v)
{
    if (!acceptsValues.load(std::memory_order_relaxed)) {
        return false;
    }
    const bool wasUnknown = unknownActive.load(std::memory_order_relaxed);
    // Already unknown and staying so: the base sets the number without a lookup, and the stored
    // texts survive.
    if (wasUnknown && v == noChoice) {
        return ValueParam<std::int32_t>::setValue(v);
    }
    bool result = false;
    const int found = findLast(v);
    if (found >= 0) {
        result = ValueParam<std::int32_t>::setValue(v);
        const OptionEntry& entry = options_[static_cast<std::size_t>(found)];
        // Runs even if the number did not change, so a new table's texts for the same number are
        // picked up.
        setChoice(entry.name != nullptr ? entry.name : "", entry.label != nullptr ? entry.label : "");
        unknownActive.store(false, std::memory_order_relaxed);
    } else if (allowUnknown) {
        // The stored texts are not touched here; for a value read from text, parse has set them
        // beforehand.
        result = ValueParam<std::int32_t>::setValue(v);
        unknownActive.store(true, std::memory_order_relaxed);
    } else {
        // A strict row never holds a value its table does not list: a request for one (an access
        // level of 2 would grant edit rights without view rights) changes nothing.
        return false;
    }
    // A switch of the unknown state counts as a change even when the number is the same, so the
    // caller gets true.
    if (unknownActive.load(std::memory_order_relaxed) != wasUnknown) {
        refreshHook(-1);
        result = true;
    }
    return result;
}

bool PEnum::isInRange(std::int32_t v) const
{
    // A strict row takes noChoice only while it is already unknown, matching the early return in
    // setValue.
    return allowUnknown || findLast(v) >= 0 || (unknownActive.load(std::memory_order_relaxed) && v == noChoice);
}

bool PEnum::setValueText(std::string_view text, int valueIndex)
{
    // A strict row swaps an unlisted name for its default's name before parsing, since parse would
    // store the unlisted text as the choice. If the default is not listed either, nothing changes.
    if (!allowUnknown && !options_.empty()) {
        std::string_view name = text.substr(0, text.find('\0'));
        // Only trailing spaces are dropped: "Line " matches an entry "Line", " Line" does not.
        while (!name.empty() && name.back() == ' ') {
            name.remove_suffix(1);
        }
        const bool listed = std::any_of(options_.begin(), options_.end(),
            [&](const OptionEntry& entry) { return entry.name != nullptr && name == entry.name; });
        if (!listed) {
            const int fallback = findLast(defaultValue.get());
            if (fallback < 0) {
                return false;
            }
            return ValueParam<std::int32_t>::setValueText(
                options_[static_cast<std::size_t>(fallback)].name, valueIndex);
        }
    }
    return ValueParam<std::int32_t>::setValueText(text, valueIndex);
}

std::optional<std::string> PEnum::formatItem(int, int item, std::int32_t v) const
{
    if (item < 0 || item >= items.count) {
        return std::nullopt;
    }
    std::string text;
    const int found = (options_.empty() || v == noChoice) ? -1 : [&] {
        for (std::size_t i = 0; i < options_.size(); ++i) {
            if (options_[i].value == v) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }();
    // No match shows the stored label; a match that is not clickable leaves the text empty.
    if (found < 0) {
        text = choiceLabel();
    } else if (options_[static_cast<std::size_t>(found)].clickable) {
        text = options_[static_cast<std::size_t>(found)].label;
    }
    return ItemFormat::format(items.item[static_cast<std::size_t>(item)], ItemFormat::Arg{std::string_view(text)});
}

std::optional<std::int32_t> PEnum::parse(std::string_view text, int)
{
    text = text.substr(0, text.find('\0'));
    std::string_view trimmed = text;
    while (!trimmed.empty() && trimmed.back() == ' ') {
        trimmed.remove_suffix(1);
    }
    std::int32_t result = noChoice;
    // The loop runs on after a match, so the last entry with that name decides.
    for (const OptionEntry& entry : options_) {
        if (entry.name != nullptr && trimmed == entry.name) {
            result = entry.value;
        }
    }
    // At most 113 characters plus the 15 of the suffix make 128. The text is stored even for a
    // listed name; setValue replaces it when it accepts a listed number.
    const std::string label = fmt::sprintf("%.113s (not detected)", std::string(text.substr(0, 113)).c_str());
    setChoice(text, label);
    return result;
}

std::int32_t PEnum::fromNormalized(float position, int) const
{
    // The 0.125 offset, away from zero, makes up for float error before truncation: 0.7 with
    // normScale 10 comes to just under 7 and would otherwise give 6.
    const double scaled = static_cast<double>(position) * normScale + (position >= 0.0F ? 0.125 : -0.125);
    // Clamped first, because converting a double outside the 32-bit range is undefined.
    return static_cast<std::int32_t>(std::clamp(std::trunc(scaled), -2147483648.0, 2147483647.0));
}
