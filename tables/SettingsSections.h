#pragma once

#include <array>
#include <cstdint>

// One settings-file section record: one or two names. The section a parameter is saved under is
// the record's effective name, the second name when it is given and else the first; several
// records share an effective name, and their parameters then go into one section of the file.
// A parameter keeps a copy of its section as a ParamName built from `first` and `second`.
struct SettingsSection {
    std::int32_t count; // names given: 1 or 2
    const char* first;
    const char* second; // "" when only one name is given

    constexpr const char* effectiveName() const noexcept { return second[0] != '\0' ? second : first; }
};

// Every section of the parameter model shared with the processor; no code looks a record up
// by position or by name, it uses the named records below. No name is longer than 37 characters.
extern const std::array<SettingsSection, 87> userRightsSections;

// The records this program uses.
extern const SettingsSection& sectionUserRights; // login and user-account rows
extern const SettingsSection& sectionWebInterface; // system information and web-interface rows
extern const SettingsSection& sectionDemodulatedOutput; // demodulated (monitoring) output rows
extern const SettingsSection& sectionFmOutput; // FM output sound-card rows
extern const SettingsSection& sectionDecoder; // stream, GPS, protection and marker-file rows
extern const SettingsSection& sectionRdsOverride; // RDS override group and every RDS page row
extern const SettingsSection& sectionPresetInfo; // holds "Software version", read before any other value
