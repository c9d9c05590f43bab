#pragma once

#include <span>
#include <string>
#include <string_view>

// Where the settings files lie, worked out once at start-up:
// - the per-user settings file: the user's home folder, the base name and ".ini";
// - the machine-wide settings file of the same name in the machine-wide folder, which can move
//   the per-user file elsewhere with a first line "UserPath=<path>";
// - the base name: the program's file name without folder, its extension removed only if it has
//   one; "Zozuzori_Decoder" for a program without a usable name or one of the reserved names;
// - the user folder (the settings file's folder) and the log base (the settings file's name
//   with "log" in place of its last three characters).
class SettingsPaths {
public:
    static constexpr std::string_view defaultBaseName = "Zozuzori_Decoder";

    // What init reads from the system.
    struct Environment {
        // The per-user folder (HOME); null or empty when unset, which makes both settings files
        // names relative to the current folder.
        const char* home = nullptr;
        // The machine-wide folder: ZOZUZORI_COMMON_DIR when set, else /etc/zozuzori.
        std::string commonFolder;
        // The program file's full path; empty when it cannot be had.
        std::string programPath;
        // Program file names (extension included) that use the default base name.
        std::span<const std::string_view> reservedNames;
    };

    // The environment of this process.
    static Environment systemEnvironment();

    // Fills every field from the process's environment.
    void init();
    void init(const Environment& environment);

    std::string userSettingsFile;
    std::string machineSettingsFile;
    std::string logBase;
    std::string userFolder; // without a final separator
    std::string baseName;
};
