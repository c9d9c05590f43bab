// The program's command line, run for real: the two questions are answered and a mistake is
// refused, all without starting the decoder (no log file, no control socket, no banner).

#include "tests/app/endtoend/ChildProcess.h"
#include "tests/support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;
using zoztest::ChildProcess;
using zoztest::environmentWith;
using zoztest::readFile;

// The exit code is empty when the process outlived the wait or was ended by a signal, so comparing
// it with a number fails in those cases too.
struct Outcome {
    std::optional<int> exitCode;
    std::string out;
    std::string err;
};

class CommandLineEndToEndTest : public ::testing::Test {
protected:
    // Must stay declared before `home` and `runtime`: members initialise in declaration order and
    // both paths are built from it.
    zoztest::TemporaryFolder folder;
    std::string home = folder / "home";
    std::string runtime = folder / "run";

    CommandLineEndToEndTest()
    {
        std::filesystem::create_directories(home);
        // Both folders must exist even if the program writes nothing, since
        // `expectNothingStarted()` iterates them and `directory_iterator` throws on a missing one.
        std::filesystem::create_directories(runtime);
        // A settings file with ports of this test's own, were the program to start after all.
        std::ofstream(home + "/zozuzori-decoder.ini") << "[Web interface]\r\nPort=23811\r\n";
    }

    Outcome run(const std::string& argument)
    {
        // The captured streams lie beside `home` and `runtime`, not inside, so they don't count as
        // something the program made.
        const std::string out = folder / "stdout";
        const std::string err = folder / "stderr";
        // ChildProcess puts both streams in one file, so a shell splits them: after `-c` the
        // script, the program is `$0`, the argument `$1`, and the two files `$2` and `$3`. `exec`
        // keeps the pid, so the exit code and a kill reach the program itself.
        ChildProcess child(
            {"/bin/sh", "-c", "exec \"$0\" \"$1\" >\"$2\" 2>\"$3\"", ZOZ_DECODER_PROGRAM, argument, out, err},
            environmentWith({"HOME=" + home, "XDG_RUNTIME_DIR=" + runtime, "RUNTIME_DIRECTORY="}), folder / "shell");
        Outcome outcome;
        // Wait first: the files are complete only once the program has ended.
        outcome.exitCode = child.wait(10s);
        outcome.out = readFile(out);
        outcome.err = readFile(err);
        return outcome;
    }

    // Nothing but the settings file: no log, no control socket.
    void expectNothingStarted()
    {
        std::vector<std::string> made;
        for (const std::string& where : {home, runtime})
            for (const auto& entry : std::filesystem::directory_iterator(where))
                made.push_back(entry.path().filename().string());
        // One exact list for both folders: an extra entry in either one, or a missing settings
        // file, fails.
        EXPECT_EQ(made, std::vector<std::string>{"zozuzori-decoder.ini"});
    }
};

TEST_F(CommandLineEndToEndTest, HelpPrintsTheUsageWithThisUsersPlaces)
{
    const Outcome o = run("--help");
    EXPECT_EQ(o.exitCode, 0);
    // `rfind` with position 0 can match only at the start, so 0 means the output begins with this
    // text.
    EXPECT_EQ(o.out.rfind("Usage: zozuzori-decoder [--help | --version]\n", 0), 0U) << o.out;
    EXPECT_NE(o.out.find(home + "/zozuzori-decoder.ini"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(runtime + "/zozuzori-decoder.sock"), std::string::npos) << o.out;
    EXPECT_EQ(o.err, "");
    expectNothingStarted();
}

TEST_F(CommandLineEndToEndTest, VersionPrintsTheVersionLine)
{
    const Outcome o = run("--version");
    EXPECT_EQ(o.exitCode, 0);
    EXPECT_EQ(o.out.rfind("Zozuzori ", 0), 0U) << o.out;
    EXPECT_NE(o.out.find("/build "), std::string::npos) << o.out;
    // Together with the prefix check, a single newline rules out a banner or log lines around the
    // version.
    EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1) << o.out;
    EXPECT_EQ(o.err, "");
    expectNothingStarted();
}

TEST_F(CommandLineEndToEndTest, AnUnknownArgumentIsRefusedWithTheUsageOnStandardError)
{
    const Outcome o = run("--port=9000");
    EXPECT_EQ(o.exitCode, 2);
    EXPECT_EQ(o.out, "") << "no banner: the decoder did not start";
    EXPECT_NE(o.err.find("unknown option \"--port=9000\""), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("Usage: zozuzori-decoder"), std::string::npos) << o.err;
    expectNothingStarted();
}

} // namespace
