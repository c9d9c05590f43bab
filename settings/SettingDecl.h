#pragma once

#include "settings/DecoderSettings.h"
#include "tables/OptionEntry.h"
#include "tables/SettingsSections.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The declaration of one decoder setting: its parameter identifier, its settings-file section and
// keys, its value type, range, default and unit, and how to reach its member of DecoderSettings.
// A setting with several slots (the eight stream ports) is one declaration; slot n has its own
// identifier, save key and long name, formed from the declaration's rules.
//
// Everything that handles decoder settings derives from these declarations: the defaults of the
// DecoderSettings record, the page rows of the decoder settings, the settings-file keys and the
// transfer into the running chain. The range is enforced once, at the edge where a value enters
// (setNumber, parseText); the record never holds a value outside it.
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
struct SettingField {
    bool* (*boolean)(DecoderSettings&, int slot) = nullptr;
    std::int32_t* (*integer)(DecoderSettings&, int slot) = nullptr;
    float* (*real)(DecoderSettings&, int slot) = nullptr;
    std::span<char> (*text)(DecoderSettings&, int slot) = nullptr; // capacity + 1 bytes, NUL-terminated
};

struct SettingDecl {
    std::int32_t id = -1; // parameter identifier of slot 0 (ParamId); -1: no row shows it
    std::int32_t nextId = -1; // slot n >= 1 has identifier nextId + n
    int slots = 1;
    // Settings-file section; null when the setting is never in the settings file.
    const SettingsSection* section = nullptr;
    // Short save key (at most 8 characters); with slots it holds one conversion for the slot
    // number n ("CRVLPo%02d"). Null for settings without one.
    const char* shortKey = nullptr;
    // Long name, the key in the settings file. With slots: longName is slot 0's name and
    // longNameFormat forms the others from n + 1; a null longName forms slot 0's name too.
    const char* longName = nullptr;
    const char* longNameFormat = nullptr;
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
    SettingField field{};
};

// One slot of one declaration.
struct SettingRef {
    const SettingDecl* decl = nullptr;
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

// Identifier, save key and long name of a slot.
std::int32_t idOf(const SettingDecl& decl, int slot);
std::string shortKeyOf(const SettingDecl& decl, int slot);
std::string longNameOf(const SettingDecl& decl, int slot);

// The declared default as a number (Bool, Int, Float, Choice).
double defaultNumber(const SettingDecl& decl) noexcept;
// The default lies in the declared range (numbers), is a listed option (strict choices), or fits
// the capacity (texts).
bool defaultInRange(const SettingDecl& decl) noexcept;
// Whether a number is a value of the setting (within range; a listed option for strict choices).
bool inRange(const SettingDecl& decl, double value) noexcept;

// The slot's value as a number (Bool 0 or 1); NaN for texts.
double number(const SettingDecl& decl, const DecoderSettings& settings, int slot) noexcept;
// The slot's text (Text only; empty otherwise).
std::string text(const SettingDecl& decl, const DecoderSettings& settings, int slot);

// Sets a number: a non-finite value is refused; a value out of range is clamped to the range
// (Bool: non-zero is true). A strict choice refuses a value its table does not list. Whole-number
// types round to the nearest integer first.
SetOutcome setNumber(const SettingDecl& decl, DecoderSettings& settings, int slot, double value) noexcept;
// Sets a text, cut to the capacity (Clamped when cut). Refused for other types.
SetOutcome setText(const SettingDecl& decl, DecoderSettings& settings, int slot, std::string_view value) noexcept;
// Sets every slot of the declaration to its default.
void setDefault(const SettingDecl& decl, DecoderSettings& settings) noexcept;

// The slot's value as the settings file holds it: "1"/"0", a decimal number, the text itself, or
// for a choice with a fixed table the option's name (the decimal number for a run-time table or
// an unlisted value).
std::string formatText(const SettingDecl& decl, const DecoderSettings& settings, int slot);
// Reads a settings-file text into the slot. The whole text must be the value: a number with
// trailing letters is refused (a float may carry its end label, "24 (never)"); an option name is
// matched without its trailing blanks.
SetOutcome parseText(const SettingDecl& decl, DecoderSettings& settings, int slot, std::string_view text);

} // namespace Settings
