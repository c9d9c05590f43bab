/*
 * Reads numbers from text in two manners. atof, atoi32 and wholeNumber take a leading number and
 * tolerate text behind it, while the typed functions accept the whole text or give no value.
 * typedDecimalCode narrows the permitted characters, then relies on typedWholeNumber, which gets
 * its number from Settings::wholeTextNumber. saturatingInt64 clamps where the others refuse.
 */
#include "params/NumberText.h"

#include "tables/SettingDecl.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>

namespace {

// Created once and kept for the whole run, so parsing never switches the process locale.
locale_t cLocale()
{
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

bool isCSpace(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Returns text.size() for empty or blank text, so callers check the index before reading.
std::size_t skipSpace(std::string_view text) noexcept
{
    std::size_t i = 0;
    while (i < text.size() && isCSpace(text[i])) {
        ++i;
    }
    return i;
}

} // namespace

namespace NumberText {

double atof(std::string_view text)
{
    // strtod_l needs a terminated string, which a view does not promise.
    const std::string copy(text.substr(0, text.find('\0')));
    return strtod_l(copy.c_str(), nullptr, cLocale());
}

std::optional<std::int32_t> atoi32(std::string_view text)
{
    std::size_t i = skipSpace(text);
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    std::int64_t magnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        magnitude = magnitude * 10 + (text[i] - '0');
        // Allows 2147483648, one above the maximum, so that "-2147483648" can pass; stopping here
        // also keeps the 64-bit product from overflowing.
        if (magnitude > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1) {
            return std::nullopt;
        }
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    // Catches the unsigned "2147483648" that the loop let through.
    if (value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

std::optional<WholeNumber> wholeNumber(std::string_view text)
{
    std::size_t i = skipSpace(text);
    WholeNumber number;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        number.negative = text[i] == '-';
        ++i;
    }
    const std::size_t firstDigit = i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        // Tested before multiplying, as the product could wrap. After 1844674407370955161 a digit
        // 5 still fits, a 6 does not.
        if (number.magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            return std::nullopt;
        }
        number.magnitude = number.magnitude * 10 + digit;
    }
    if (i == firstDigit) {
        return std::nullopt;
    }
    if (i < text.size()) {
        const char next = text[i];
        // Otherwise "1e3" would be read as 1 and "0x10" as 0.
        if (next == '.' || next == 'e' || next == 'E' || next == 'x' || next == 'X') {
            return std::nullopt;
        }
    }
    return number;
}

std::optional<double> typedNumber(std::string_view text)
{
    return Settings::wholeTextNumber(text);
}

std::optional<std::int64_t> typedWholeNumber(std::string_view text)
{
    // 2^53: beyond it a double no longer holds every whole number.
    constexpr double exact = 9007199254740992.0;
    const std::optional<double> number = Settings::wholeTextNumber(text);
    // NaN fails the first comparison and infinity the last, so the cast only sees values it can
    // hold.
    if (!number || *number != std::trunc(*number) || std::fabs(*number) > exact) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(*number);
}

std::optional<std::int64_t> typedDecimalCode(std::string_view text)
{
    const auto first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    // For "  8085 " first is 2 and the last digit is at 5, giving four characters.
    const std::string_view digits = text.substr(first, text.find_last_not_of(' ') - first + 1);
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    return typedWholeNumber(digits);
}

std::string_view notANumber(std::string_view text) noexcept
{
    return text.find(',') != std::string_view::npos ? "a number with a decimal point" : "a number";
}

std::int64_t saturatingInt64(double value) noexcept
{
    // NaN would pass both limit tests and reach the cast, which is undefined for it.
    if (std::isnan(value)) {
        return 0;
    }
    // 2^63 is exactly representable; every double below it converts without overflow.
    constexpr double limit = 9223372036854775808.0;
    if (value >= limit) {
        return std::numeric_limits<std::int64_t>::max();
    }
    // Strictly less, because -2^63 is itself a valid result.
    if (value < -limit) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(value);
}

} // namespace NumberText
