#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

// Item texts are printf-style formats written by the page builders ("Port|%d", "RC|%s",
// "Gain|%.1f dB"). They are applied here without handing the text to printf as a whole: the
// label (up to and including the first '|') is copied literally (with "%%" read as '%'), and
// in the format part each valid conversion takes the next argument with its length modifier
// fixed for the argument's type, so an int64 given to "%d" or a double given to "%s" never
// reaches printf mismatched. Invalid or surplus conversions are copied as text.
namespace ItemFormat {

using Arg = std::variant<std::int64_t, double, std::string_view>;

// Room of one viewer's text slot of the pages, terminator excluded.
inline constexpr std::size_t slotLength = 16385;

std::string format(std::string_view item, std::span<const Arg> args, std::size_t limit = slotLength);
std::string format(std::string_view item, const Arg& arg, std::size_t limit = slotLength);

// The item up to and including its first '|' (the whole item when it has none).
std::string_view labelPart(std::string_view item) noexcept;
// The part after the first '|' (empty when there is none).
std::string_view afterBar(std::string_view item) noexcept;

// The first valid conversion of the item's format part, as written (for example "%.1f"), or
// no value.
std::optional<std::string> firstConversion(std::string_view item);
// The unit the item's format part writes right behind its first conversion: the first word there
// ("sec" of "Delay|%.3f sec", "%" of "Level|%d %%"); empty when none follows.
std::string unitAfterFirstConversion(std::string_view item);

// A whole text formatted with one number by a printf format whose one conversion is given the value
// in the type it names (a "%d" receives an int, a "%llX" a long long, a "%f" a double); "%%" stays
// a percent sign. Further conversions are kept as text. The page builders make item texts with it.
std::string formatInt(const char* format, std::int64_t value);
std::string formatFloat(const char* format, double value);

} // namespace ItemFormat
