#include "foundation/LogSink.h"
#include "foundation/FileLogSink.h"
#include "foundation/InstanceConfig.h"
#include "foundation/Logger.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/ScopedTimeZone.h"
#include "tests/support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ZozuzoriLogger;
using zoztest::ScopedTimeZone;

std::int64_t ticks(std::time_t seconds, int milliseconds = 0)
{
    return static_cast<std::int64_t>(seconds) * platform::ticksPerSecond + milliseconds * platform::ticksPerMillisecond;
}

LogEntry entryOf(std::int32_t level, const std::string& text, std::int64_t time)
{
    LogEntry e(level, time);
    std::strncpy(e.text, text.c_str(), sizeof e.text - 1);
    return e;
}

std::string formatted(const LogEntry& e)
{
    LogSinker sinker;
    std::int32_t length = -1;
    const char* line = sinker.formatLine(e, length);
    EXPECT_EQ(line, sinker.lineBuffer);
    EXPECT_EQ(static_cast<std::size_t>(length), std::strlen(line));
    return std::string(line, static_cast<std::size_t>(length));
}

TEST(LogLevel, NamesAreRightAlignedInEightCharactersAndMarkersAsStored)
{
    const char* expected[] = {"   debug", "   trace", "    info", " warning", "   error", "critical",
        "--------Shutdown", "--------Trace", "--------End trace"};
    for (int level = 0; level < 9; ++level)
        EXPECT_STREQ(levelName(level), expected[level]) << level;
    EXPECT_STREQ(levelName(-1), "?");
    EXPECT_STREQ(levelName(9), "?");
}

