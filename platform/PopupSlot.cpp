/*
 * Keeps one process-wide text together with its kind, a message count and a fault flag. Writers
 * replace the text under the slot's mutex, and popupSnapshot copies everything out under the same
 * mutex. The other fields are atomics because markThreadFault sets kind and flag without taking
 * the lock, so it never waits for a writer.
 */
#include "platform/PopupSlot.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace platform {

namespace {

struct Slot {
    std::mutex mutex; // guards text
    char text[popupTextLength + 1] = {};
    std::atomic<std::int32_t> kind{0};
    std::atomic<std::int32_t> count{0};
    std::atomic<bool> threadFault{false};
};

Slot& slot() noexcept
{
    // Built at the first call; the language lets concurrent first callers share one construction.
    static Slot instance;
    return instance;
}

// With the slot's mutex held: the whole text replaced, the rest zero.
void store(Slot& s, std::string_view text) noexcept
{
    // A 2000-character text is cut to 1023, which leaves the memset at least one byte to zero, so
    // the text always ends in a terminator.
    const std::size_t length = text.size() < popupTextLength ? text.size() : popupTextLength;
    std::memcpy(s.text, text.data(), length);
    std::memset(s.text + length, 0, sizeof s.text - length);
}

} // namespace

void clearPopupSlot() noexcept
{
    Slot& s = slot();
    std::lock_guard lock(s.mutex);
    std::memset(s.text, 0, sizeof s.text);
    s.kind.store(static_cast<std::int32_t>(PopupKind::none));
    s.threadFault.store(false);
}

void postPopupMessage(std::string_view text) noexcept
{
    Slot& s = slot();
    std::lock_guard lock(s.mutex);
    store(s, text);
    s.kind.store(static_cast<std::int32_t>(PopupKind::message));
    s.count.fetch_add(1);
}

void setPopupAlert(std::string_view text) noexcept
{
    Slot& s = slot();
    std::unique_lock lock(s.mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    store(s, text);
    s.kind.store(static_cast<std::int32_t>(PopupKind::alert));
}

void setPopupReport(std::string_view text) noexcept
{
    Slot& s = slot();
    std::lock_guard lock(s.mutex);
    store(s, text);
}

void markThreadFault() noexcept
{
    Slot& s = slot();
    s.kind.store(static_cast<std::int32_t>(PopupKind::threadFault));
    s.threadFault.store(true);
}

PopupSnapshot popupSnapshot()
{
    Slot& s = slot();
    std::lock_guard lock(s.mutex);
    PopupSnapshot snapshot;
    // Reads up to the first zero byte: a text posted with a zero inside comes back shortened.
    snapshot.text = s.text;
    snapshot.kind = static_cast<PopupKind>(s.kind.load());
    snapshot.count = s.count.load();
    snapshot.threadFault = s.threadFault.load();
    return snapshot;
}

} // namespace platform
