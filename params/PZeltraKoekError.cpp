#include "params/PZeltraKoekError.h"

#include "params/ReceivedValues.h"
#include "params/UpdateContext.h"
#include "params/UpdateRecord.h"
#include "params/ValueParam.h"
#include "params/WordWriter.h"

#include <algorithm>
#include <cstring>

namespace {

// Entry texts are read by web workers while the store may rewrite them; relaxed atomic
// accesses keep that defined, and the entry's version tells the reader to try again.
inline char loadChar(const char& c, std::memory_order order = std::memory_order_relaxed) noexcept
{
    return std::atomic_ref<char>(const_cast<char&>(c)).load(order);
}

inline void storeChar(char& c, char value) noexcept
{
    std::atomic_ref<char>(c).store(value, std::memory_order_relaxed);
}

std::size_t cutLength(const char* text) noexcept
{
    return text == nullptr ? 0 : strnlen(text, StatusMessageList::entryTextLength);
}

} // namespace

PZeltraKoekError::PZeltraKoekError(Model* ownerModel)
    : Param(ownerModel, identifier, ParamKinds::messageList, ParamItemList("|"))
{
}

bool PZeltraKoekError::sameText(const Entry& entry, const char* text, std::size_t length) noexcept
{
    for (std::size_t i = 0; i < entry.text.size(); ++i) {
        const char c = loadChar(entry.text[i]);
        const char wanted = i < length ? text[i] : '\0';
        if (c != wanted) {
            return false;
        }
        if (c == '\0') {
            return true;
        }
    }
    return length == entry.text.size();
}

void PZeltraKoekError::store(Entry& entry, std::int32_t key, const char* text, std::size_t length) noexcept
{
    entry.version.fetch_add(1, std::memory_order_acq_rel); // odd: being rewritten
    entry.key.store(key, std::memory_order_relaxed);
    for (std::size_t i = 0; i < entry.text.size(); ++i) {
        storeChar(entry.text[i], i < length ? text[i] : '\0');
    }
    entry.sequence.store(++lastSequence_, std::memory_order_relaxed);
    entry.version.fetch_add(1, std::memory_order_release);
    entry.count.store(1);
}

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

bool PZeltraKoekError::addMessage(const char* text, std::int32_t key) noexcept
{
    const std::size_t length = cutLength(text);
    if (length == 0) {
        return false;
    }
    // A known text (in use or dismissed) counts up; a dismissed entry comes back with its old key.
    for (Entry& entry : entries_) {
        if (sameText(entry, text, length)) {
            entry.count.fetch_add(1);
            markChanged();
            return true;
        }
    }
    store(roomForNewest(), key, text, length);
    markChanged();
    return true;
}

bool PZeltraKoekError::replaceByKey(std::int32_t searchKey, const char* text, std::int32_t key) noexcept
{
    const std::size_t length = cutLength(text);
    if (length == 0) {
        return false;
    }
    // The newest message that holds the key is the one a lasting state keeps up to date (older
    // ones with the same key, such as closed outages, stay as they were).
    Entry* found = nullptr;
    for (Entry& entry : entries_) {
        if (entry.key.load(std::memory_order_relaxed) == searchKey
            && entry.sequence.load(std::memory_order_relaxed) != 0
            && (found == nullptr
                || entry.sequence.load(std::memory_order_relaxed) > found->sequence.load(std::memory_order_relaxed))) {
            found = &entry;
        }
    }
    if (found == nullptr) {
        return false;
    }
    store(*found, key, text, length);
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
            freed = entry.count.exchange(0) != 0 || freed;
        }
    } else if (static_cast<std::uint32_t>(index) < entryCount) {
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
    for (int i = 0; i < viewerCount; ++i)
        clearableFor_.set(i, (editRights[static_cast<std::size_t>(i)] & ~everyViewersRight) != 0);
}

bool PZeltraKoekError::readWords(const UpdateContext& context, const ReceivedValues& values, UpdateRecord&)
{
    if (!mayClear(context.viewer))
        return false;
    bool freed = false;
    for (int i = 1; i <= values.count(); ++i) {
        if (values.has(i)) {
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
        if (view.count > 0) {
            words.text(view.text, entryTextLength);
        }
    }
}
