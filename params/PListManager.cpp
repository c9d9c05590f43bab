/*
 * Keeps the number of groups in a variable-length list and drives their visibility through three
 * callbacks. New counts go through setValue, which shows and hides groups before PInt stores the
 * number. Viewer commands reach insertAt or deleteAt by way of readWords; both compact the groups
 * first, and from then on showEntriesFor works by position instead of by usedFlags_.
 */
#include "params/PListManager.h"

#include "params/ReceivedValues.h"
#include "params/UpdateContext.h"
#include "params/UpdateRecord.h"
#include "params/WordWriter.h"

#include <algorithm>
#include <utility>

PListManager::PListManager(Model* ownerModel, std::int32_t identifier, std::int32_t fixed, std::int32_t max,
    std::int32_t scale, std::int32_t defaultCount, const ParamKey& shortKeyIn, const ParamName& sectionIn,
    const ParamName& keyNameIn, const char* item, ClearEntry clear, CopyEntry copy, EnableEntry enable)
    : PInt(ownerModel, identifier, ParamKinds::listManager, 1, max, static_cast<std::uint64_t>(std::max(scale, 0)),
        defaultCount, shortKeyIn, sectionIn, keyNameIn, ParamItemList(item))
    , fixedCount(std::max(fixed, 0))
    , clearEntry(std::move(clear))
    , copyEntry(std::move(copy))
    , enableEntry(std::move(enable))
    , usedFlags_(static_cast<std::size_t>(std::max(max, 0)), 0)
{
    const std::int64_t leading = std::min<std::int64_t>(fixedCount, slotCount());
    std::fill_n(usedFlags_.begin(), leading, 1);
    usedCount = fixedCount;
}

bool PListManager::isUsed(std::int64_t entry) const
{
    return entry >= 0 && entry < slotCount() && usedFlags_[static_cast<std::size_t>(entry)] != 0;
}

void PListManager::markUsedAndAdvance(std::int64_t entry)
{
    if (entry < 0 || entry >= slotCount()) {
        return;
    }
    if (compacted) {
        if (entry >= current()) {
            setValue(entry + 1);
        }
        return;
    }
    if (!isUsed(entry)) {
        usedFlags_[static_cast<std::size_t>(entry)] = 1;
        ++usedCount;
        // The flag and usedCount must be updated first, because setValue shows the groups from
        // them. The count never drops here: at a count of 3, marking a second used slot leaves it
        // at 3.
        setValue(std::max(usedCount, current()));
    }
}

bool PListManager::setValue(std::int64_t count)
{
    // Refused before any group is touched, so that visibility keeps matching the stored count.
    if (!acceptsValues.load(std::memory_order_relaxed)) {
        return false;
    }
    showEntriesFor(count);
    return PInt::setValue(count);
}

void PListManager::showEntries()
{
    showEntriesFor(current());
}

void PListManager::showEntriesFor(std::int64_t count)
{
    const std::int64_t shown = std::max(count, minimum);
    if (!compacted) {
        // Used slots stay shown; the lowest free slots make up the rest of the count.
        std::int64_t freeShown = 0;
        // With slots 0 and 4 used and a count of 4, two free slots are due, so 0, 1, 2 and 4 are
        // shown. A count below usedCount makes the difference negative and adds none.
        for (std::int64_t i = 0; i < slotCount(); ++i) {
            bool on = isUsed(i);
            if (!on && freeShown < shown - usedCount) {
                on = true;
                ++freeShown;
            }
            enableEntry(i, on);
        }
    } else {
        for (std::int64_t i = 0; i < slotCount(); ++i) {
            if (i < shown) {
                enableEntry(i, true);
            } else {
                clearEntry(i);
                enableEntry(i, false);
            }
        }
    }
}

bool PListManager::setFromUser(int selector, bool notify)
{
    // compact leaves usedFlags_ and usedCount as they were, so resetting this makes showEntriesFor
    // go by the original slots again.
    compacted = false;
    return PInt::setFromUser(selector, notify);
}

