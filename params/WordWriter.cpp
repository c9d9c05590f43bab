/*
 * Writes reply words at a cursor the caller owns; int32 and text both go through word, so its
 * bounds check covers every write.
 */
#include "params/WordWriter.h"

#include <algorithm>

void WordWriter::word(std::uint32_t value) noexcept
{
    if (cursor_ >= 0 && static_cast<std::size_t>(cursor_) < words_.size()) {
        words_[static_cast<std::size_t>(cursor_)] = static_cast<std::uint16_t>(value & 0xFFFFU);
    } else {
        ++dropped_;
    }
    // Advances for dropped words too, so the cursor can end past the buffer.
    ++cursor_;
}

void WordWriter::int32(std::int32_t value) noexcept
{
    const auto bits = static_cast<std::uint32_t>(value);
    word(bits & 0xFFFFU);
    word(bits >> 16);
}

void WordWriter::text(std::string_view text, std::size_t limit) noexcept
{
    const std::size_t zero = text.find('\0');
    std::size_t n = std::min(zero == std::string_view::npos ? text.size() : zero, limit);
    // The length has to fit its single word.
    n = std::min<std::size_t>(n, 0xFFFF);
    word(static_cast<std::uint32_t>(n));
    // For example, "abc" becomes the words 3, 0x6162, 0x6300.
    for (std::size_t k = 0; k < n; k += 2) {
        const auto high = static_cast<unsigned char>(text[k]);
        const auto low = k + 1 < n ? static_cast<unsigned char>(text[k + 1]) : 0U;
        word((static_cast<std::uint32_t>(high) << 8) | low);
    }
}
