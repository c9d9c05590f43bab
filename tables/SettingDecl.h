#pragma once

#include "tables/OptionEntry.h"
#include "tables/SettingsSections.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The declaration of one saved setting of a record (the decoder's DecoderSettings, the web
// interface's WebSettings, the log-in and accounts' LoginState, the RDS encoder's RdsSettings):
// its parameter identifier, its settings-file section and keys, its value type, range, default and
// unit, and how to reach its member of the record. A setting with several slots (the eight stream
// ports, the ten accounts, a grid of boxes) is one declaration; slot n has its own identifier, save
// key and long name, formed from the declaration's rules.
//
// Everything that handles a record's settings derives from its declarations: the record's
// defaults, the page rows that show them, the settings-file keys and the transfer into the running
// program. The range is enforced once, at the edge where a value enters (setNumber, parseText); the
// record never holds a value outside it. Each record's declarations live in one table beside the
// record (<Record>SettingTable.cpp).
//
// Declarations are constant data, built before main and never changed; any thread may read them.

enum class SettingType : std::uint8_t {
    Bool, // true or false; file text "1" or "0"
    Int, // whole number within [minimum, maximum]
    Float, // 32-bit float within [minimum, maximum]
    Text, // at most `capacity` characters
    Choice, // a value of an option table (by its name in the file), or any number with acceptUnlisted
};

// How the record member of a setting is reached: exactly one accessor is set, the one of the
// declaration's type (Bool: boolean or, for a flag kept in a whole number, integer; Choice:
// integer).
template <typename Record> struct SettingField {
    bool* (*boolean)(Record&, int slot) = nullptr;
    std::int32_t* (*integer)(Record&, int slot) = nullptr;
    float* (*real)(Record&, int slot) = nullptr;
    std::span<char> (*text)(Record&, int slot) = nullptr; // capacity + 1 bytes, NUL-terminated
};

template <typename Record> struct SettingDecl {
    std::int32_t id = -1; // parameter identifier of slot 0 (ParamId); -1: no row shows it
    std::int32_t nextId = -1; // slot n >= 1 has identifier nextId + n
    int slots = 1;
    // Settings-file section; null when the setting has no settings-file key.
    const SettingsSection* section = nullptr;
    // Short save key (at most 8 characters); with slots it holds one conversion for the slot
    // number n ("CRVLPo%02d"). Null for settings without one.
    const char* shortKey = nullptr;
    int shortKeyFirst = 0; // the number slot 0 has in a formed short key
    // Long name, the key in the settings file. With slots: longName is slot 0's name and
    // longNameFormat forms the others from n + longNameFirst; a null longName forms slot 0's name
    // too.
    const char* longName = nullptr;
    const char* longNameFormat = nullptr;
    int longNameFirst = 1; // the number slot 0 has in a formed long name
    // Names no single-number rule forms (the AF grids' "AFBS875" and "AF same 87.5"): when set, it
    // forms the short key (longName false) and the long name of every slot instead of the rules.
    std::string (*slotName)(int slot, bool longName) = nullptr;
    SettingType type = SettingType::Bool;
    double minimum = 0.0; // Int, Float (and Choice with acceptUnlisted: the values a number may take)
    double maximum = 0.0;
    double defaultValue = 0.0; // Bool (0 or 1), Int, Float, Choice
    const char* defaultText = ""; // Text
    int capacity = 0; // Text: characters
    OptionTable options{}; // Choice with a fixed table; empty for the tables known only at run time
    bool acceptUnlisted = false; // Choice: a value missing from the table is kept
    const char* unit = ""; // "s", "h", "Hz", "%", "bit/s", "linear gain", "share of the window", ...
    bool persistent = true; // written to and read from the settings file
    int firstSavedSlot = 0; // slots below it are fixed entries, never saved (with persistent)
    bool shownOnly = false; // the record's value is shown; a row never writes it back
    SettingField<Record> field{};
};

// One slot of one declaration.
template <typename Record> struct SettingRef {
    const SettingDecl<Record>* decl = nullptr;
    int slot = 0;

    explicit operator bool() const noexcept { return decl != nullptr; }
};

