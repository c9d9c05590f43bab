/*
 * Formats numbers and texts by printf-like patterns that may not match the arguments given.
 * format() works on items of the form "label|pattern", copying the label and filling the
 * conversions after the bar from a list of typed arguments. formatInt() and formatFloat() serve
 * one value and a plain pattern through formatOne(). Both ways rebuild each conversion with a
 * length modifier that fits the value really passed before calling fmt::sprintf. firstConversion()
 * and unitAfterFirstConversion() only take a pattern apart, for callers that need its conversion
 * or unit.
 */
#include "params/ItemFormat.h"

#include "params/NumberText.h"

#include <fmt/printf.h>

#include <cctype>
#include <cmath>
#include <cstring>

namespace {

struct Conversion {
    std::string flags; // flags, width and precision as written
    char conversion = 0; // d i o u x X e E f F g G a A s
    std::size_t length = 0; // characters of the whole conversion in the item
};

bool isIntegerConversion(char c) noexcept
{
    // strchr also finds the terminating '\0' of its list, so that character has to be ruled out
    // first.
    return c != '\0' && std::strchr("diouxX", c) != nullptr;
}

bool isFloatConversion(char c) noexcept
{
    return c != '\0' && std::strchr("eEfFgGaA", c) != nullptr;
}

// Parses a conversion at text[0] == '%'; no value when it is not a valid one.
std::optional<Conversion> parseConversion(std::string_view text)
{
    std::size_t i = 1;
    Conversion conversion;
    while (i < text.size() && std::strchr("-+ #0", text[i]) != nullptr && text[i] != '\0') {
        ++i;
    }
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        ++i;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            ++i;
        }
    }
    // Cut before the length modifiers are skipped, as apply() adds its own: "%-5.2lf" keeps "-5.2"
    // with conversion 'f' and length 7.
    conversion.flags = std::string(text.substr(1, i - 1));
    while (i < text.size() && std::strchr("hlLqjzt", text[i]) != nullptr && text[i] != '\0') {
        ++i;
    }
    if (i >= text.size()) {
        return std::nullopt;
    }
    const char c = text[i];
    if (!isIntegerConversion(c) && !isFloatConversion(c) && c != 's') {
        return std::nullopt;
    }
    conversion.conversion = c;
    conversion.length = i + 1;
    return conversion;
}

std::string apply(const Conversion& conversion, const ItemFormat::Arg& arg)
{
    const std::string& flags = conversion.flags;
    const char c = conversion.conversion;
    // The argument's type decides how it is passed, and the conversion only how it looks: the
    // integer 3 under "%.1f" becomes the double 3.0 and prints "3.0", while under "%s" it prints
    // as a decimal number.
    if (const auto* integer = std::get_if<std::int64_t>(&arg)) {
        if (isFloatConversion(c)) {
            return fmt::sprintf(("%" + flags + c).c_str(), static_cast<double>(*integer));
        }
        const char conv = c == 's' ? 'd' : c;
        return fmt::sprintf(("%" + flags + "ll" + conv).c_str(), static_cast<long long>(*integer));
    }
    if (const auto* real = std::get_if<double>(&arg)) {
        if (isIntegerConversion(c)) {
            // Truncated toward zero, so 2.9 under "%d" prints 2. The cast goes through
            // saturatingInt64 because converting an out-of-range double directly is undefined.
            return fmt::sprintf(("%" + flags + "ll" + c).c_str(),
                static_cast<long long>(NumberText::saturatingInt64(std::trunc(*real))));
        }
        const char conv = c == 's' ? 'f' : c;
        return fmt::sprintf(("%" + flags + conv).c_str(), *real);
    }
    // Copied into a string because a string_view need not end in '\0', which c_str() provides.
    // Text is formatted as 's' whatever conversion the item names.
    const std::string text(std::get<std::string_view>(arg));
    return fmt::sprintf(("%" + flags + 's').c_str(), text.c_str());
}

// Copies literal text, reading "%%" as '%'.
void appendLiteral(std::string& out, std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') {
            ++i;
        }
    }
}

