#pragma once

#include <cstdint>
#include <string_view>

// Numbers written in URLs: optional blanks, an optional sign, then the digits up to the first
// other character; no digits read as 0. A number beyond the range read is held at the nearest
// limit instead of overflowing, so a hostile URL cannot turn a huge number into a small one.
namespace UrlNumber {

std::int32_t read(std::string_view text) noexcept;

// The number behind the first occurrence of `marker` in text; 0 when the marker is absent.
std::int32_t readAfter(std::string_view text, char marker) noexcept;

// The same over the 64-bit range, for session ids.
std::int64_t readWide(std::string_view text) noexcept;
std::int64_t readWideAfter(std::string_view text, char marker) noexcept;

} // namespace UrlNumber
