/*
 * Checks how SettingsPaths derives the user's settings file, the machine-wide file and the log
 * base from a home folder, a common folder and the program path. Most tests pass a made-up
 * environment through pathsFor, which runs init and returns the result. A machine-wide file in the
 * common folder can then redirect the user file, and the last test reads the process's real
 * environment variables.
 */
#include "params/SettingsPaths.h"

#include "tests/support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <string_view>

namespace {

// A null home stands for an unset variable. The reserved names are only viewed, not copied, by the
// span, so the caller's array must live until init has run; by default no name is reserved.
SettingsPaths pathsFor(const char* home, const std::string& program, const std::string& common = "/etc/zozuzori",
    std::span<const std::string_view> reserved = {})
{
    SettingsPaths::Environment environment;
    environment.home = home;
    environment.commonFolder = common;
    environment.programPath = program;
    environment.reservedNames = reserved;
    SettingsPaths paths;
    paths.init(environment);
    return paths;
}

void writeTextFile(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

} // namespace

TEST(SettingsPathsTest, FilesAreNamedAfterTheProgram)
{
    struct Case {
        const char* home;
        const char* program;
        const char* settings;
        const char* logBase;
        const char* baseName;
    };
    // The same rule as the program's start-up: the file name without folder, its extension
    // removed only if it has one.
    const Case cases[] = {
        {"/home/op", "/usr/bin/zozuzori-decoder", "/home/op/zozuzori-decoder.ini", "/home/op/zozuzori-decoder.log",
            "zozuzori-decoder"},
        {"/home/op", "/opt/x/decoder.bin", "/home/op/decoder.ini", "/home/op/decoder.log", "decoder"},
        {"/home/op", "/opt/zz/my.decoder.bin", "/home/op/my.decoder.ini", "/home/op/my.decoder.log", "my.decoder"},
        {"/home/op", "/opt/tools.old/decoder", "/home/op/decoder.ini", "/home/op/decoder.log", "decoder"},
        {"/home/op", "/opt/x/.hidden", "/home/op/.hidden.ini", "/home/op/.hidden.log", ".hidden"},
        {"/home/op", "/opt/x/decoder-176.4", "/home/op/decoder-176.ini", "/home/op/decoder-176.log", "decoder-176"},
        {nullptr, "/usr/bin/zozuzori-decoder", "zozuzori-decoder.ini", "zozuzori-decoder.log", "zozuzori-decoder"},
        {"", "/usr/bin/zozuzori-decoder", "zozuzori-decoder.ini", "zozuzori-decoder.log", "zozuzori-decoder"},
        {"/root", "", "/root/Zozuzori_Decoder.ini", "/root/Zozuzori_Decoder.log", "Zozuzori_Decoder"},
    };
    // The cases cut at the last dot of the file name only: my.decoder.bin gives my.decoder, and
    // decoder-176.4 gives decoder-176. A dot in a folder name or at the very start of the file
    // name cuts nothing. A null and an empty home both give relative paths, and an empty program
    // path gives the shared base name.
    for (const Case& c : cases) {
        const SettingsPaths paths = pathsFor(c.home, c.program);
        EXPECT_EQ(paths.userSettingsFile, c.settings) << c.program;
        EXPECT_EQ(paths.logBase, c.logBase) << c.program;
        EXPECT_EQ(paths.baseName, c.baseName) << c.program;
    }
    const SettingsPaths paths = pathsFor("/home/op", "/usr/bin/decoder", "/etc/zozuzori");
    EXPECT_EQ(paths.machineSettingsFile, "/etc/zozuzori/decoder.ini");
    EXPECT_EQ(paths.userFolder, "/home/op");
    const SettingsPaths homeless = pathsFor(nullptr, "/usr/bin/decoder", "/etc/zozuzori");
    EXPECT_EQ(homeless.machineSettingsFile, "decoder.ini") << "without a home both files are relative";
    EXPECT_EQ(homeless.userFolder, "");
}

TEST(SettingsPathsTest, AReservedProgramNameUsesTheSharedBaseName)
{
    // One entry has an extension and one has not, which shows that the comparison comes before the
    // extension is removed: decoder.bin is reserved, while plain decoder keeps its own name.
    const std::array<std::string_view, 2> reserved = {"zozuzori-decoder", "decoder.bin"};
    EXPECT_EQ(pathsFor("/home/op", "/usr/bin/zozuzori-decoder", "/etc/zozuzori", reserved).userSettingsFile,
        "/home/op/Zozuzori_Decoder.ini");
    EXPECT_EQ(pathsFor("/home/op", "/opt/decoder.bin", "/etc/zozuzori", reserved).baseName, "Zozuzori_Decoder")
        << "the whole name, extension included, is compared";
    EXPECT_EQ(pathsFor("/home/op", "/opt/decoder", "/etc/zozuzori", reserved).baseName, "decoder");
}

TEST(SettingsPathsTest, TheMachineWideFileRedirectsTheUserFile)
{
    zoztest::TemporaryFolder common;
    zoztest::TemporaryFolder home;
    // Named after the program path used below, since init looks for the machine-wide file under
    // the program's base name.
    const std::string machineFile = common / "decoder.ini";
    struct Case {
        const char* what;
        std::string content;
        std::string settings;
        std::string folder;
        std::string logBase;
    };
    const std::string userFile = home / "decoder.ini";
    // A redirect replaces the settings file, its folder and the log base together; the log base
    // swaps the extension, so settings.cfg gives settings.log. Without a slash in the path there
    // is nothing to cut off, and the folder equals the name. Where the content is no redirect, the
    // paths under the home folder stay.
    const Case cases[] = {
        {"a redirect line", "UserPath=/srv/station.ini\r\n", "/srv/station.ini", "/srv", "/srv/station.log"},
        {"without a line end", "UserPath=/srv/conf/settings.cfg", "/srv/conf/settings.cfg", "/srv/conf",
            "/srv/conf/settings.log"},
        {"a second line is not part of the path", "UserPath=/srv/a.ini\nUserPath=/other/b.ini\n", "/srv/a.ini", "/srv",
            "/srv/a.log"},
        {"a name without folder", "UserPath=station.ini\n", "station.ini", "station.ini", "station.log"},
        {"one character is no redirect", "UserPath=x\r\n", userFile, home.path(), home / "decoder.log"},
        {"other content is no redirect", "[Web interface]\nPort=1\n", userFile, home.path(), home / "decoder.log"},
        {"an empty file is no redirect", "", userFile, home.path(), home / "decoder.log"},
    };
    for (const Case& c : cases) {
        writeTextFile(machineFile, c.content);
        const SettingsPaths paths = pathsFor(home.path().c_str(), "/usr/bin/decoder", common.path());
        EXPECT_EQ(paths.userSettingsFile, c.settings) << c.what;
        EXPECT_EQ(paths.userFolder, c.folder) << c.what;
        EXPECT_EQ(paths.logBase, c.logBase) << c.what;
        // A redirect moves only the user's paths; the machine-wide path still names the file that
        // holds the redirect.
        EXPECT_EQ(paths.machineSettingsFile, machineFile) << c.what;
    }
    // Only the first 520 bytes are looked at.
    writeTextFile(machineFile, "UserPath=/" + std::string(600, 'a'));
    // UserPath= takes 9 of the 520 bytes, so 511 characters of the 601-character path remain.
    EXPECT_EQ(pathsFor(home.path().c_str(), "/usr/bin/decoder", common.path()).userSettingsFile.size(), 520U - 9U);
}

TEST(SettingsPathsTest, TheSystemEnvironmentTakesHomeAndTheCommonFolderVariable)
{
    zoztest::TemporaryFolder common;
    const char* savedHome = std::getenv("HOME");
    // Copied before HOME is changed, because setenv may invalidate the text that getenv returned.
    const std::string home = savedHome != nullptr ? savedHome : "";
    ::setenv("ZOZUZORI_COMMON_DIR", common.path().c_str(), 1);
    ::setenv("HOME", "/home/tester", 1);
    // Taken while both variables hold test values; init without an argument on the next lines must
    // see the same ones.
    const SettingsPaths::Environment environment = SettingsPaths::systemEnvironment();
    SettingsPaths paths;
    paths.init();
    ::unsetenv("ZOZUZORI_COMMON_DIR");
    // Read after the common folder variable is gone, to obtain the built-in default.
    const SettingsPaths::Environment fallback = SettingsPaths::systemEnvironment();
    // HOME is restored before the checks, and an unset variable is unset again instead of being
    // left empty, so later tests find the environment as it was.
    if (savedHome != nullptr) {
        ::setenv("HOME", home.c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
    EXPECT_EQ(environment.commonFolder, common.path());
    EXPECT_EQ(fallback.commonFolder, "/etc/zozuzori");
    // The running test program supplies the path, and its name params_tests therefore appears in
    // both file names below.
    EXPECT_NE(environment.programPath.find("params_tests"), std::string::npos);
    EXPECT_EQ(paths.userSettingsFile, "/home/tester/params_tests.ini");
    EXPECT_EQ(paths.machineSettingsFile, common / "params_tests.ini");
}