TEST(LogLine, ExactFormatInLocalTime)
{
    ScopedTimeZone utc("UTC");
    const std::time_t t = ScopedTimeZone::utcSeconds(2023, 5, 7, 14, 3, 9);
    struct Case {
        const char* zone;
        std::int32_t level;
        std::int64_t time;
        std::string text;
        std::string line;
    };
    const Case cases[] = {
        {"UTC", LOG_INFO, ticks(t, 42), "text\n", "2023-05-07 14:03:09.042     info: text\n"},
        // The same moment in summer time in Berlin.
        {"Europe/Berlin", LOG_INFO, ticks(t, 42), "text\n", "2023-05-07 16:03:09.042     info: text\n"},
        // A text without a newline gets one; an empty text ends in the colon and a blank.
        {"UTC", LOG_ERROR, ticks(t, 7), "no newline", "2023-05-07 14:03:09.007    error: no newline\n"},
        {"UTC", LOG_WARNING, ticks(t, 999) + 9'999, "", "2023-05-07 14:03:09.999  warning: \n"},
        {"UTC", LOG_DEBUG, ticks(t), "d\n", "2023-05-07 14:03:09.000    debug: d\n"},
        {"UTC", LOG_TRACE, ticks(t), "t\n", "2023-05-07 14:03:09.000    trace: t\n"},
        {"UTC", LOG_CRITICAL, ticks(t), "c\n", "2023-05-07 14:03:09.000 critical: c\n"},
        {"UTC", LOG_TRACE_BEGIN, ticks(t), "", "2023-05-07 14:03:09.000 --------Trace: \n"},
        {"UTC", LOG_TRACE_END, ticks(t), "", "2023-05-07 14:03:09.000 --------End trace: \n"},
        // Only the final newline is the line's: an inner one stays.
        {"UTC", LOG_INFO, ticks(t), "two\nlines\n", "2023-05-07 14:03:09.000     info: two\nlines\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ScopedTimeZone zone(c.zone);
        EXPECT_EQ(formatted(entryOf(c.level, c.text, c.time)), c.line);
    }
}

TEST(LogLine, IsCutAt510CharactersBeforeItsNewline)
{
    ScopedTimeZone utc("UTC");
    const std::int64_t time = ticks(ScopedTimeZone::utcSeconds(2023, 5, 7, 14, 3, 9));
    const std::size_t prefix = std::string("2023-05-07 14:03:09.000     info: ").size(); // 34
    for (std::size_t total : {509u, 510u, 511u, 512u, 600u}) {
        SCOPED_TRACE(total);
        // A text (without newline) that makes a line of `total` characters before the newline.
        std::string text(total - prefix, 'x');
        const std::string line = formatted(entryOf(LOG_INFO, text, time));
        const std::size_t kept = std::min<std::size_t>(total, 510);
        EXPECT_EQ(line.size(), kept + 1);
        EXPECT_EQ(line.back(), '\n');
        EXPECT_EQ(line.substr(prefix, kept - prefix), std::string(kept - prefix, 'x'));
        // The same with the newline already in the text: still exactly one.
        const std::string line2 = formatted(entryOf(LOG_INFO, text + "\n", time));
        EXPECT_EQ(line2, line);
    }
    // A full 512-character text (no NUL before the end of the array) is read safely and cut.
    LogEntry full(LOG_INFO, time);
    std::memset(full.text, 'y', sizeof full.text);
    const std::string line = formatted(full);
    EXPECT_EQ(line.size(), 511u);
    EXPECT_EQ(line.substr(prefix, 510 - prefix), std::string(510 - prefix, 'y'));
}

// Notes what each sink receives, in one journal shared by all the sinks of a test.
struct Journal {
    std::vector<std::string> records;
};

class JournalSink : public LogSink {
public:
    JournalSink(Journal& journal, std::string name, bool formatted, std::int32_t min)
        : journal_(journal)
        , name_(std::move(name))
        , formatted_(formatted)
    {
        minLevel = min;
    }
    void write(const char* line, std::int32_t length) override
    {
        journal_.records.push_back(name_ + " line " + std::string(line, static_cast<std::size_t>(length)));
    }
    void writeEntry(const LogEntry& entry) override
    {
        journal_.records.push_back(name_ + " entry " + std::to_string(entry.level) + " " + entry.text);
    }
    bool wantsFormattedLine() const override { return formatted_; }
    void flush() override { }

private:
    Journal& journal_;
    std::string name_;
    bool formatted_;
};

TEST(LogSinker, OffersEachEntryInListOrderToTheSinksAtOrAboveTheirMinimum)
{
    ScopedTimeZone utc("UTC");
    const std::int64_t time = ticks(ScopedTimeZone::utcSeconds(2023, 5, 7, 14, 3, 9), 42);
    Journal journal;
    LogSinker sinker;
    sinker.sinks.push_back(std::make_shared<JournalSink>(journal, "console", true, LOG_INFO));
    sinker.sinks.push_back(std::make_shared<JournalSink>(journal, "raw", false, LOG_DEBUG));
    sinker.sinks.push_back(std::make_shared<JournalSink>(journal, "file", true, LOG_TRACE));

    sinker.dispatch(entryOf(LOG_DEBUG, "d\n", time));
    sinker.dispatch(entryOf(LOG_TRACE, "t\n", time));
    sinker.dispatch(entryOf(LOG_INFO, "i\n", time));
    sinker.dispatch(entryOf(-5, "negative\n", time)); // below every minimum (signed comparison)

    EXPECT_EQ(journal.records,
        (std::vector<std::string>{
            "raw entry 0 d\n",
            "raw entry 1 t\n",
            "file line 2023-05-07 14:03:09.042    trace: t\n",
            "console line 2023-05-07 14:03:09.042     info: i\n",
            "raw entry 2 i\n",
            "file line 2023-05-07 14:03:09.042     info: i\n",
        }));
}

class TracerTest : public testing::Test {
protected:
    void SetUp() override
    {
        tracer = std::make_shared<LogTracer>([this] { return markerTime; });
        tracer->sinks.push_back(std::make_shared<JournalSink>(journal, "file", false, LOG_TRACE));
    }
    void feed(std::int32_t level, const std::string& text, std::int64_t time = 0)
    {
        tracer->writeEntry(entryOf(level, text, time));
    }

    Journal journal;
    std::int64_t markerTime = 777;
    std::shared_ptr<LogTracer> tracer;
};

TEST_F(TracerTest, HoldsTracesUntilAWarningOrWorseThenWritesThemFramedByMarkers)
{
    feed(LOG_TRACE, "t1", 100);
    feed(LOG_TRACE, "t2", 200);
    feed(LOG_DEBUG, "debug passes without a release");
    feed(LOG_INFO, "info passes without a release");
    EXPECT_EQ(tracer->heldCount(), 2);
    EXPECT_EQ(journal.records, (std::vector<std::string>{"file entry 2 info passes without a release"}));
    journal.records.clear();

    feed(LOG_WARNING, "w", 300);
    EXPECT_EQ(journal.records,
        (std::vector<std::string>{
            "file entry 3 w",
            "file entry 7 ",
            "file entry 1 t1",
            "file entry 1 t2",
            "file entry 8 ",
        }));
    EXPECT_EQ(tracer->heldCount(), 0);
    journal.records.clear();

    // Right after a release, and with nothing held: no markers.
    feed(LOG_ERROR, "e");
    feed(LOG_CRITICAL, "c");
    EXPECT_EQ(journal.records, (std::vector<std::string>{"file entry 4 e", "file entry 5 c"}));
}

TEST_F(TracerTest, HeldEntriesKeepTheirOwnTimesAndMarkersTakeTheCurrentTime)
{
    class TimeSink : public LogSink {
    public:
        void write(const char*, std::int32_t) override { }
        void writeEntry(const LogEntry& e) override { seen.emplace_back(e.level, e.time); }
        bool wantsFormattedLine() const override { return false; }
        void flush() override { }
        std::vector<std::pair<std::int32_t, std::int64_t>> seen;
    };
    auto times = std::make_shared<TimeSink>();
    tracer->sinks = {times};
    feed(LOG_TRACE, "a", 11);
    feed(LOG_TRACE, "b", 22);
    markerTime = 999;
    feed(LOG_ERROR, "e", 33);
    EXPECT_EQ(times->seen,
        (std::vector<std::pair<std::int32_t, std::int64_t>>{
            {LOG_ERROR, 33}, {LOG_TRACE_BEGIN, 999}, {LOG_TRACE, 11}, {LOG_TRACE, 22}, {LOG_TRACE_END, 999}}));
}

TEST_F(TracerTest, SixHundredTracesThenAnErrorReleaseTheLast512)
{
    for (int i = 0; i < 600; ++i)
        feed(LOG_TRACE, "t" + std::to_string(i));
    EXPECT_EQ(tracer->heldCount(), LogTracer::ringSize);
    feed(LOG_ERROR, "e");

    std::vector<std::string> expected{"file entry 4 e", "file entry 7 "};
    for (int i = 600 - 512; i < 600; ++i)
        expected.push_back("file entry 1 t" + std::to_string(i));
    expected.push_back("file entry 8 ");
    EXPECT_EQ(journal.records, expected);

    // The ring goes on from where it stood: a second round releases only the new entries (the
    // info lines pay for them: that release used up the credit).
    journal.records.clear();
    for (int i = 0; i < 3; ++i)
        feed(LOG_TRACE, "u" + std::to_string(i));
    for (int i = 0; i < 10; ++i)
        feed(LOG_INFO, "i" + std::to_string(i));
    journal.records.clear();
    feed(LOG_WARNING, "w");
    EXPECT_EQ(journal.records,
        (std::vector<std::string>{"file entry 3 w", "file entry 7 ", "file entry 1 u0", "file entry 1 u1",
            "file entry 1 u2", "file entry 8 "}));
}

// A warning is always written, but the ring goes out at most once a minute for each kind of
// warning (its text without the numbers); held lines wait for the next release that is allowed.
TEST_F(TracerTest, AWarningReleasesTheRingAtMostOncePerMinuteOfItsKind)
{
    constexpr std::int64_t s = platform::ticksPerSecond;
    feed(LOG_TRACE, "a", 0);
    feed(LOG_WARNING, "underflow @ 1", 0);
    feed(LOG_TRACE, "b", 1 * s);
    feed(LOG_WARNING, "underflow @ 2", 1 * s); // same kind within the minute: no release
    feed(LOG_TRACE, "c", 2 * s);
    feed(LOG_ERROR, "socket 5 failed", 2 * s); // another kind: released, b and c together
    feed(LOG_TRACE, "d", 59 * s);
    feed(LOG_WARNING, "underflow @ 59", 59 * s);
    feed(LOG_TRACE, "e", 60 * s);
    feed(LOG_WARNING, "underflow @ 60", 60 * s); // a minute after its kind's last release
    EXPECT_EQ(journal.records,
        (std::vector<std::string>{"file entry 3 underflow @ 1", "file entry 7 ", "file entry 1 a", "file entry 8 ",
            "file entry 3 underflow @ 2", "file entry 4 socket 5 failed", "file entry 7 ", "file entry 1 b",
            "file entry 1 c", "file entry 8 ", "file entry 3 underflow @ 59", "file entry 3 underflow @ 60",
            "file entry 7 ", "file entry 1 d", "file entry 1 e", "file entry 8 "}));
}

// Every release is paid for by lines at info or worse written before it, half a line each, its
// markers included: a release that finds too little credit writes the newest lines it can pay for
// and says how many it left out; one that could not write a useful part waits for more credit.
TEST_F(TracerTest, AReleaseWritesOnlyTheTraceLinesItsCreditPaysFor)
{
    for (int i = 0; i < LogTracer::ringSize; ++i)
        feed(LOG_TRACE, "first " + std::to_string(i), i);
    feed(LOG_ERROR, "the first trouble shows the whole ring", 1000);
    EXPECT_EQ(journal.records.size(), std::size_t{LogTracer::ringSize + 3});
    journal.records.clear();

    for (int i = 0; i < 40; ++i)
        feed(LOG_TRACE, "held " + std::to_string(i), 2000 + i);
    feed(LOG_WARNING, "little credit left: nothing released", 2100);
    EXPECT_EQ(tracer->heldCount(), 40) << "kept for a release that can pay";
    for (int i = 0; i < 70; ++i)
        feed(LOG_INFO, "info " + std::to_string(i), 3000);
    journal.records.clear();
    feed(LOG_ERROR, "socket 9 failed", 4000); // 73 lines at info or worse since: 36 lines
    std::vector<std::string> expected{"file entry 4 socket 9 failed", "file entry 7 ",
        "file entry 1 ... 6 earlier trace lines left out: trace lines are kept to a third of the log\n"};
    for (int i = 6; i < 40; ++i)
        expected.push_back("file entry 1 held " + std::to_string(i));
    expected.push_back("file entry 8 ");
    EXPECT_EQ(journal.records, expected);
    EXPECT_EQ(tracer->heldCount(), 0);
}

// A day on a link that keeps failing: a warning every second, each of another kind than the last
// minute's (so the once-a-minute rule per kind does not hold the releases back), an info line
// every ten seconds, and the receiver's trace lines in between. The warnings and info lines must
// make most of the log; before trace lines had to be paid for, a release every second made it
// nine tenths trace lines.
TEST(LogGrowth, WarningsAndInfoMakeMostOfADayOnAFaultyLink)
{
    class LevelCount : public LogSink {
    public:
        void write(const char*, std::int32_t) override { }
        void writeEntry(const LogEntry& e) override { ++lines[static_cast<std::size_t>(e.level)]; }
        bool wantsFormattedLine() const override { return false; }
        void flush() override { }
        std::array<std::size_t, 9> lines{};
    };
    std::int64_t now = 0;
    LogTracer tracer([&] { return now; });
    auto count = std::make_shared<LevelCount>();
    count->minLevel = LOG_TRACE;
    tracer.sinks.push_back(count);

    constexpr int seconds = 86'400;
    constexpr int tracesPerSecond = 10;
    constexpr int warningKinds = 100;
    for (int second = 0; second < seconds; ++second) {
        for (int t = 0; t < tracesPerSecond; ++t) {
            now = second * platform::ticksPerSecond + t;
            tracer.writeEntry(entryOf(LOG_TRACE, "Decoded packet " + std::to_string(second * 10 + t), now));
        }
        if (second % 10 == 0)
            tracer.writeEntry(entryOf(LOG_INFO, "Recovered " + std::to_string(second) + " blocks", now));
        const char kind[] = {static_cast<char>('a' + second % warningKinds % 26),
            static_cast<char>('a' + second % warningKinds / 26), '\0'};
        tracer.writeEntry(entryOf(LOG_WARNING, std::string("link fault ") + kind, now));
    }
    const auto& lines = count->lines;
    std::size_t all = 0;
    for (const std::size_t n : lines)
        all += n;
    const std::size_t infoAndWarnings = lines[LOG_INFO] + lines[LOG_WARNING];
    EXPECT_EQ(infoAndWarnings, std::size_t{seconds + seconds / 10});
    EXPECT_GT(infoAndWarnings, all / 2) << lines[LOG_TRACE] << " trace lines of " << all;
    // A third of the log at most, beyond the full ring that the first release may write.
    EXPECT_LE(lines[LOG_TRACE], infoAndWarnings / 2 + LogTracer::ringSize + lines[LOG_TRACE_BEGIN]);
    EXPECT_GT(lines[LOG_TRACE], infoAndWarnings / 3) << "trace lines still come out with the warnings";
}

// The logger thread's side: formatting once per sinker, offering the line and the entry, holding
// traces and releasing them allocate nothing.
TEST(LogSinker, DispatchFormattingAndTraceHoldingAllocateNothing)
{
    class NullSink : public LogSink {
    public:
        explicit NullSink(bool formatted)
            : formatted_(formatted)
        {
        }
        void write(const char*, std::int32_t length) override { bytes += length; }
        void writeEntry(const LogEntry& e) override { bytes += e.level; }
        bool wantsFormattedLine() const override { return formatted_; }
        void flush() override { }
        std::int64_t bytes = 0;

    private:
        bool formatted_;
    };
    ScopedTimeZone berlin("Europe/Berlin");
    LogSinker logger;
    auto console = std::make_shared<NullSink>(true);
    console->minLevel = LOG_INFO;
    auto tracer = std::make_shared<LogTracer>();
    auto file = std::make_shared<NullSink>(true);
    file->minLevel = LOG_TRACE;
    tracer->sinks.push_back(file);
    logger.sinks.push_back(console);
    logger.sinks.push_back(tracer);
    logger.sinks.push_back(std::make_shared<NullSink>(false));
    std::vector<LogEntry> traces; // distinct lines: identical ones would be summed up
    for (int i = 0; i < 600; ++i)
        traces.push_back(entryOf(
            LOG_TRACE, "held " + std::string(1, static_cast<char>('a' + i % 26)) + "\n", platform::systemTicks()));
    const LogEntry error = entryOf(LOG_ERROR, "release\n", platform::systemTicks());
    // Warm-up: the zone's rules are loaded on first use (another kind of error, which does not
    // hold back the release below).
    logger.dispatch(entryOf(LOG_ERROR, "warm-up\n", platform::systemTicks()));

    zoztest::AllocationScope scope;
    for (const LogEntry& trace : traces)
        logger.dispatch(trace);
    logger.dispatch(error);
    EXPECT_EQ(scope.count(), 0u);
    EXPECT_GT(file->bytes, 512 * 30); // the released traces did reach the file sink
}

std::string fileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Strips the "YYYY-MM-DD hh:mm:ss.mmm " time of each line.
std::vector<std::string> withoutTimes(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line.size() > 24 ? line.substr(24) : line);
    return lines;
}

TEST(SetUpLogSinks, ConsoleGetsInfoAndWorseFileGetsTracesOnlyWhenAWarningFollows)
{
    zoztest::TemporaryFolder folder;
    const std::string logFolder = folder / "log";
    std::string console;
    {
        ZozuzoriInstanceConfig config;
        testing::internal::CaptureStdout();
        setUpLogSinks(config, logFolder);
        EXPECT_TRUE(config.logger.enabled());
        auto& logger = config.logger;
        logger.log(LOG_DEBUG, "debug reaches no output");
        logger.log(LOG_TRACE, "held trace {}", 1);
        logger.log(LOG_INFO, "an info");
        logger.log(LOG_TRACE, "held trace {}", 2);
        logger.log(LOG_WARNING, "a warning");
        logger.log(LOG_TRACE, "trace followed only by info");
        logger.log(LOG_INFO, "last info");
        logger.shutdown();
        console = testing::internal::GetCapturedStdout();
    } // the file sink closes with the configuration's logger

    EXPECT_EQ(withoutTimes(console),
        (std::vector<std::string>{"    info: an info", " warning: a warning", "    info: last info"}));

    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(logFolder))
        files.push_back(e.path().filename().string());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].rfind("zozuzori_", 0), 0u);
    EXPECT_EQ(withoutTimes(fileText(logFolder + "/" + files[0])),
        (std::vector<std::string>{
            "    info: an info",
            " warning: a warning",
            "--------Trace: ",
            "   trace: held trace 1",
            "   trace: held trace 2",
            "--------End trace: ",
            "    info: last info",
        }));
}

