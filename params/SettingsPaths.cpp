#include "params/SettingsPaths.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>

namespace {

constexpr std::string_view redirectPrefix = "UserPath=";
// The redirect line is looked for in the first bytes of the machine-wide file only.
constexpr std::size_t redirectReadLimit = 520;

// The machine-wide file's redirect target, or an empty text when it has none.
std::string redirectTarget(const std::string& machineFile)
{
    std::ifstream file(machineFile, std::ios::binary);
    if (!file) {
        return {};
    }
    std::string head(redirectReadLimit, '\0');
    file.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(file.gcount()));
    // The path ends at the first line end: a second line never becomes part of a file name.
    head.resize(std::min(head.find_first_of("\r\n"), head.size()));
    while (!head.empty() && static_cast<unsigned char>(head.back()) < 32) {
        head.pop_back();
    }
    // At least two characters after the prefix.
    if (head.size() < redirectPrefix.size() + 2 || head.compare(0, redirectPrefix.size(), redirectPrefix) != 0) {
        return {};
    }
    return head.substr(redirectPrefix.size());
}

std::string folderOf(const std::string& path)
{
    const std::size_t separator = path.find_last_of("/\\");
    return separator == std::string::npos ? path : path.substr(0, separator);
}

} // namespace

SettingsPaths::Environment SettingsPaths::systemEnvironment()
{
    Environment environment;
    environment.home = std::getenv("HOME");
    const char* common = std::getenv("ZOZUZORI_COMMON_DIR");
    environment.commonFolder = common != nullptr ? common : "/etc/zozuzori";
    char path[PATH_MAX] = {};
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length > 0) {
        environment.programPath.assign(path, static_cast<std::size_t>(length));
    }
    return environment;
}

void SettingsPaths::init()
{
    init(systemEnvironment());
}

void SettingsPaths::init(const Environment& environment)
{
    userSettingsFile.clear();
    machineSettingsFile.clear();
    userFolder.clear();
    if (environment.home != nullptr && *environment.home != '\0') {
        userSettingsFile = std::string(environment.home) + "/";
        userFolder = environment.home;
        machineSettingsFile = environment.commonFolder + "/";
    }

    // The file name without its folder; an extension is removed only if it has one (a dot at
    // the very start is part of the name).
    const std::string& program = environment.programPath;
    const std::size_t slash = program.find_last_of('/');
    const std::string fileName = slash == std::string::npos ? program : program.substr(slash + 1);
    std::string base = fileName;
    const std::size_t dot = base.find_last_of('.');
    if (dot != std::string::npos && dot > 0) {
        base.resize(dot);
    }
    const bool reserved = std::find(environment.reservedNames.begin(), environment.reservedNames.end(), fileName)
        != environment.reservedNames.end();
    baseName = reserved || base.empty() ? std::string(defaultBaseName) : base;

    userSettingsFile += baseName + ".ini";
    machineSettingsFile += baseName + ".ini";

    const std::string redirect = redirectTarget(machineSettingsFile);
    if (!redirect.empty()) {
        userSettingsFile = redirect;
        userFolder = folderOf(redirect);
    }

    logBase = userSettingsFile;
    if (logBase.size() >= 3) {
        logBase.replace(logBase.size() - 3, 3, "log");
    }
}
