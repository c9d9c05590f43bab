#pragma once

#include "params/IniFormat.h"

#include <cstddef>
#include <string>
#include <vector>

class ParamRegistry;

namespace ZozuzoriLogger {
class Logger;
}

// Checks a parsed settings file before any of its values is applied (the row set does), with the
// settings mutex and the rows mutex held: may report, correct or drop entries.
class SettingsFileCheck {
public:
    virtual void checkLoaded(IniMap& map) = 0;

protected:
    ~SettingsFileCheck() = default;
};

// One problem of a settings file, reported once.
struct SettingsProblem {
    std::string section;
    std::string key;
    std::string value;
    std::string what; // "unknown key", "not a number", "not an option", "out of range, set to ...", ...
};

// Checks a settings file's entries against the first `rowCount` rows before they are applied:
// unknown keys, values that are not numbers, options a strict row does not list and values of the
// wrong class are reported and removed (the row keeps its value); numbers out of range are
// reported and replaced by the nearest end of the range; texts longer than their row are reported
// and cut. Each problem is reported once, through the logger when there is one. The caller holds
// whatever guards the rows.
std::vector<SettingsProblem> checkSettingsFile(
    const ParamRegistry& rows, std::size_t rowCount, IniMap& map, ZozuzoriLogger::Logger* logger);
