#pragma once

#include <cstdint>
#include <span>
#include <string_view>

// Appends 16-bit words to a reply buffer at a cursor. The web interface guarantees room for
// every record before it starts one; words that would still fall past the end are dropped
// and counted rather than written out of bounds.
class WordWriter {
public:
    WordWriter(std::span<std::uint16_t> words, int& cursor) noexcept
        : words_(words)
        , cursor_(cursor)
    {
    }
    WordWriter(const WordWriter&) = delete;
    WordWriter& operator=(const WordWriter&) = delete;

    void word(std::uint32_t value) noexcept; // low 16 bits
    void flag(bool value) noexcept { word(value ? 1U : 0U); }
    // Two words, low half first (two's complement).
    void int32(std::int32_t value) noexcept;
    // Text form: a length word n (bytes before the first zero byte, at most limit), then
    // (n + 1) / 2 words each carrying two bytes, the first in the high half; an odd length
    // carries the terminating zero in the last low half.
    void text(std::string_view text, std::size_t limit) noexcept;

    int cursor() const noexcept { return cursor_; }
    int dropped() const noexcept { return dropped_; }

private:
    std::span<std::uint16_t> words_;
    int& cursor_;
    int dropped_ = 0;
};
