#include "pages/AncillaryText.h"

#include "foundation/AncillaryDataSlot.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

AncillaryText::AncillaryText(AncillaryDataSlot* slot) noexcept
    : slot_(slot)
{
    if (slot_ != nullptr) {
        slot_->install([](std::uint64_t value, const std::uint8_t* data, std::int32_t length,
                           void* context) { static_cast<AncillaryText*>(context)->store(value, data, length); },
            this);
    }
}

AncillaryText::~AncillaryText()
{
    if (slot_ != nullptr) {
        slot_->clear();
    }
}

void AncillaryText::store(std::uint64_t value, const std::uint8_t* data, int length) noexcept
{
    constexpr int room = 128; // 127 characters and the terminator
    char text[room];
    int used = std::snprintf(text, room, "%lld ", static_cast<long long>(value));
    used = std::clamp(used, 0, room - 1);
    for (int i = 0; data != nullptr && i < length && used < room - 1; ++i) {
        // Each group bounded by the room left: the last one may lose its blank.
        const int written = std::snprintf(text + used, static_cast<std::size_t>(room - used), "%02X ", data[i]);
        used += std::clamp(written, 0, room - 1 - used);
    }
    text[used] = '\0';

    // Written word by word behind an odd version; a reader that saw the version change copies
    // again, so it never shows half of one text and half of another.
    std::array<char, words * 8> whole{};
    std::memcpy(whole.data(), text, static_cast<std::size_t>(used) + 1);
    const std::uint32_t version = version_.load(std::memory_order_relaxed);
    version_.store(version + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (std::size_t i = 0; i < words; ++i) {
        std::uint64_t word = 0;
        std::memcpy(&word, whole.data() + i * 8, 8);
        buffer_[i].store(word, std::memory_order_relaxed);
    }
    version_.store(version + 2, std::memory_order_release);
}

std::string AncillaryText::text() const
{
    std::array<char, words * 8> copy{};
    for (;;) {
        const std::uint32_t before = version_.load(std::memory_order_acquire);
        if ((before & 1U) == 0) {
            for (std::size_t i = 0; i < words; ++i) {
                const std::uint64_t word = buffer_[i].load(std::memory_order_relaxed);
                std::memcpy(copy.data() + i * 8, &word, 8);
            }
            std::atomic_thread_fence(std::memory_order_acquire);
            if (version_.load(std::memory_order_relaxed) == before)
                break;
        }
        // The receiver's thread writes 128 bytes: the next look finds it done.
        std::this_thread::yield();
    }
    copy.back() = '\0';
    return std::string(copy.data());
}
