#include "foundation/FileLogSink.h"
#include "foundation/InstanceConfig.h"
#include "tests/support/ScopedTimeZone.h"
#include "tests/support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace ZozuzoriLogger;
using zoztest::ScopedTimeZone;
using zoztest::TemporaryFolder;

constexpr std::int64_t second = platform::ticksPerSecond;
constexpr std::int64_t minute = 60 * second;
constexpr std::int64_t hour = 60 * minute;
constexpr std::int64_t mib = 1'048'576;

std::int64_t ticksOf(std::time_t seconds)
{
    return static_cast<std::int64_t>(seconds) * second;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Names in the folder, sorted.
std::vector<std::string> listFolder(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A file of `size` bytes (sparse) whose modification time is `mtime` seconds since 1970.
void makeFile(const std::string& path, std::int64_t size, std::time_t mtime)
{
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class FileLogSinkTest : public testing::Test {
protected:
    std::unique_ptr<FileLogSink> makeSink(const std::string& logFolder)
    {
        return std::make_unique<FileLogSink>(&config, logFolder, "zozuzori", [this] { return now.load(); });
    }
    void setLocal(int y, int mo, int d, int h, int mi, int s)
    {
        now = ticksOf(ScopedTimeZone::localSeconds(y, mo, d, h, mi, s));
    }
    static void writeLine(FileLogSink& sink, const std::string& line)
    {
        sink.write(line.c_str(), static_cast<std::int32_t>(line.size()));
    }

    ZozuzoriInstanceConfig config;
    TemporaryFolder folder;
    std::atomic<std::int64_t> now{0};
};

TEST_F(FileLogSinkTest, FirstLineOpensAFileNamedAfterTheLocalTimeOfOpening)
{
    ScopedTimeZone utc("UTC");
    setLocal(2024, 1, 5, 14, 0, 0);
    const std::string logFolder = folder / "log";
    auto sink = makeSink(logFolder);
    EXPECT_FALSE(std::filesystem::exists(logFolder)); // the constructor creates nothing
    EXPECT_EQ(sink->nextRotation(), 0);

    writeLine(*sink, "first\n");
    EXPECT_TRUE(sink->hasFile());
    EXPECT_EQ(sink->currentPath(), logFolder + "/zozuzori_2024-01-05_14-00-00.log");
    EXPECT_EQ(sink->nextRotation(), ticksOf(ScopedTimeZone::utcSeconds(2024, 1, 6, 3, 0, 0)));
    now += 5 * second;
    writeLine(*sink, "second\n");
    sink.reset(); // closing writes the buffered lines and no closing line
    EXPECT_EQ(listFolder(logFolder), (std::vector<std::string>{"zozuzori_2024-01-05_14-00-00.log"}));
    EXPECT_EQ(readFile(logFolder + "/zozuzori_2024-01-05_14-00-00.log"), "first\nsecond\n");
}

TEST_F(FileLogSinkTest, FileNamesPadMonthDayAndTimeToTwoDigits)
{
    ScopedTimeZone utc("UTC");
    setLocal(2024, 2, 3, 4, 5, 6);
    auto sink = makeSink(folder.path());
    writeLine(*sink, "x\n");
    EXPECT_EQ(sink->currentPath(), folder / "zozuzori_2024-02-03_04-05-06.log");
}

TEST_F(FileLogSinkTest, RotatesAtTheFirstLineAfter0300AndEndsTheOldFileWithRotatingLog)
{
    ScopedTimeZone utc("UTC");
    setLocal(2024, 1, 5, 14, 0, 0);
    auto sink = makeSink(folder.path());
    writeLine(*sink, "day one\n");

    // 03:00:00.0000000 itself does not rotate; the first line after it does.
    now = ticksOf(ScopedTimeZone::utcSeconds(2024, 1, 6, 3, 0, 0));
    writeLine(*sink, "still day one\n");
    EXPECT_EQ(sink->currentPath(), folder / "zozuzori_2024-01-05_14-00-00.log");

    // A quiet night: the next line comes at 07:00 and the new file is named after that moment.
    setLocal(2024, 1, 6, 7, 0, 0);
    writeLine(*sink, "day two\n");
    EXPECT_EQ(sink->currentPath(), folder / "zozuzori_2024-01-06_07-00-00.log");
    EXPECT_EQ(sink->nextRotation(), ticksOf(ScopedTimeZone::utcSeconds(2024, 1, 7, 3, 0, 0)));
    sink.reset();

    EXPECT_EQ(readFile(folder / "zozuzori_2024-01-05_14-00-00.log"), "day one\nstill day one\nRotating log...\n");
    EXPECT_EQ(readFile(folder / "zozuzori_2024-01-06_07-00-00.log"), "day two\n");
}

// The coming 03:00 local time after a start, also on the days the clocks change (Berlin:
// 2023-03-26 02:00 CET -> 03:00 CEST, 2023-10-29 03:00 CEST -> 02:00 CET).
TEST_F(FileLogSinkTest, NextRotationIsTheComing0300LocalTimeAlsoOnDaylightSavingDays)
{
    struct Case {
        const char* zone;
        int start[6]; // local
        int expectUtc[6]; // the rotation moment in UTC
    };
    const Case cases[] = {
        {"UTC", {2024, 1, 5, 14, 0, 0}, {2024, 1, 6, 3, 0, 0}},
        {"UTC", {2024, 1, 5, 1, 0, 0}, {2024, 1, 5, 3, 0, 0}}, // before 03:00: the same day
        {"UTC", {2024, 1, 5, 3, 0, 0}, {2024, 1, 6, 3, 0, 0}}, // at 03:00: the next day
        {"UTC", {2023, 12, 31, 14, 0, 0}, {2024, 1, 1, 3, 0, 0}}, // across the year's end
        {"UTC", {2024, 2, 28, 22, 0, 0}, {2024, 2, 29, 3, 0, 0}}, // leap day
        {"Europe/Berlin", {2023, 7, 1, 14, 0, 0}, {2023, 7, 2, 1, 0, 0}}, // summer: UTC+2
        {"Europe/Berlin", {2023, 1, 10, 14, 0, 0}, {2023, 1, 11, 2, 0, 0}}, // winter: UTC+1
        {"Europe/Berlin", {2023, 3, 25, 14, 0, 0}, {2023, 3, 26, 1, 0, 0}}, // eve of spring forward
        {"Europe/Berlin", {2023, 3, 26, 1, 0, 0}, {2023, 3, 26, 1, 0, 0}}, // 01:00 CET, 03:00 CEST an hour later
        {"Europe/Berlin", {2023, 3, 26, 14, 0, 0}, {2023, 3, 27, 1, 0, 0}}, // day of spring forward
        {"Europe/Berlin", {2023, 10, 28, 14, 0, 0}, {2023, 10, 29, 2, 0, 0}}, // eve of fall back
        {"Europe/Berlin", {2023, 10, 29, 14, 0, 0}, {2023, 10, 30, 2, 0, 0}}, // day of fall back
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.zone << " " << c.start[0] << "-" << c.start[1] << "-" << c.start[2] << " "
                                        << c.start[3] << ":00");
        ScopedTimeZone zone(c.zone);
        TemporaryFolder caseFolder;
        auto sink
            = std::make_unique<FileLogSink>(&config, caseFolder.path(), "zozuzori", [this] { return now.load(); });
        setLocal(c.start[0], c.start[1], c.start[2], c.start[3], c.start[4], c.start[5]);
        writeLine(*sink, "start\n");
        const std::int64_t expected = ticksOf(ScopedTimeZone::utcSeconds(
            c.expectUtc[0], c.expectUtc[1], c.expectUtc[2], c.expectUtc[3], c.expectUtc[4], c.expectUtc[5]));
        EXPECT_EQ(sink->nextRotation(), expected);
        EXPECT_EQ(platform::localTime(sink->nextRotation() / second).tm_hour, 3);
    }
}

TEST_F(FileLogSinkTest, RotationOnTheSpringForwardNightInBerlinNamesTheFileAfter0300Summertime)
{
    ScopedTimeZone berlin("Europe/Berlin");
    setLocal(2023, 3, 25, 23, 0, 0);
    auto sink = makeSink(folder.path());
    writeLine(*sink, "saturday\n");
    // 02:30 CET does not exist; one second after 01:00:00 UTC is 03:00:01 CEST.
    now = ticksOf(ScopedTimeZone::utcSeconds(2023, 3, 26, 1, 0, 1));
    writeLine(*sink, "sunday\n");
    EXPECT_EQ(sink->currentPath(), folder / "zozuzori_2023-03-26_03-00-01.log");
}

TEST_F(FileLogSinkTest, TwoStartsWithinTheSameSecondAppendToOneFile)
{
    ScopedTimeZone utc("UTC");
    setLocal(2024, 1, 5, 14, 0, 0);
    {
        auto first = makeSink(folder.path());
        writeLine(*first, "first run\n");
    }
    now += second / 2;
    {
        auto second = makeSink(folder.path());
        writeLine(*second, "second run\n");
    }
    EXPECT_EQ(listFolder(folder.path()), (std::vector<std::string>{"zozuzori_2024-01-05_14-00-00.log"}));
    EXPECT_EQ(readFile(folder / "zozuzori_2024-01-05_14-00-00.log"), "first run\nsecond run\n");
}

TEST_F(FileLogSinkTest, AnotherWriterOfTheSameFileIsKeptOut)
{
    ScopedTimeZone utc("UTC");
    setLocal(2024, 1, 5, 14, 0, 0);
    auto first = makeSink(folder.path());
    writeLine(*first, "owner\n");
    auto intruder = makeSink(folder.path());
    testing::internal::CaptureStderr();
    writeLine(*intruder, "intruder\n");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(intruder->hasFile());
    EXPECT_NE(
        err.find("Failed to open file " + (folder / "zozuzori_2024-01-05_14-00-00.log") + ": "), std::string::npos)
        << err;
    first.reset();
    intruder.reset();
    EXPECT_EQ(readFile(folder / "zozuzori_2024-01-05_14-00-00.log"), "owner\n");
}

TEST_F(FileLogSinkTest, AFailedOpenIsRetriedAtMostOnceAMinute)
{
    ScopedTimeZone utc("UTC");
    setLocal(2024, 1, 5, 14, 0, 0);
    const std::string parent = folder / "missing";
    const std::string logFolder = parent + "/log";
    auto sink = makeSink(logFolder);

    testing::internal::CaptureStderr();
    writeLine(*sink, "lost\n");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
        "Failed to create folder for log files: " + logFolder + "\nFailed to open file " + logFolder
            + "/zozuzori_2024-01-05_14-00-00.log: 2 / No such file or directory\n");
    EXPECT_FALSE(sink->hasFile());
    const std::int64_t rotation = sink->nextRotation();
    EXPECT_EQ(rotation, ticksOf(ScopedTimeZone::utcSeconds(2024, 1, 6, 3, 0, 0)));

    ASSERT_EQ(::mkdir(parent.c_str(), 0755), 0);
    now += 59 * second;
    testing::internal::CaptureStderr();
    writeLine(*sink, "lost too: within the minute\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(sink->hasFile());

    now += second;
    writeLine(*sink, "kept\n");
    EXPECT_TRUE(sink->hasFile());
    EXPECT_EQ(sink->currentPath(), logFolder + "/zozuzori_2024-01-05_14-01-00.log");
    EXPECT_EQ(sink->nextRotation(), rotation); // the retry leaves the daily schedule alone
    sink.reset();
    EXPECT_EQ(readFile(logFolder + "/zozuzori_2024-01-05_14-01-00.log"), "kept\n");
}

TEST_F(FileLogSinkTest, WarningsAndWorseAreFlushedAtOnceInfoLinesStayBuffered)
{
    ScopedTimeZone utc("UTC");
    setLocal(2024, 1, 5, 14, 0, 0);
    auto sink = makeSink(folder.path());
    const std::string path = folder / "zozuzori_2024-01-05_14-00-00.log";
    auto feed = [&](std::int32_t level, const char* line) {
        LogEntry e(level, now.load());
        sink->writeFormatted(e, line, static_cast<std::int32_t>(std::strlen(line)));
    };
    feed(LOG_INFO, "info\n");
    EXPECT_EQ(readFile(path), ""); // still in the stream's buffer
    feed(LOG_WARNING, "warning\n");
    EXPECT_EQ(readFile(path), "info\nwarning\n");
    feed(LOG_INFO, "info again\n");
    sink->flush();
    EXPECT_EQ(readFile(path), "info\nwarning\ninfo again\n");
}

TEST_F(FileLogSinkTest, PathsLongerThan254CharactersAreKeptWhole)
{
    ScopedTimeZone utc("UTC");
    setLocal(2024, 1, 5, 14, 0, 0);
    std::string logFolder = folder.path();
    while (logFolder.size() < 300)
        logFolder += "/" + std::string(50, 'd');
    std::filesystem::create_directories(logFolder);
    auto sink = makeSink(logFolder);
    writeLine(*sink, "deep\n");
    EXPECT_TRUE(sink->hasFile());
    EXPECT_EQ(sink->currentPath(), logFolder + "/zozuzori_2024-01-05_14-00-00.log");
    EXPECT_GT(sink->currentPath().size(), 254u);
}

TEST(FileLogSinkFolder, CreateFolderMakesOneLevel)
{
    TemporaryFolder folder;
    EXPECT_TRUE(FileLogSink::createFolder(folder / "new"));
    EXPECT_TRUE(std::filesystem::is_directory(folder / "new"));
    EXPECT_TRUE(FileLogSink::createFolder(folder / "new")); // exists already
    EXPECT_FALSE(FileLogSink::createFolder(folder / "a/b")); // parent missing
    std::ofstream(folder / "file") << "x";
    EXPECT_FALSE(FileLogSink::createFolder(folder / "file")); // a file is in the way
}

// Log lines name user names, client addresses and what the program was told: the folder and
// every file in it are the owner's alone, whatever the process's umask, and a folder or a file
// left open to others by an earlier version is closed up when the log opens.
TEST_F(FileLogSinkTest, TheFolderAndItsFilesAreOwnerOnly)
{
    ScopedTimeZone utc("UTC");
    struct NoMask {
        mode_t old = ::umask(0);
        ~NoMask() { ::umask(old); }
    } noMask;
    struct Case {
        const char* name;
        bool folderExists;
        bool fileExists;
    };
    for (const Case& c : {Case{"new", false, false}, Case{"old", true, true}}) {
        SCOPED_TRACE(c.name);
        const std::string logFolder = folder / c.name;
        setLocal(2024, 1, 5, 14, 0, 0);
        const std::string file = logFolder + "/zozuzori_2024-01-05_14-00-00.log";
        if (c.folderExists) {
            ASSERT_EQ(::mkdir(logFolder.c_str(), 0755), 0);
            makeFile(file, 3, 0);
            ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
        }
        auto sink = makeSink(logFolder);
        writeLine(*sink, "line\n");
        ASSERT_TRUE(sink->hasFile());
        struct stat status { };
        ASSERT_EQ(::stat(logFolder.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0700u);
        ASSERT_EQ(::stat(file.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        now += 24 * hour; // the next day's file too
        writeLine(*sink, "next day\n");
        ASSERT_EQ(::stat(sink->currentPath().c_str(), &status), 0);
        EXPECT_NE(sink->currentPath(), file);
        EXPECT_EQ(status.st_mode & 07777, 0600u);
    }
}

// The clean-up, called directly, in a folder of files with set sizes and ages; the size limit is
// the configuration's, in MiB.
class RemoveOldLogsTest : public FileLogSinkTest {
protected:
    void SetUp() override
    {
        now = ticksOf(ScopedTimeZone::utcSeconds(2024, 6, 1, 12, 0, 0));
        config.logSizeLimitMb = 1;
        sink = makeSink(folder.path());
    }
    // A file aged `ageSeconds` before the sink's now.
    void file(const std::string& name, std::int64_t size, std::int64_t ageSeconds)
    {
        makeFile(folder / name, size, static_cast<std::time_t>(now.load() / second - ageSeconds));
    }

    std::unique_ptr<FileLogSink> sink;
};

TEST_F(RemoveOldLogsTest, ATotalEqualToTheLimitRemovesNothingOneByteMoreRemovesTheOldest)
{
    file("zozuzori_2024-05-30_03-00-00.log", mib / 2, 2 * 86'400);
    file("zozuzori_2024-05-31_03-00-00.log", mib / 2, 86'400);
    sink->removeOldLogs();
    EXPECT_EQ(listFolder(folder.path()).size(), 2u);

    file("zozuzori_2024-05-31_03-00-00.log", mib / 2 + 1, 86'400);
    sink->removeOldLogs();
    EXPECT_EQ(listFolder(folder.path()), (std::vector<std::string>{"zozuzori_2024-05-31_03-00-00.log"}));
}

TEST_F(RemoveOldLogsTest, RemovesOldestFirstUntilTheRestIsBelowTheLimit)
{
    // Five files of 600 KiB (3,000 KiB against 1,024 KiB): removing the four oldest leaves 600 KiB.
    for (int day = 1; day <= 5; ++day)
        file("zozuzori_2024-05-0" + std::to_string(day) + "_03-00-00.log", 600 * 1024, (10 - day) * 86'400);
    sink->removeOldLogs();
    EXPECT_EQ(listFolder(folder.path()), (std::vector<std::string>{"zozuzori_2024-05-05_03-00-00.log"}));
}

TEST_F(RemoveOldLogsTest, TiesGoToOneFileAndFilesOfTheCurrentSecondAreNeverChosen)
{
    file("zozuzori_a.log", mib, 0); // modified this second
    file("zozuzori_b.log", mib, -5); // in the future
    file("zozuzori_c.log", 1, 100);
    file("zozuzori_d.log", 1, 100);
    sink->removeOldLogs();
    // c or d goes first (a tie); the rest is still over the limit, so the other goes too; a and b
    // stay, and with no file left to choose the clean-up ends.
    EXPECT_EQ(listFolder(folder.path()), (std::vector<std::string>{"zozuzori_a.log", "zozuzori_b.log"}));
}

TEST_F(RemoveOldLogsTest, AtMostOneHundredFilesPerCleanUp)
{
    config.logSizeLimitMb = 0;
    for (int i = 0; i < 150; ++i)
        file("zozuzori_" + std::to_string(1000 + i) + ".log", 1, 1000 - i);
    sink->removeOldLogs();
    const auto left = listFolder(folder.path());
    ASSERT_EQ(left.size(), 50u);
    EXPECT_EQ(left.front(), "zozuzori_1100.log"); // the 100 oldest went
}

TEST_F(RemoveOldLogsTest, ForeignFilesCountButAreNeverRemovedNorIsTheFolder)
{
    ScopedTimeZone utc("UTC");
    file("notes.txt", mib, 10 * 86'400); // the oldest of all
    file("zozuzori.log", 10, 9 * 86'400); // not of the "<prefix>_*.log" form
    file("zozuzori_2024-05-20_03-00-00.txt", 10, 9 * 86'400);
    file("zozuzori_2024-05-30_03-00-00.log", 100, 2 * 86'400);
    file("zozuzori_2024-05-31_03-00-00.log", 100, 86'400);
    ASSERT_EQ(::mkdir((folder / "zozuzori_dir.log").c_str(), 0755), 0); // not a regular file
    writeLine(*sink, "open\n"); // the sink's own file: new, never a candidate
    const std::string own = sink->currentPath();

    sink->removeOldLogs();
    // The foreign megabyte alone exceeds the limit: every old log file goes, then the clean-up
    // stops with its error text in the open file.
    EXPECT_EQ(listFolder(folder.path()),
        (std::vector<std::string>{"notes.txt", "zozuzori.log", "zozuzori_2024-05-20_03-00-00.txt",
            "zozuzori_2024-06-01_12-00-00.log", "zozuzori_dir.log"}));
    EXPECT_EQ(readFile(own), "open\nERROR: Failed to remove old log file: no log file old enough to remove");
}

TEST_F(RemoveOldLogsTest, CleanUpTextsRunIntoTheClosingLineOfTheOldFile)
{
    ScopedTimeZone utc("UTC");
    writeLine(*sink, "day one\n");
    const std::string first = sink->currentPath();
    file("notes.txt", 2 * mib, 10 * 86'400);
    now = ticksOf(ScopedTimeZone::utcSeconds(2024, 6, 2, 3, 0, 1));
    writeLine(*sink, "day two\n");
    EXPECT_EQ(readFile(first),
        "day one\nERROR: Failed to remove old log file: no log file old enough to "
        "removeRotating log...\n");
    EXPECT_TRUE(std::filesystem::exists(folder / "notes.txt"));
}

TEST_F(RemoveOldLogsTest, AFolderThatCannotBeListedIsReportedInTheOpenFile)
{
    ScopedTimeZone utc("UTC");
    writeLine(*sink, "open\n");
    const std::string name = std::filesystem::path(sink->currentPath()).filename().string();
    // Move the folder away (the open file goes with it) and put a plain file in its place.
    const std::string moved = folder.path() + "-moved";
    ASSERT_EQ(::rename(folder.path().c_str(), moved.c_str()), 0);
    std::ofstream(folder.path()) << "not a folder";
    sink->removeOldLogs();
    EXPECT_EQ(readFile(moved + "/" + name), "open\nERROR: Failed to remove old log files");
    sink.reset();
    std::filesystem::remove(folder.path());
    ASSERT_EQ(::rename(moved.c_str(), folder.path().c_str()), 0);
}

} // namespace
