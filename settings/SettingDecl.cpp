/*
 * Reads, writes, names and checks single slots of a DecoderSettings record, guided by a constant
 * declaration that says which accessor reaches the member. Text enters through parseText, which
 * turns an option name or a decimal number into a value and hands it to setNumber; texts go to
 * setText. Those two check the slot and the type before they write, and report whether the value
 * was taken, altered or refused. The way back runs from number and text into formatText, which
 * picks the spelling parseText can read again. Nothing here takes a lock, so the caller must keep
 * other threads off the record during a call.
 */
#include "settings/SettingDecl.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// A name rule with at most one integer conversion ("CRVLPo%02d", "Zeltra Zozuzori Port %d");
// a rule without one is returned as it stands.
std::string formatName(const char* rule, int number)
{
    if (rule == nullptr) {
        return {};
    }
    if (std::strchr(rule, '%') == nullptr) {
        return rule;
    }
    // The width in the rule pads the number: "CRVLPo%02d" with 3 gives "CRVLPo03".
    return fmt::sprintf(rule, number);
}

const OptionEntry* findOption(OptionTable options, std::int32_t value) noexcept
{
    // The last entry with the value counts, as the page rows choose.
    for (std::size_t i = options.size(); i-- > 0;) {
        if (options[i].value == value) {
            return &options[i];
        }
    }
    return nullptr;
}

bool isWholeType(SettingType type) noexcept
{
    return type == SettingType::Int || type == SettingType::Choice;
}

std::int32_t* integerOf(const SettingDecl& decl, DecoderSettings& settings, int slot) noexcept
{
    return decl.field.integer != nullptr ? decl.field.integer(settings, slot) : nullptr;
}

// Floats as the settings file holds them: nine decimals, trailing zeros and a bare point
// removed ("1.5", "0.000123", "8854").
std::string floatText(float value)
{
    std::string text = fmt::sprintf("%.9f", static_cast<double>(value));
    // Zeros are stripped only behind a point, so a whole part keeps its own: 100 prints as
    // "100.000000000", shrinks to "100." and ends as "100".
    if (text.find('.') != std::string::npos) {
        while (!text.empty() && text.back() == '0') {
            text.pop_back();
        }
        if (!text.empty() && text.back() == '.') {
            text.pop_back();
        }
    }
    // A tiny negative value such as -1e-10 prints as "-0.000000000" and would be left as "-0".
    if (text == "-0") {
        text = "0";
    }
    return text;
}

} // namespace

