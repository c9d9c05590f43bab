#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Number texts of the parameter model, always in the "C" locale whatever the process locale.
namespace NumberText {

// The C library's atof in the C locale: leading white space, then the longest number prefix
// (decimal, hexadecimal float, inf, nan); 0 when there is none.
double atof(std::string_view text);

// The C library's atoi in 32 bits: leading white space, optional sign, decimal digits up to the
// first other character; 0 without digits. A number that does not fit 32 bits is refused
// (no value) instead of wrapping.
std::optional<std::int32_t> atoi32(std::string_view text);

// A whole-number settings text read exactly: leading white space, optional sign and decimal
// digits, not followed by '.', 'e', 'E', 'x', 'X' or a letter of "inf"/"nan". No value for any
// other text (the caller then falls back to atof) and for a number beyond 64 bits (saturated
// instead through the sign flag: overflow reports no value).
struct WholeNumber {
    bool negative = false;
    std::uint64_t magnitude = 0;
};
std::optional<WholeNumber> wholeNumber(std::string_view text);

// A number that a viewer typed into a box or a request sent, read whole: blanks around it, an
// optional sign, decimal digits with an optional point and exponent, and nothing else, as the
// settings file and the control socket read theirs. Anything else is no number and is refused, never
// taken in part: "1,5" is not 1, "8084,5" not 8084, "abc" not 0. A decimal comma is no point either,
// on every road alike: English writes it between thousands, so "1,500" read as 1.5 would take a
// thousandth of what was meant without a word.
std::optional<double> typedNumber(std::string_view text);
// The same for a whole-number setting: an integral number (8085 or 8085.0, not 8085.5) within
// +-2^53, where every whole number is exact.
std::optional<std::int64_t> typedWholeNumber(std::string_view text);
// A code (a programme identifier, a country code) written in decimal where its page shows it in
// hexadecimal: blanks around it and decimal digits, nothing else, within +-2^53. A code is no
// quantity: "1e3", "+8085" and "8085.0" are not how anyone writes one, and the page reads "1e3"
// as the code 01E3, so such a text is refused rather than taken as another code than the page's.
std::optional<std::int64_t> typedDecimalCode(std::string_view text);
// What a fractional setting takes, as the refusal of a text that is no number (typedNumber) says
// it: "a number", and "a number with a decimal point" when the text holds a comma, so that a
// European writer sees at once why "1,5" was refused.
std::string_view notANumber(std::string_view text) noexcept;

// Saturating conversion of a double to a 64-bit integer (truncation toward zero); NaN gives 0.
std::int64_t saturatingInt64(double value) noexcept;

} // namespace NumberText
