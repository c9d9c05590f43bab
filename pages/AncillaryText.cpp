#include "pages/AncillaryText.h"

#include "foundation/AncillaryDataSlot.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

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
    if (busy_.test_and_set(std::memory_order_acquire)) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    std::memcpy(buffer_.data(), text, static_cast<std::size_t>(used) + 1);
    busy_.clear(std::memory_order_release);
}

std::string AncillaryText::text() const
{
    while (busy_.test_and_set(std::memory_order_acquire)) {
        // The receiver's thread holds it only for one copy of 128 bytes.
    }
    std::string text(buffer_.data());
    busy_.clear(std::memory_order_release);
    return text;
}
