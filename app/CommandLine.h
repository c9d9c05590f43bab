#pragma once

#include <string>
#include <vector>

namespace app {

// What the program's arguments ask for. The decoder takes no settings on its command line (they
// live in its settings file and the web interface), so anything but the two questions below is a
// mistake that must not start a daemon with its ports.
struct CommandLine {
    enum class Action { run, help, version, error };
    Action action = Action::run;
    std::string error; // for Action::error: what was wrong, one line without its end
};

// Reads the arguments after the program name.
CommandLine parseCommandLine(const std::vector<std::string>& arguments);

// Where the running program keeps what the usage names.
struct UsagePlaces {
    std::string programName;
    std::string settingsFile;
    std::string controlSocket;
    unsigned webPort = 8080; // the web port in force when the settings file sets none
};

// The short usage: the options, the settings file, the web port, the control socket and where
// the full description is.
std::string usageText(const UsagePlaces& places);

} // namespace app