void PListManager::compact()
{
    if (compacted) {
        return;
    }
    compacted = true;
    const std::int64_t shown = std::max(current(), minimum);
    std::int64_t freeShown = 0;
    std::int64_t j = 0;
    // j never passes i, so a move overwrites only a slot already moved or skipped. With slots 0
    // and 3 used and a count of 3, slot 0 stays, slot 1 is kept as the one free group, 3 moves to
    // 2 and the count becomes 3.
    for (std::int64_t i = 0; i < slotCount(); ++i) {
        if (isUsed(i)) {
            if (j < i) {
                copyEntry(i, j);
                enableEntry(j, true);
                clearEntry(i);
                enableEntry(i, false);
            }
            ++j;
        } else if (freeShown < shown - usedCount) {
            ++freeShown;
            enableEntry(i, true);
            ++j;
        }
    }
    setValue(j);
}

void PListManager::insertAt(std::int64_t position)
{
    if (current() >= maximum || position < 0 || position > current()) {
        return;
    }
    compact();
    // Compacting can change the count, for example raise it from 1 to 3 when three slots are used,
    // so the limits are tested again.
    const std::int64_t count = current();
    if (count >= maximum || position > count) {
        return;
    }
    // Runs from the end down so that each group is copied before it is overwritten: count 3 and
    // position 1 copy 2 to 3, then 1 to 2, and leave 1 to be cleared.
    for (std::int64_t c = count; c > position; --c) {
        copyEntry(c - 1, c);
        enableEntry(c, true);
    }
    if (isInRange(count + 1) && setValue(count + 1)) {
        commitUserEdit();
    }
    clearEntry(position);
    enableEntry(position, true);
}

void PListManager::deleteAt(std::int64_t position)
{
    if (current() <= minimum || position < fixedCount || position >= current()) {
        return;
    }
    compact();
    const std::int64_t count = current();
    if (count <= minimum || position >= count) {
        return;
    }
    // Runs upwards, again to copy before overwriting: count 4 and position 1 copy 2 to 1, then 3
    // to 2, which vacates 3.
    for (std::int64_t c = position + 1; c < count; ++c) {
        copyEntry(c, c - 1);
        enableEntry(c - 1, true);
    }
    if (isInRange(count - 1) && setValue(count - 1)) {
        commitUserEdit();
        // The entry just vacated.
        const std::int64_t vacated = current();
        clearEntry(vacated);
        enableEntry(vacated, false);
    }
}

bool PListManager::readWords(const UpdateContext& context, const ReceivedValues& values, UpdateRecord&)
{
    if (values.count() <= 0) {
        return false;
    }
    const std::int32_t command = values.at(1);
    if (command != deleteCommand && command != insertCommand) {
        return false;
    }
    // A position that did not arrive whole is not guessed.
    if (!values.has(3) || !isEnabledAtLevel(context.viewer)) {
        return true;
    }
    // Joins two 16-bit halves: low 2 with high 1 is 65538. Halves of 65535 each give -1, which
    // insertAt and deleteAt ignore.
    const std::uint32_t bits
        = (static_cast<std::uint32_t>(values.at(3)) << 16) + static_cast<std::uint32_t>(values.at(2));
    const auto position = static_cast<std::int32_t>(bits);
    if (command == insertCommand) {
        insertAt(position);
    } else {
        deleteAt(position);
    }
    return true;
}

void PListManager::writeWords(const UpdateContext&, UpdateRecord& record, WordWriter& words)
{
    const bool changed = valueChangedFor.take(record.viewer);
    if (!changed && !record.forced && !record.initial) {
        return;
    }
    words.int32(static_cast<std::int32_t>(static_cast<std::uint32_t>(current())));
}

void PListManager::writeWidgetWords(WordWriter& words)
{
    words.int32(static_cast<std::int32_t>(static_cast<std::uint32_t>(minimum)));
    words.int32(static_cast<std::int32_t>(static_cast<std::uint32_t>(maximum)));
}
