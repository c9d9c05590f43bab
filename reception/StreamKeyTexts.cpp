/*
 * Guards both key texts with one mutex and raises the generation while holding it, so a snapshot's
 * number belongs to its texts. setKeyText() and snapshot() wait for the lock; trySnapshot() and
 * tryPromoteSecond() return false instead.
 */
#include "reception/StreamKeyTexts.h"

#include <algorithm>

void StreamKeyTexts::Text::assign(std::string_view text) noexcept
{
    length = std::min(text.size(), capacity);
    std::copy_n(text.data(), length, chars.data());
    chars[length] = '\0';
}

void StreamKeyTexts::setKeyText(int index, std::string_view text)
{
    std::lock_guard lock(mutex_);
    Text* target = index == 1 ? &first_ : index == 2 ? &second_ : nullptr;
    // Setting the same text again leaves the generation alone and so causes no reload.
    if (target == nullptr || target->view() == text)
        return;
    target->assign(text);
    generation_.fetch_add(1, std::memory_order_acq_rel);
}

StreamKeyTexts::Snapshot StreamKeyTexts::snapshot() const
{
    std::lock_guard lock(mutex_);
    return Snapshot{first_, second_, generation_.load(std::memory_order_acquire)};
}

bool StreamKeyTexts::trySnapshot(Snapshot& out) const noexcept
{
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock())
        return false;
    out.first = first_;
    out.second = second_;
    out.generation = generation_.load(std::memory_order_acquire);
    return true;
}

bool StreamKeyTexts::tryPromoteSecond(std::uint64_t seenGeneration) noexcept
{
    std::unique_lock lock(mutex_, std::try_to_lock);
    // Compared under the lock, so the text moved is still the one the caller loaded its second key
    // from.
    if (!lock.owns_lock() || generation_.load(std::memory_order_acquire) != seenGeneration || second_.empty())
        return false;
    first_ = second_;
    second_ = Text{};
    generation_.fetch_add(1, std::memory_order_acq_rel);
    return true;
}
