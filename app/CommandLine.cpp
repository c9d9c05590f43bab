/*
 * Turns the program's arguments into one action with an optional error text, and formats the usage
 * text. Neither function prints or exits: the caller acts on what they return.
 */
#include "app/CommandLine.h"

#include <fmt/format.h>

namespace app {

CommandLine parseCommandLine(const std::vector<std::string>& arguments)
{
    // An empty list leaves the action at run. "--help --version" gives help, while "--help x"
    // gives error, because a wrong argument outranks a question asked before it.
    CommandLine result;
    for (const std::string& argument : arguments) {
        CommandLine::Action asked;
        if (argument == "--help") {
            asked = CommandLine::Action::help;
        } else if (argument == "--version") {
            asked = CommandLine::Action::version;
        } else {
            result.action = CommandLine::Action::error;
            // "-x" is reported as an option, "x" and an empty argument as unexpected. The loop
            // ends here, so the text names the first wrong argument only.
            result.error = argument.starts_with('-') ? fmt::format("unknown option \"{}\"", argument)
                                                     : fmt::format("unexpected argument \"{}\"", argument);
            return result;
        }
        // The first question answered wins; a later one changes nothing.
        if (result.action == CommandLine::Action::run) {
            result.action = asked;
        }
    }
    return result;
}

std::string usageText(const UsagePlaces& places)
{
    // The numbers in braces pick the arguments below by position, so reordering those means
    // renumbering here.
    return fmt::format("Usage: {0} [--help | --version]\n"
                       "\n"
                       "Runs the Zozuzori decoder until Ctrl-C, SIGTERM or \"exit\" on the control socket.\n"
                       "  --help     print this text and exit\n"
                       "  --version  print the version and exit\n"
                       "\n"
                       "Settings file:  {1}\n"
                       "                (saved by the program; the web interface changes it)\n"
                       "Web interface:  http://<this machine>:<port>/, port {2} unless the settings file\n"
                       "                or the control socket's \"configure\" sets another\n"
                       "Control socket: {3}\n"
                       "                (send \"help\" for its commands)\n"
                       "More:           README.md beside the program's sources\n",
        places.programName, places.settingsFile.empty() ? "(none: no home folder)" : places.settingsFile,
        places.webPort, places.controlSocket);
}

} // namespace app
