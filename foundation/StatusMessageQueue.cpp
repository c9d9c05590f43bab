#include "foundation/StatusMessageQueue.h"

#include <ctime>

namespace statusText {

std::size_t writePrefix(std::int64_t nowTicks, char* buffer, std::size_t capacity) noexcept
{
    const std::tm local = platform::localTime(nowTicks / platform::ticksPerSecond);
    try {
        return fmt::format_to_n(buffer, capacity, "{:d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", local.tm_year + 1900,
            local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec)
            .size;
    } catch (...) {
        return 0;
    }
}

void terminate(char* buffer, std::size_t capacity, std::size_t n) noexcept
{
    buffer[std::min(n, capacity - 2)] = '\n';
    buffer[std::min(n + 1, capacity - 1)] = '\0';
}

} // namespace statusText

StatusMessageQueue::StatusMessageQueue(const platform::TickClock& clock) noexcept
    : clock_(&clock)
{
    for (StatusMessage& slot : ring_)
        slot.kind = STATUS_EMPTY;
}

void StatusMessageQueue::append(const StatusMessage& message) noexcept
{
    combiner_.submit(Post{false, 0, message}, deliverer());
}

void StatusMessageQueue::postByKey(std::int32_t searchKey, const StatusMessage& message) noexcept
{
    combiner_.submit(Post{true, searchKey, message}, deliverer());
}

void StatusMessageQueue::deliver(const Post& post) noexcept
{
    const StatusMessage& message = post.message;
    if (listMode_.load(std::memory_order_relaxed)) {
        // The kind does not reach the list: it shows texts and counts only.
        bool changed = false;
        StatusMessageList* list = list_.load(std::memory_order_relaxed);
        if (!post.byKey)
            changed = list->addMessage(message.text, message.key, message.condition);
        else if (message.text[0] != '\0')
            changed = list->replaceByKey(post.searchKey, message.text, message.key, message.condition)
                || list->addMessage(message.text, message.key, message.condition);
        if (changed)
            publishPending_.store(true);
        return;
    }

    if (post.byKey) {
        // The slot at the write position first, then from the newest message backwards.
        const std::int32_t start = index_.load(std::memory_order_relaxed);
        for (std::int32_t i = 0; i < ringSize; ++i) {
            StatusMessage& slot = ring_[static_cast<std::size_t>((start - i + ringSize) % ringSize)];
            if (slot.kind != STATUS_EMPTY && slot.key == post.searchKey) {
                slot = message; // in place: the message keeps its position
                return;
            }
        }
    }
    appendToRing(message);
}

void StatusMessageQueue::appendToRing(const StatusMessage& message) noexcept
{
    const std::int32_t at = index_.load(std::memory_order_relaxed);
    ring_[static_cast<std::size_t>(at)] = message;
    index_.exchange((at + 1) % ringSize);
}

void StatusMessageQueue::switchToList(StatusMessageList& list)
{
    // Under the combiner, so that no post lands in the ring after it was handed over: posts that
    // come meanwhile wait in the combiner's store and go to the list once list mode is set.
    combiner_.exclusive(deliverer(), [&]() noexcept {
        if (listMode_.load())
            return; // once only
        list_.store(&list);
        bool changed = false;
        const std::int32_t oldest = index_.load();
        for (std::int32_t i = 0; i < ringSize; ++i) {
            const StatusMessage& slot = ring_[static_cast<std::size_t>((oldest + i) % ringSize)];
            if (slot.kind != STATUS_EMPTY)
                changed = list.addMessage(slot.text, slot.key, slot.condition) || changed;
        }
        listMode_.exchange(true);
        if (changed)
            publishPending_.store(true);
    });
    completePending();
}

void StatusMessageQueue::detachList()
{
    combiner_.exclusive(deliverer(), [&]() noexcept {
        listMode_.store(false);
        list_.store(nullptr);
        publishPending_.store(false);
    });
}

void StatusMessageQueue::completePending()
{
    // Posts that are still stored (their poster found another post in progress) first, so that
    // their change is queued too.
    combiner_.flush(deliverer());
    if (publishPending_.exchange(false)) {
        if (StatusMessageList* list = list_.load())
            list->publishChange();
    }
}

std::array<StatusMessage, StatusMessageQueue::ringSize> StatusMessageQueue::ringCopy()
{
    std::array<StatusMessage, ringSize> copy;
    combiner_.exclusive(deliverer(), [&]() noexcept { copy = ring_; });
    return copy;
}
