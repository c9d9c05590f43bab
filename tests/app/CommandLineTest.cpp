/*
 * Checks which action and error text a list of arguments yields, and what the usage text must
 * contain. The first test runs a table through parseCommandLine; the second fills a UsagePlaces
 * and searches the text usageText builds from it.
 */
#include "app/CommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Action = app::CommandLine::Action;

TEST(CommandLineTest, ArgumentsAreAnsweredOrRefused)
{
    struct Case {
        std::vector<std::string> arguments;
        Action action;
        std::string error;
    };
    // An unknown option wins even after a valid one: --help then --port=9000 is an error. An empty
    // string is refused as an argument, while an empty list runs the program.
    const Case cases[] = {
        {{}, Action::run, ""},
        {{"--help"}, Action::help, ""},
        {{"--version"}, Action::version, ""},
        {{"--version", "--help"}, Action::version, ""},
        {{"--verbose"}, Action::error, "unknown option \"--verbose\""},
        {{"-help"}, Action::error, "unknown option \"-help\""},
        {{"--help", "--port=9000"}, Action::error, "unknown option \"--port=9000\""},
        {{"decoder.ini"}, Action::error, "unexpected argument \"decoder.ini\""},
        {{""}, Action::error, "unexpected argument \"\""},
    };
    for (const Case& c : cases) {
        // Names the failing row, since the EXPECT checks let the loop continue.
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const app::CommandLine line = app::parseCommandLine(c.arguments);
        EXPECT_EQ(line.action, c.action);
        EXPECT_EQ(line.error, c.error);
    }
}

TEST(CommandLineTest, TheUsageNamesTheSettingsFileTheWebPortAndTheControlSocket)
{
    app::UsagePlaces places;
    places.programName = "zozuzori-decoder";
    places.settingsFile = "/home/op/zozuzori-decoder.ini";
    places.controlSocket = "/run/user/1000/zozuzori-decoder.sock";
    places.webPort = 8123;
    const std::string usage = app::usageText(places);
    // Searching backwards from position 0 can match only at the start, so the usage line must come
    // first.
    EXPECT_EQ(usage.rfind("Usage: zozuzori-decoder [--help | --version]\n", 0), 0U) << usage;
    for (const char* part : {"/home/op/zozuzori-decoder.ini", "port 8123", "/run/user/1000/zozuzori-decoder.sock",
             "README.md", "--help", "--version"}) {
        EXPECT_NE(usage.find(part), std::string::npos) << part << " missing from\n" << usage;
    }
}

} // namespace