// A real-time thread that logs the same line in a loop floods neither the console nor the file:
// the line is written once, the rest are summed up, and the count is written before the end.
TEST(SetUpLogSinks, ALineLoggedOverAndOverIsWrittenOnceAndCounted)
{
    zoztest::TemporaryFolder folder;
    std::string console;
    {
        ZozuzoriInstanceConfig config;
        testing::internal::CaptureStdout();
        setUpLogSinks(config, folder.path());
        for (int i = 0; i < 200; ++i)
            config.logger.log(LOG_WARNING, "Soundcard output underflow detected");
        config.logger.log(LOG_INFO, "another line");
        config.logger.shutdown();
        console = testing::internal::GetCapturedStdout();
    }
    const std::vector<std::string> lines = withoutTimes(console);
    ASSERT_EQ(lines.size(), 3u) << console;
    EXPECT_EQ(lines[0], " warning: Soundcard output underflow detected");
    EXPECT_EQ(lines[1], "    info: another line");
    EXPECT_EQ(lines[2].rfind(" warning: Soundcard output underflow detected (199 more times since ", 0), 0u);
    std::string file;
    for (const auto& e : std::filesystem::directory_iterator(folder.path()))
        file += fileText(e.path().string());
    EXPECT_EQ(withoutTimes(file), lines);
}

