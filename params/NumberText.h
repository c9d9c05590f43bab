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

// Saturating conversion of a double to a 64-bit integer (truncation toward zero); NaN gives 0.
std::int64_t saturatingInt64(double value) noexcept;

} // namespace NumberText
