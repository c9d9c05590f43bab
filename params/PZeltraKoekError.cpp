/*
 * Turns status messages into a fixed table of entries and serves that table to the pages. A
 * message arrives through addMessage or replaceByKey, which pick an entry by condition or key and
 * rewrite it through store, the one place that stamps a sequence number and moves the version
 * counter. Both only mark the change for the viewers; the queueing comes with publishChange.
 * Dismissals arrive through readWords, pass mayClear and zero counts in clearMessages, which
 * queues at once. writeWords sends copies made by entry, sorted by their sequence numbers.
 */
#include "params/PZeltraKoekError.h"

#include "foundation/StatusMessage.h"
#include "foundation/StatusMessageQueue.h"

#include "params/ReceivedValues.h"
#include "params/UpdateContext.h"
#include "params/UpdateRecord.h"
#include "params/ValueParam.h"
#include "params/WordWriter.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string_view>

namespace {

// Entry texts are read by web workers while the store may rewrite them; relaxed atomic
// accesses keep that defined, and the entry's version tells the reader to try again.
inline char loadChar(const char& c, std::memory_order order = std::memory_order_relaxed) noexcept
{
    // std::atomic_ref<char> binds only to a non-const char, so the const is cast away for what
    // remains a plain load.
    return std::atomic_ref<char>(const_cast<char&>(c)).load(order);
}

inline void storeChar(char& c, char value) noexcept
{
    std::atomic_ref<char>(c).store(value, std::memory_order_relaxed);
}

// A null text counts as empty, which makes both callers refuse the message. The scan stops at the
// entry size, so a text of 300 characters yields 256.
std::size_t cutLength(const char* text) noexcept
{
    return text == nullptr ? 0 : strnlen(text, StatusMessageList::entryTextLength);
}

// A message given without a condition is about its text: only the same text (over the 256
// characters an entry keeps) counts up on its entry. Never 0.
std::uint64_t conditionOf(const char* text, std::size_t length, std::uint64_t given) noexcept
{
    if (given != 0) {
        return given;
    }
    statusText::ConditionHash hash(std::string_view(text, length));
    return hash.value();
}

} // namespace

PZeltraKoekError::PZeltraKoekError(Model* ownerModel)
    : Param(ownerModel, identifier, ParamKinds::messageList, ParamItemList("|"))
{
}

// Rewrites a whole entry under its version counter: a version of 6 becomes 7 during the rewrite
// and 8 after it, so a reader that saw 7, or 6 before and 8 after, copies again.
void PZeltraKoekError::store(Entry& entry, std::int32_t key, const char* text, std::size_t length,
    std::uint64_t condition, std::int32_t count) noexcept
{
    entry.version.fetch_add(1, std::memory_order_acq_rel); // odd: being rewritten
    entry.key.store(key, std::memory_order_relaxed);
    // The rest of the array is zeroed as well, or the tail of a longer earlier text would show
    // behind a shorter new one.
    for (std::size_t i = 0; i < entry.text.size(); ++i) {
        storeChar(entry.text[i], i < length ? text[i] : '\0');
    }
    // Incremented before use, so the first message gets 1 and 0 stays the mark of an entry never
    // used.
    entry.sequence.store(++lastSequence_, std::memory_order_relaxed);
    entry.version.fetch_add(1, std::memory_order_release);
    // The condition needs no cover from the version, since readers never copy it; the count is an
    // atomic of its own, because dismissals change it without touching the version.
    entry.condition = condition;
    entry.count.store(count);
}

void PZeltraKoekError::countOn(Entry& entry, std::int32_t key, const char* text, std::size_t length) noexcept
{
    const std::int32_t before = entry.key.load(std::memory_order_relaxed);
    if (before != key && before != StatusKey::none) {
        // A ring of eight keys: the ninth key pushed out of the entry overwrites the first one
        // remembered.
        entry.earlierKeys[entry.nextEarlierKey] = before;
        entry.nextEarlierKey = (entry.nextEarlierKey + 1) % earlierKeyCount;
    }
    const std::int32_t count = entry.count.load();
    // A count of 3 becomes 4, a dismissed entry's 0 becomes 1, and INT32_MAX stays where it is
    // instead of overflowing.
    store(entry, key, text, length, entry.condition, count > 0 && count < INT32_MAX ? count + 1 : std::max(count, 1));
}