namespace Settings {

// The whole text as a finite decimal number, read in the "C" locale; none for anything else
// (trailing letters, hexadecimal, "inf", "nan", an empty text).
std::optional<double> wholeTextNumber(std::string_view text)
{
    const auto first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    const auto last = text.find_last_not_of(' ');
    const std::string trimmed(text.substr(first, last - first + 1));
    // strtod_l itself would accept "0x10", "inf" and "nan"; this character set keeps them out, and
    // tabs and inner blanks with them. Exponents such as "1e5" pass.
    if (trimmed.find_first_not_of("0123456789+-.eE") != std::string::npos) {
        return std::nullopt;
    }
    // Created once and kept for the life of the process. The plain strtod follows the process
    // locale, and under one with a decimal comma it would stop at the point of "1.5".
    static const locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
    char* end = nullptr;
    const double value = strtod_l(trimmed.c_str(), &end, cLocale);
    // The parse must reach the end of the text: "1-2" stops at the second sign and yields nothing.
    // "1e999" overflows to infinity and is turned down by the finite check.
    if (end == trimmed.c_str() || *end != '\0' || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

std::int32_t idOf(const SettingDecl& decl, int slot)
{
    // Without a nextId every slot shares the identifier of slot 0.
    if (slot <= 0 || decl.nextId < 0) {
        return decl.id;
    }
    return decl.nextId + slot;
}

std::string shortKeyOf(const SettingDecl& decl, int slot)
{
    // The save key counts slots from 0 while the long name counts from 1, so slot 3 pairs
    // "CRVLPo03" with a long name ending in 4.
    return formatName(decl.shortKey, slot);
}

std::string longNameOf(const SettingDecl& decl, int slot)
{
    if (slot == 0 && decl.longName != nullptr) {
        return decl.longName;
    }
    // Without a longNameFormat, longName itself serves as the rule for the later slots.
    return formatName(decl.longNameFormat != nullptr ? decl.longNameFormat : decl.longName, slot + 1);
}

double defaultNumber(const SettingDecl& decl) noexcept
{
    return decl.defaultValue;
}

bool inRange(const SettingDecl& decl, double value) noexcept
{
    if (!std::isfinite(value)) {
        return false;
    }
    switch (decl.type) {
    case SettingType::Bool: return value == 0.0 || value == 1.0;
    case SettingType::Int: return value >= decl.minimum && value <= decl.maximum;
    case SettingType::Float: {
        // Compared as the float the record holds against the floats nearest to the ends.
        const auto f = static_cast<float>(value);
        return f >= static_cast<float>(decl.minimum) && f <= static_cast<float>(decl.maximum);
    }
    case SettingType::Choice:
        // The bounds are tested before the cast below, because converting a double outside the
        // 32-bit range to an integer is undefined.
        if (value != std::trunc(value) || value < -2147483648.0 || value > 2147483647.0) {
            return false;
        }
        // A listed option counts even when it lies outside minimum and maximum.
        if (findOption(decl.options, static_cast<std::int32_t>(value)) != nullptr) {
            return true;
        }
        // A table known only at run time, or one that keeps unlisted values: any number of the range.
        return (decl.acceptUnlisted || decl.options.empty()) && value >= decl.minimum && value <= decl.maximum;
    case SettingType::Text: return false;
    }
    return false;
}

bool defaultInRange(const SettingDecl& decl) noexcept
{
    if (decl.type == SettingType::Text) {
        return decl.defaultText != nullptr && std::strlen(decl.defaultText) <= static_cast<std::size_t>(decl.capacity);
    }
    return inRange(decl, decl.defaultValue);
}

double number(const SettingDecl& decl, const DecoderSettings& settings, int slot) noexcept
{
    // The accessors take a mutable record; the cast only lets them be called, and nothing is
    // written through it. The slot is not checked here, so it must lie in 0 to slots - 1.
    auto& s = const_cast<DecoderSettings&>(settings);
    switch (decl.type) {
    case SettingType::Bool:
        if (decl.field.boolean != nullptr) {
            return *decl.field.boolean(s, slot) ? 1.0 : 0.0;
        }
        return *decl.field.integer(s, slot) != 0 ? 1.0 : 0.0;
    case SettingType::Int:
    case SettingType::Choice: return *decl.field.integer(s, slot);
    case SettingType::Float: return *decl.field.real(s, slot);
    case SettingType::Text: return std::numeric_limits<double>::quiet_NaN();
    }
    return std::numeric_limits<double>::quiet_NaN();
}

std::string text(const SettingDecl& decl, const DecoderSettings& settings, int slot)
{
    if (decl.type != SettingType::Text) {
        return {};
    }
    const std::span<char> field = decl.field.text(const_cast<DecoderSettings&>(settings), slot);
    // The length stops one short of the field, so the read stays inside it even if no NUL is
    // found.
    return std::string(field.data(), strnlen(field.data(), field.size() - 1));
}

SetOutcome setNumber(const SettingDecl& decl, DecoderSettings& settings, int slot, double value) noexcept
{
    if (slot < 0 || slot >= decl.slots || decl.type == SettingType::Text || !std::isfinite(value)) {
        return SetOutcome::Refused;
    }
    if (decl.type == SettingType::Bool) {
        const bool on = value != 0.0;
        if (decl.field.boolean != nullptr) {
            *decl.field.boolean(settings, slot) = on;
        } else {
            *decl.field.integer(settings, slot) = on ? 1 : 0;
        }
        // Any non-zero number switches the flag on, but 2 is reported as Clamped because it was
        // not taken as given.
        return value == 0.0 || value == 1.0 ? SetOutcome::Applied : SetOutcome::Clamped;
    }
    if (decl.type == SettingType::Choice) {
        // A choice is neither rounded nor clamped, since a neighbouring number may be a different
        // option: 1.5 is refused and the slot keeps its value.
        if (value != std::round(value)) {
            return SetOutcome::Refused;
        }
        if (!inRange(decl, value)) {
            return SetOutcome::Refused;
        }
        *integerOf(decl, settings, slot) = static_cast<std::int32_t>(value);
        return SetOutcome::Applied;
    }
    // Rounding alone already counts as Clamped: for a range of 1 to 8, 7.6 is stored as 8 and 12
    // is cut to 8, both with that outcome.
    double v = isWholeType(decl.type) ? std::round(value) : value;
    SetOutcome outcome = v == value ? SetOutcome::Applied : SetOutcome::Clamped;
    if (!inRange(decl, v)) {
        v = std::clamp(v, decl.minimum, decl.maximum);
        outcome = SetOutcome::Clamped;
    }
    if (decl.type == SettingType::Int) {
        *decl.field.integer(settings, slot) = static_cast<std::int32_t>(v);
    } else {
        // The range ends of a float setting are the floats nearest to the declared ends (0.022 s
        // is 0.0219999999 as a float), so the clamp lands on exactly what a page row holds.
        const auto f
            = std::clamp(static_cast<float>(v), static_cast<float>(decl.minimum), static_cast<float>(decl.maximum));
        *decl.field.real(settings, slot) = f;
    }
    return outcome;
}

SetOutcome setText(const SettingDecl& decl, DecoderSettings& settings, int slot, std::string_view value) noexcept
{
    if (slot < 0 || slot >= decl.slots || decl.type != SettingType::Text) {
        return SetOutcome::Refused;
    }
    const std::span<char> field = decl.field.text(settings, slot);
    const std::size_t room = field.size() - 1;
    // The text ends at its first NUL or at the capacity, whichever comes first; with a capacity of
    // 32, a text of 40 characters keeps 32 and is reported as Clamped.
    const std::string_view kept = value.substr(0, std::min(value.find('\0'), room));
    // Clearing the whole field supplies the closing NUL and leaves no remains of a longer old
    // text. It also means that value must not be a view into this same field.
    std::fill(field.begin(), field.end(), '\0');
    std::copy(kept.begin(), kept.end(), field.begin());
    return kept.size() == value.size() ? SetOutcome::Applied : SetOutcome::Clamped;
}

void setDefault(const SettingDecl& decl, DecoderSettings& settings) noexcept
{
    // A choice's default is written straight into the slot, because setNumber would leave the slot
    // untouched if the option table did not list it. The other numbers go through setNumber and so
    // end up within their range.
    for (int slot = 0; slot < decl.slots; ++slot) {
        if (decl.type == SettingType::Text) {
            setText(decl, settings, slot, decl.defaultText != nullptr ? decl.defaultText : "");
        } else if (decl.type == SettingType::Choice) {
            *integerOf(decl, settings, slot) = static_cast<std::int32_t>(decl.defaultValue);
        } else {
            setNumber(decl, settings, slot, decl.defaultValue);
        }
    }
}

std::string formatText(const SettingDecl& decl, const DecoderSettings& settings, int slot)
{
    switch (decl.type) {
    case SettingType::Bool: return number(decl, settings, slot) != 0.0 ? "1" : "0";
    // The cast to a whole number keeps std::to_string from printing decimals, "8" and not
    // "8.000000".
    case SettingType::Int: return std::to_string(static_cast<std::int32_t>(number(decl, settings, slot)));
    case SettingType::Float: return floatText(static_cast<float>(number(decl, settings, slot)));
    case SettingType::Text: return text(decl, settings, slot);
    case SettingType::Choice: {
        const auto value = static_cast<std::int32_t>(number(decl, settings, slot));
        const OptionEntry* entry = findOption(decl.options, value);
        return entry != nullptr ? std::string(entry->name) : std::to_string(value);
    }
    }
    return {};
}

SetOutcome parseText(const SettingDecl& decl, DecoderSettings& settings, int slot, std::string_view value)
{
    if (decl.type == SettingType::Text) {
        return setText(decl, settings, slot, value);
    }
    if (decl.type == SettingType::Choice && !decl.options.empty()) {
        std::string_view name = value;
        while (!name.empty() && name.back() == ' ') {
            name.remove_suffix(1);
        }
        // Searched from the end like findOption, so the last of several equal names wins.
        for (std::size_t i = decl.options.size(); i-- > 0;) {
            if (decl.options[i].name != nullptr && name == decl.options[i].name) {
                return setNumber(decl, settings, slot, decl.options[i].value);
            }
        }
        // A strict choice is read by name only: the text "2" is refused unless an option bears
        // that name.
        if (!decl.acceptUnlisted) {
            return SetOutcome::Refused;
        }
    }
    if (decl.type == SettingType::Float && !value.empty() && value.back() == ')') {
        // The pages write the end values of some sliders with their label: "24 (never)".
        const auto open = value.rfind(" (");
        // "24 (never)" is cut to "24". A text that ends in ")" without " (" stays whole and is
        // then refused as a number.
        if (open != std::string_view::npos) {
            value = value.substr(0, open);
        }
    }
    const std::optional<double> parsed = wholeTextNumber(value);
    if (!parsed) {
        return SetOutcome::Refused;
    }
    return setNumber(decl, settings, slot, *parsed);
}

} // namespace Settings