// The outcome of setting a value at the edge.
enum class SetOutcome : std::uint8_t {
    Applied, // taken as given (also when it equals the value held)
    Clamped, // out of range: the nearest end of the range was taken (a text: cut to its capacity)
    Refused, // not a value of this setting (not a number, not finite, not an option): nothing changed
};

namespace Settings {

// The whole text as a finite decimal number, read in the "C" locale; none for anything else
// (trailing letters, hexadecimal, "inf", "nan", an empty text).
std::optional<double> wholeTextNumber(std::string_view text);
// A name rule with at most one integer conversion ("CRVLPo%02d", "Zeltra Zozuzori Port %d") and
// its number; a rule without one as it stands, none for a null rule.
std::string formatName(const char* rule, int number);
// A float as the settings file holds it: nine decimals, trailing zeros and a bare point removed.
std::string floatText(float value);
// The last entry of the table with the value (as the page rows choose); null when none has it.
const OptionEntry* findOption(OptionTable options, std::int32_t value) noexcept;

// Identifier, save key and long name of a slot.
template <typename R> std::int32_t idOf(const SettingDecl<R>& decl, int slot)
{
    if (slot <= 0 || decl.nextId < 0) {
        return decl.id;
    }
    return decl.nextId + slot;
}

template <typename R> std::string shortKeyOf(const SettingDecl<R>& decl, int slot)
{
    if (decl.slotName != nullptr) {
        return decl.slotName(slot, false);
    }
    return formatName(decl.shortKey, slot + decl.shortKeyFirst);
}

template <typename R> std::string longNameOf(const SettingDecl<R>& decl, int slot)
{
    if (decl.slotName != nullptr) {
        return decl.slotName(slot, true);
    }
    if (slot == 0 && decl.longName != nullptr) {
        return decl.longName;
    }
    return formatName(decl.longNameFormat != nullptr ? decl.longNameFormat : decl.longName, slot + decl.longNameFirst);
}

// Whether the slot is written to and read from the settings file.
template <typename R> bool isSaved(const SettingDecl<R>& decl, int slot) noexcept
{
    return decl.persistent && slot >= decl.firstSavedSlot;
}

// The declared default as a number (Bool, Int, Float, Choice).
template <typename R> double defaultNumber(const SettingDecl<R>& decl) noexcept
{
    return decl.defaultValue;
}

// Whether a number is a value of the setting (within range; a listed option for strict choices).
template <typename R> bool inRange(const SettingDecl<R>& decl, double value) noexcept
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
        if (value != std::trunc(value) || value < -2147483648.0 || value > 2147483647.0) {
            return false;
        }
        if (findOption(decl.options, static_cast<std::int32_t>(value)) != nullptr) {
            return true;
        }
        // A table known only at run time, or one that keeps unlisted values: any number of the range.
        return (decl.acceptUnlisted || decl.options.empty()) && value >= decl.minimum && value <= decl.maximum;
    case SettingType::Text: return false;
    }
    return false;
}

// The default lies in the declared range (numbers), is a listed option (strict choices), or fits
// the capacity (texts).
template <typename R> bool defaultInRange(const SettingDecl<R>& decl) noexcept
{
    if (decl.type == SettingType::Text) {
        return decl.defaultText != nullptr && std::strlen(decl.defaultText) <= static_cast<std::size_t>(decl.capacity);
    }
    return inRange(decl, decl.defaultValue);
}