PZeltraKoekError::Entry* PZeltraKoekError::entryOf(std::uint64_t condition, const Entry* besides) noexcept
{
    Entry* cleared = nullptr;
    for (Entry& entry : entries_) {
        if (&entry == besides || entry.condition != condition || entry.sequence.load(std::memory_order_relaxed) == 0) {
            continue;
        }
        // An entry in use wins at once; a cleared one is only remembered, as a later entry may
        // still be in use for the same condition.
        if (entry.count.load() > 0) {
            return &entry;
        }
        if (cleared == nullptr
            || entry.sequence.load(std::memory_order_relaxed) > cleared->sequence.load(std::memory_order_relaxed)) {
            cleared = &entry;
        }
    }
    return cleared;
}

// With no unused entry left, dismissed entries of sequence 5 and 9 and one in use of sequence 2,
// this picks 5: a dismissed entry goes before an older one still shown.
PZeltraKoekError::Entry& PZeltraKoekError::roomForNewest() noexcept
{
    Entry* oldestFree = nullptr;
    Entry* oldest = &entries_[0];
    for (Entry& entry : entries_) {
        const std::uint64_t sequence = entry.sequence.load(std::memory_order_relaxed);
        if (sequence == 0) {
            return entry;
        }
        if (entry.count.load() == 0
            && (oldestFree == nullptr || sequence < oldestFree->sequence.load(std::memory_order_relaxed))) {
            oldestFree = &entry;
        }
        if (sequence < oldest->sequence.load(std::memory_order_relaxed)) {
            oldest = &entry;
        }
    }
    return oldestFree != nullptr ? *oldestFree : *oldest;
}

void PZeltraKoekError::markChanged() noexcept
{
    valueChangedFor.setAll(true);
    lastSource.store(kindLive, std::memory_order_relaxed);
}

bool PZeltraKoekError::addMessage(const char* text, std::int32_t key, std::uint64_t condition) noexcept
{
    const std::size_t length = cutLength(text);
    if (length == 0) {
        return false;
    }
    const std::uint64_t about = conditionOf(text, length, condition);
    if (Entry* entry = entryOf(about)) {
        countOn(*entry, key, text, length);
    } else {
        Entry& room = roomForNewest();
        // The keys remembered here belong to the previous condition; left in place, they would
        // make replaceByKey take updates of those messages as counted already.
        room.earlierKeys.fill(StatusKey::none);
        room.nextEarlierKey = 0;
        store(room, key, text, length, about, 1);
    }
    markChanged();
    return true;
}

bool PZeltraKoekError::replaceByKey(
    std::int32_t searchKey, const char* text, std::int32_t key, std::uint64_t condition) noexcept
{
    const std::size_t length = cutLength(text);
    if (length == 0) {
        return false;
    }
    // The newest message that holds the key is the one a lasting state keeps up to date (older
    // ones with the same key, such as closed outages, stay as they were).
    Entry* found = nullptr;
    bool countedBefore = false;
    for (Entry& entry : entries_) {
        if (entry.sequence.load(std::memory_order_relaxed) == 0) {
            continue;
        }
        if (entry.key.load(std::memory_order_relaxed) == searchKey
            && (found == nullptr
                || entry.sequence.load(std::memory_order_relaxed) > found->sequence.load(std::memory_order_relaxed))) {
            found = &entry;
        }
        // StatusKey::none also fills the unused places of the ring, so searching for it would
        // match nearly any entry. Dismissed entries do not vouch for their earlier keys.
        if (searchKey != StatusKey::none && entry.count.load() > 0) {
            for (const std::int32_t earlier : entry.earlierKeys) {
                countedBefore = countedBefore || earlier == searchKey;
            }
        }
    }
    if (found == nullptr) {
        // A late update of a message already counted on its condition's entry: nothing to add.
        return countedBefore;
    }
    const std::uint64_t about = conditionOf(text, length, condition);
    // An update is not another occurrence, so a count of 4 stays 4; a dismissed entry comes back
    // with 1.
    if (about == found->condition) {
        const std::int32_t count = found->count.load();
        store(*found, key, text, length, about, std::max(count, 1));
    } else if (Entry* other = entryOf(about, found)) {
        // The state became one that an entry holds already (an outage that ended, like those
        // before it): counted there, and its own entry goes.
        found->count.store(0);
        countOn(*other, key, text, length);
    } else {
        found->earlierKeys.fill(StatusKey::none);
        found->nextEarlierKey = 0;
        store(*found, key, text, length, about, 1);
    }
    markChanged();
    return true;
}