// One printf conversion given its argument in the type it names: the conversion's length
// modifier is replaced by the one of the argument actually passed, and every further '%' is
// escaped, so no format text can make printf read an argument that is not there.
template <typename Arg> std::string formatOne(const char* format, Arg value)
{
    if (format == nullptr) {
        return {};
    }
    const std::string_view in(format);
    std::string pattern;
    pattern.reserve(in.size() + 4);
    bool converted = false;
    char conversion = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            pattern += in[i];
            continue;
        }
        if (i + 1 < in.size() && in[i + 1] == '%') {
            pattern += "%%";
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        while (j < in.size() && std::strchr("-+ #0", in[j]) != nullptr) {
            ++j;
        }
        while (j < in.size() && std::isdigit(static_cast<unsigned char>(in[j])) != 0) {
            ++j;
        }
        if (j < in.size() && in[j] == '.') {
            ++j;
            while (j < in.size() && std::isdigit(static_cast<unsigned char>(in[j])) != 0) {
                ++j;
            }
        }
        // Marks the end of flags, width and precision, so that a length modifier after it is left
        // out: "%5hd" becomes "%5lld".
        const std::size_t specEnd = j;
        while (j < in.size() && std::strchr("hlLqjzt", in[j]) != nullptr) {
            ++j;
        }
        const bool valid = !converted && j < in.size() && std::strchr("diouxXcfFeEgGaA", in[j]) != nullptr;
        if (!valid) {
            // Only the '%' is escaped; the characters after it are copied as text by the next
            // rounds. "%d %d" with 5 becomes "%lld %%d" and prints "5 %d".
            pattern += "%%"; // not a conversion this call can serve: shown as text
            continue;
        }
        conversion = in[j];
        converted = true;
        pattern.append(in.substr(i, specEnd - i));
        const bool floating = std::strchr("fFeEgGaA", conversion) != nullptr;
        pattern += floating ? "" : "ll";
        // 'c' is served as 'd', so the value appears as a number and not as a character.
        pattern += conversion == 'c' ? 'd' : conversion;
        i = j;
    }
    if (!converted) {
        // Only "%%" sequences are left: each stands for one percent sign.
        std::string text;
        for (std::size_t i = 0; i < pattern.size(); ++i) {
            text += pattern[i];
            if (pattern[i] == '%') {
                ++i;
            }
        }
        return text;
    }
    // The value is converted to the kind the pattern asks for, whichever function was called:
    // formatInt() with "%.1f" and 3 gives "3.0".
    if (std::strchr("fFeEgGaA", conversion) != nullptr)
        return fmt::sprintf(pattern, static_cast<double>(value));
    return fmt::sprintf(pattern, static_cast<long long>(value));
}

} // namespace

namespace ItemFormat {

std::string_view labelPart(std::string_view item) noexcept
{
    const std::size_t bar = item.find('|');
    // The bar stays with the label: "Gain|%d dB" gives "Gain|". An item without a bar is all label
    // here, whereas format() treats it as all pattern.
    return bar == std::string_view::npos ? item : item.substr(0, bar + 1);
}

std::string_view afterBar(std::string_view item) noexcept
{
    const std::size_t bar = item.find('|');
    return bar == std::string_view::npos ? std::string_view{} : item.substr(bar + 1);
}

std::string format(std::string_view item, std::span<const Arg> args, std::size_t limit)
{
    std::string out;
    const std::size_t bar = item.find('|');
    std::string_view rest = item;
    if (bar != std::string_view::npos) {
        appendLiteral(out, item.substr(0, bar + 1));
        rest = item.substr(bar + 1);
    }
    std::size_t next = 0;
    // The limit counts bytes and includes the label. It is checked before each piece, so one long
    // conversion can overshoot it; the resize below cuts that off.
    for (std::size_t i = 0; i < rest.size() && out.size() < limit;) {
        if (rest[i] != '%') {
            out += rest[i++];
            continue;
        }
        if (i + 1 < rest.size() && rest[i + 1] == '%') {
            out += '%';
            i += 2;
            continue;
        }
        const auto conversion = parseConversion(rest.substr(i));
        // An invalid conversion, or one with no argument left, is shown as written and uses up no
        // argument. Surplus arguments are ignored.
        if (!conversion || next >= args.size()) {
            out += rest[i++];
            continue;
        }
        out += apply(*conversion, args[next++]);
        i += conversion->length;
    }
    if (out.size() > limit) {
        out.resize(limit);
    }
    return out;
}

std::string format(std::string_view item, const Arg& arg, std::size_t limit)
{
    return format(item, std::span<const Arg>(&arg, 1), limit);
}

std::optional<std::string> firstConversion(std::string_view item)
{
    const std::size_t bar = item.find('|');
    const std::string_view rest = bar == std::string_view::npos ? item : item.substr(bar + 1);
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            continue;
        }
        if (i + 1 < rest.size() && rest[i + 1] == '%') {
            ++i;
            continue;
        }
        if (const auto conversion = parseConversion(rest.substr(i))) {
            // Returned as written, length modifier included, so that the caller below can search
            // for it in the item.
            return std::string(rest.substr(i, conversion->length));
        }
    }
    return std::nullopt;
}

std::string unitAfterFirstConversion(std::string_view item)
{
    const auto conversion = firstConversion(item);
    if (!conversion) {
        return {};
    }
    // A conversion was found, so an empty afterBar() can only mean that the item has no bar.
    const std::string_view format = afterBar(item).empty() ? item : afterBar(item);
    std::string_view rest = format.substr(format.find(*conversion) + conversion->size());
    while (!rest.empty() && rest.front() == ' ') {
        rest.remove_prefix(1);
    }
    // Tested before the loop, which stops at '%' and would give an empty unit for "%d %%".
    if (rest.starts_with("%%")) {
        return "%";
    }
    std::string unit;
    // For "Gain|%.1f dB (max)" the rest is "dB (max)" by now, and the space ends the unit at "dB".
    for (const char c : rest) {
        if (c == ' ' || c == ',' || c == '(' || c == ')' || c == '|' || c == '%') {
            break;
        }
        unit += c;
    }
    return unit;
}

std::string formatInt(const char* format, std::int64_t value)
{
    return formatOne(format, value);
}

std::string formatFloat(const char* format, double value)
{
    return formatOne(format, value);
}

} // namespace ItemFormat