// The slot's value as a number (Bool 0 or 1); NaN for texts.
template <typename R> double number(const SettingDecl<R>& decl, const R& record, int slot) noexcept
{
    auto& s = const_cast<R&>(record);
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

// The slot's text (Text only; empty otherwise).
template <typename R> std::string text(const SettingDecl<R>& decl, const R& record, int slot)
{
    if (decl.type != SettingType::Text) {
        return {};
    }
    const std::span<char> field = decl.field.text(const_cast<R&>(record), slot);
    return std::string(field.data(), strnlen(field.data(), field.size() - 1));
}

// Sets a number: a non-finite value is refused; a value out of range is clamped to the range
// (Bool: non-zero is true). A strict choice refuses a value its table does not list. Whole-number
// types round to the nearest integer first.
template <typename R> SetOutcome setNumber(const SettingDecl<R>& decl, R& record, int slot, double value) noexcept
{
    if (slot < 0 || slot >= decl.slots || decl.type == SettingType::Text || !std::isfinite(value)) {
        return SetOutcome::Refused;
    }
    if (decl.type == SettingType::Bool) {
        const bool on = value != 0.0;
        if (decl.field.boolean != nullptr) {
            *decl.field.boolean(record, slot) = on;
        } else {
            *decl.field.integer(record, slot) = on ? 1 : 0;
        }
        return value == 0.0 || value == 1.0 ? SetOutcome::Applied : SetOutcome::Clamped;
    }
    if (decl.type == SettingType::Choice) {
        if (value != std::round(value) || !inRange(decl, value)) {
            return SetOutcome::Refused;
        }
        *decl.field.integer(record, slot) = static_cast<std::int32_t>(value);
        return SetOutcome::Applied;
    }
    double v = decl.type == SettingType::Int ? std::round(value) : value;
    SetOutcome outcome = v == value ? SetOutcome::Applied : SetOutcome::Clamped;
    if (!inRange(decl, v)) {
        v = std::clamp(v, decl.minimum, decl.maximum);
        outcome = SetOutcome::Clamped;
    }
    if (decl.type == SettingType::Int) {
        *decl.field.integer(record, slot) = static_cast<std::int32_t>(v);
    } else {
        // The range ends of a float setting are the floats nearest to the declared ends (0.022 s
        // is 0.0219999999 as a float), so the clamp lands on exactly what a page row holds.
        const auto f
            = std::clamp(static_cast<float>(v), static_cast<float>(decl.minimum), static_cast<float>(decl.maximum));
        *decl.field.real(record, slot) = f;
    }
    return outcome;
}

// Sets a text, cut to the capacity (Clamped when cut). Refused for other types.
template <typename R>
SetOutcome setText(const SettingDecl<R>& decl, R& record, int slot, std::string_view value) noexcept
{
    if (slot < 0 || slot >= decl.slots || decl.type != SettingType::Text) {
        return SetOutcome::Refused;
    }
    const std::span<char> field = decl.field.text(record, slot);
    const std::size_t room = field.size() - 1;
    const std::string_view kept = value.substr(0, std::min(value.find('\0'), room));
    std::fill(field.begin(), field.end(), '\0');
    std::copy(kept.begin(), kept.end(), field.begin());
    return kept.size() == value.size() ? SetOutcome::Applied : SetOutcome::Clamped;
}

// Sets every slot of the declaration to its default.
template <typename R> void setDefault(const SettingDecl<R>& decl, R& record) noexcept
{
    for (int slot = 0; slot < decl.slots; ++slot) {
        if (decl.type == SettingType::Text) {
            setText(decl, record, slot, decl.defaultText != nullptr ? decl.defaultText : "");
        } else if (decl.type == SettingType::Choice) {
            *decl.field.integer(record, slot) = static_cast<std::int32_t>(decl.defaultValue);
        } else {
            setNumber(decl, record, slot, decl.defaultValue);
        }
    }
}

// Every declaration of a table at its default.
template <typename R> void setDefaults(std::span<const SettingDecl<R>> table, R& record) noexcept
{
    for (const SettingDecl<R>& decl : table) {
        setDefault(decl, record);
    }
}

// The slot's value as the settings file holds it: "1"/"0", a decimal number, the text itself, or
// for a choice with a fixed table the option's name (the decimal number for a run-time table or
// an unlisted value).
template <typename R> std::string formatText(const SettingDecl<R>& decl, const R& record, int slot)
{
    switch (decl.type) {
    case SettingType::Bool: return number(decl, record, slot) != 0.0 ? "1" : "0";
    case SettingType::Int: return std::to_string(static_cast<std::int32_t>(number(decl, record, slot)));
    case SettingType::Float: return floatText(static_cast<float>(number(decl, record, slot)));
    case SettingType::Text: return text(decl, record, slot);
    case SettingType::Choice: {
        const auto value = static_cast<std::int32_t>(number(decl, record, slot));
        const OptionEntry* entry = findOption(decl.options, value);
        return entry != nullptr ? std::string(entry->name) : std::to_string(value);
    }
    }
    return {};
}

// Whether a typed text is, as it stands, a value of the setting (a request refuses it whole
// otherwise): a text that fits the capacity, or a number (a whole one for Bool, Int and Choice)
// within the range. A Choice's option names are not taken here.
template <typename R> bool isValueText(const SettingDecl<R>& decl, std::string_view text)
{
    if (decl.type == SettingType::Text) {
        return text.size() <= static_cast<std::size_t>(decl.capacity);
    }
    const std::optional<double> number = wholeTextNumber(text);
    if (!number || (decl.type != SettingType::Float && *number != std::trunc(*number))) {
        return false;
    }
    return decl.type == SettingType::Bool ? (*number == 0.0 || *number == 1.0) : inRange(decl, *number);
}

// Reads a settings-file text into the slot. The whole text must be the value: a number with
// trailing letters is refused (a float may carry its end label, "24 (never)"); an option name is
// matched without its trailing blanks.
template <typename R> SetOutcome parseText(const SettingDecl<R>& decl, R& record, int slot, std::string_view value)
{
    if (decl.type == SettingType::Text) {
        return setText(decl, record, slot, value);
    }
    if (decl.type == SettingType::Choice && !decl.options.empty()) {
        std::string_view name = value;
        while (!name.empty() && name.back() == ' ') {
            name.remove_suffix(1);
        }
        for (std::size_t i = decl.options.size(); i-- > 0;) {
            if (decl.options[i].name != nullptr && name == decl.options[i].name) {
                return setNumber(decl, record, slot, decl.options[i].value);
            }
        }
        if (!decl.acceptUnlisted) {
            return SetOutcome::Refused;
        }
    }
    if (decl.type == SettingType::Float && !value.empty() && value.back() == ')') {
        // The pages write the end values of some sliders with their label: "24 (never)".
        const auto open = value.rfind(" (");
        if (open != std::string_view::npos) {
            value = value.substr(0, open);
        }
    }
    const std::optional<double> parsed = wholeTextNumber(value);
    if (!parsed) {
        return SetOutcome::Refused;
    }
    return setNumber(decl, record, slot, *parsed);
}

// Copies the slot's member from one record into another as it stands, with no range applied (a
// text with its whole field).
template <typename R> void copySlot(const SettingDecl<R>& decl, const R& from, R& to, int slot) noexcept
{
    if (slot < 0 || slot >= decl.slots) {
        return;
    }
    auto& source = const_cast<R&>(from);
    if (decl.field.boolean != nullptr) {
        *decl.field.boolean(to, slot) = *decl.field.boolean(source, slot);
    } else if (decl.field.integer != nullptr) {
        *decl.field.integer(to, slot) = *decl.field.integer(source, slot);
    } else if (decl.field.real != nullptr) {
        *decl.field.real(to, slot) = *decl.field.real(source, slot);
    } else if (decl.field.text != nullptr) {
        const std::span<char> in = decl.field.text(source, slot);
        std::copy(in.begin(), in.end(), decl.field.text(to, slot).begin());
    }
}

// The declaration and slot of a parameter identifier in a table (slot n of a multi-slot setting
// has its own); empty when none matches.
template <typename R> SettingRef<R> findById(std::span<const SettingDecl<R>> table, std::int32_t id)
{
    if (id < 0) {
        return {};
    }
    for (const SettingDecl<R>& decl : table) {
        for (int slot = 0; slot < decl.slots; ++slot) {
            if (idOf(decl, slot) == id) {
                return {&decl, slot};
            }
        }
    }
    return {};
}

} // namespace Settings