void PZeltraKoekError::publishChange()
{
    queueChanged();
}

bool PZeltraKoekError::clearMessages(std::int32_t index)
{
    bool freed = false;
    if (index == -1) {
        for (Entry& entry : entries_) {
            // The exchange stands left of the || so that it runs for every entry; the other way
            // round, the loop would stop clearing after the first entry freed.
            freed = entry.count.exchange(0) != 0 || freed;
        }
    } else if (static_cast<std::uint32_t>(index) < entryCount) {
        // The unsigned comparison also rejects negative indexes: -2 becomes 4,294,967,294. Of two
        // workers dismissing the same entry, only the one whose exchange returned a nonzero count
        // reports it freed.
        freed = entries_[static_cast<std::size_t>(index)].count.exchange(0) != 0;
    }
    if (freed) {
        markChanged();
        queueChanged();
    }
    return freed;
}

PZeltraKoekError::EntryView PZeltraKoekError::entry(int index) const
{
    EntryView view;
    // An index out of range gives a default view, with index 0, no text, count 0 and sequence 0.
    if (index < 0 || index >= entryCount) {
        return view;
    }
    view.index = index;
    const Entry& entry = entries_[static_cast<std::size_t>(index)];
    char text[entryTextLength];
    // The store rewrites an entry in a few microseconds; a reader that keeps meeting rewrites
    // takes the last copy rather than wait on the store.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::uint32_t before = entry.version.load(std::memory_order_acquire);
        view.key = entry.key.load(std::memory_order_acquire);
        view.sequence = entry.sequence.load(std::memory_order_acquire);
        // Acquire loads keep the second look at the version after the copy.
        for (std::size_t i = 0; i < sizeof text; ++i) {
            text[i] = loadChar(entry.text[i], std::memory_order_acquire);
        }
        if ((before & 1U) == 0 && entry.version.load(std::memory_order_relaxed) == before) {
            break;
        }
    }
    // A text that fills all 256 characters has no terminator, so the length is bounded by the
    // buffer.
    view.text.assign(text, strnlen(text, sizeof text));
    view.count = entry.count.load();
    return view;
}

std::array<PZeltraKoekError::EntryView, PZeltraKoekError::entryCount> PZeltraKoekError::entriesInTimeOrder() const
{
    std::array<EntryView, entryCount> views;
    for (int i = 0; i < entryCount; ++i) {
        views[static_cast<std::size_t>(i)] = entry(i);
    }
    // Sorting copies keeps the sequence numbers fixed while they are compared. Entries never used
    // all carry 0 and keep their index order.
    std::stable_sort(
        views.begin(), views.end(), [](const EntryView& a, const EntryView& b) { return a.sequence < b.sequence; });
    return views;
}

void PZeltraKoekError::applyAccessLevels(
    int rowLevel, int viewerLevel, int rightsMask, Rights viewRights, Rights editRights)
{
    Param::applyAccessLevels(rowLevel, viewerLevel, rightsMask, viewRights, editRights);
    // Bit 1 is every viewer's, the anonymous one's included.
    constexpr std::int32_t everyViewersRight = 2;
    // Edit rights of 2 leave 0 after the mask, so that viewer may not dismiss; rights of 6 leave 4
    // and allow it, provided the viewer is allowed the parameter at all.
    for (int i = 0; i < viewerCount; ++i)
        clearableFor_.set(i, allowedFor.test(i) && (editRights[static_cast<std::size_t>(i)] & ~everyViewersRight) != 0);
}

bool PZeltraKoekError::readWords(const UpdateContext& context, const ReceivedValues& values, UpdateRecord&)
{
    if (!mayClear(context.viewer))
        return false;
    bool freed = false;
    for (int i = 1; i <= values.count(); ++i) {
        if (values.has(i)) {
            // The call comes before freed for the same reason as in clearMessages: each index
            // received must be handled, even after one was freed. A value of -1 clears the whole
            // list.
            freed = clearMessages(values.at(i)) || freed;
        }
    }
    return freed;
}

void PZeltraKoekError::writeWords(const UpdateContext&, UpdateRecord&, WordWriter& words)
{
    for (const EntryView& view : entriesInTimeOrder()) {
        words.int32(view.index);
        words.int32(view.count);
        // The count tells the receiver whether a text follows, so a dismissed entry takes only its
        // two numbers although its text is still stored.
        if (view.count > 0) {
            words.text(view.text, entryTextLength);
        }
    }
}