// A sound card that underflows once a second for ten minutes while packets come in: the log file
// grows by the warnings and at most one release of the held lines a minute, not by a release a
// second.
TEST(LogGrowth, TenMinutesOfAnUnderflowASecondStayUnderOneMegabyte)
{
    ScopedTimeZone utc("UTC");
    zoztest::TemporaryFolder folder;
    ZozuzoriInstanceConfig config;
    const std::int64_t start = ticks(ScopedTimeZone::utcSeconds(2024, 3, 4, 10, 0, 0));
    std::int64_t now = start;
    auto file = std::make_shared<FileLogSink>(&config, folder.path(), "zozuzori", [&] { return now; });
    file->minLevel = LOG_TRACE;
    auto tracer = std::make_shared<LogTracer>([&] { return now; });
    tracer->sinks.push_back(file);
    const auto log
        = [&](std::int32_t level, const std::string& text) { tracer->writeEntry(entryOf(level, text, now)); };

    constexpr int seconds = 600;
    constexpr int packetsPerSecond = 94; // 2,040-sample packets at 192 kHz
    std::uint64_t timestamp = 1'000'000;
    for (int second = 0; second < seconds; ++second) {
        for (int p = 0; p < packetsPerSecond; ++p) {
            now = start + second * platform::ticksPerSecond + p * (platform::ticksPerSecond / packetsPerSecond);
            log(LOG_TRACE,
                "ZozuzoriReceiver: Received a packet of 1184 bytes, ts " + std::to_string(timestamp)
                    + ", duration 2040, reset 0, port 23954");
            log(LOG_TRACE, "Decoded packet " + std::to_string(timestamp) + " from stream on port 23954");
            timestamp += 2040;
        }
        log(LOG_WARNING, "Soundcard output underflow detected @ " + std::to_string(timestamp));
    }
    file->flush();

    std::uintmax_t bytes = 0;
    std::string text;
    for (const auto& e : std::filesystem::directory_iterator(folder.path())) {
        bytes += e.file_size();
        text += fileText(e.path().string());
    }
    std::size_t warnings = 0, releases = 0;
    for (std::size_t at = 0; (at = text.find("underflow detected", at)) != std::string::npos; ++at)
        ++warnings;
    for (std::size_t at = 0; (at = text.find("--------Trace: ", at)) != std::string::npos; ++at)
        ++releases;
    EXPECT_EQ(warnings, std::size_t{seconds});
    // At most one release a minute for the one kind of warning, each paid for by the warnings.
    EXPECT_LE(releases, std::size_t{seconds / 60});
    EXPECT_GT(releases, std::size_t{seconds / 120});
    EXPECT_LT(bytes, std::uintmax_t{1'000'000}) << bytes << " bytes in ten minutes";
}

TEST(SystemErrorText, GivesTheSystemsTextWithoutLineEndsInABufferPerThread)
{
    EXPECT_STREQ(systemErrorText(ENOENT), "No such file or directory");
    EXPECT_STREQ(systemErrorText(EACCES), "Permission denied");
    const std::string unknown = systemErrorText(123456);
    EXPECT_FALSE(unknown.empty());
    EXPECT_NE(unknown.back(), '\n');
    EXPECT_NE(unknown.find("123456"), std::string::npos);

    const char* mine = systemErrorText(ENOENT);
    std::string theirs;
    std::thread other([&] { theirs = systemErrorText(EACCES); });
    other.join();
    EXPECT_STREQ(mine, "No such file or directory"); // untouched by the other thread's call
    EXPECT_EQ(theirs, "Permission denied");
}

} // namespace
