// A line that comes again and again is written at most once a second, and a count stands for the
// occurrences in between, so that nothing is lost and nothing floods the log.

#include "foundation/RepeatedLineFolder.h"
#include "foundation/LogSink.h"
#include "tests/support/ScopedTimeZone.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace ZozuzoriLogger;
using zoztest::ScopedTimeZone;

constexpr std::int64_t ms = platform::ticksPerMillisecond;
constexpr std::int64_t s = platform::ticksPerSecond;

class Written : public LogSink {
public:
    void write(const char*, std::int32_t) override { }
    void writeEntry(const LogEntry& e) override { lines.push_back({e.level, e.time, e.text}); }
    bool wantsFormattedLine() const override { return false; }
    void flush() override { }

    struct Line {
        std::int32_t level;
        std::int64_t time;
        std::string text;
        bool operator==(const Line&) const = default;
    };
    std::vector<Line> lines;
};

void PrintTo(const Written::Line& line, std::ostream* out)
{
    *out << "{" << line.level << ", " << line.time << ", \"" << line.text << "\"}";
}

struct FolderTest : testing::Test {
    ScopedTimeZone utc{"UTC"};
    std::shared_ptr<Written> written = std::make_shared<Written>();
    RepeatedLineFolder folder;

    FolderTest() { folder.sinks.push_back(written); }

    void take(std::int32_t level, const std::string& text, std::int64_t time)
    {
        LogEntry e(level, time);
        std::strncpy(e.text, (text + "\n").c_str(), sizeof e.text - 1);
        folder.writeEntry(e);
    }

    // Occurrences a written line stands for: 1, or the count it carries.
    static std::uint64_t occurrences(const std::string& text)
    {
        const auto open = text.rfind(" (");
        if (open == std::string::npos || text.find(" more time", open) == std::string::npos)
            return 1;
        std::uint64_t n = 0;
        std::from_chars(text.data() + open + 2, text.data() + text.size(), n);
        return n;
    }
};

TEST_F(FolderTest, ALineThatKeepsComingIsWrittenOnceAndThenCountedOnceASecond)
{
    // An underflow warning 100 times a second for 3.5 s, an info line every 250 ms between them,
    // and the logger thread looking in every 100 ms.
    std::uint64_t underflows = 0;
    for (std::int64_t t = 0; t < 3'500 * ms; t += 10 * ms) {
        take(LOG_WARNING, "Sound card: output underflow", t);
        ++underflows;
        if (t % (250 * ms) == 0)
            take(LOG_INFO, "Buffer level " + std::to_string(t / ms), t);
        if (t % (100 * ms) == 0)
            folder.housekeeping(t, false);
    }
    folder.housekeeping(3'500 * ms, true);

    std::vector<Written::Line> warnings;
    std::uint64_t counted = 0;
    std::size_t infos = 0;
    for (const auto& line : written->lines) {
        if (line.level == LOG_INFO) {
            ++infos;
            continue;
        }
        warnings.push_back(line);
        counted += occurrences(line.text);
    }
    EXPECT_EQ(infos, 14u) << "distinct lines are all written";
    EXPECT_EQ(counted, underflows) << "every occurrence is in a count";
    ASSERT_EQ(warnings.size(), 5u) << "the line, then one count a second and the last one";
    EXPECT_EQ(warnings[0], (Written::Line{LOG_WARNING, 0, "Sound card: output underflow\n"}));
    EXPECT_EQ(warnings[1],
        (Written::Line{LOG_WARNING, 1'000 * ms, "Sound card: output underflow (100 more times since 00:00:00.000)\n"}))
        << "stamped with the last occurrence it counts";
    EXPECT_EQ(warnings[2].text, "Sound card: output underflow (100 more times since 00:00:01.000)\n");
    EXPECT_EQ(warnings[4],
        (Written::Line{LOG_WARNING, 3'490 * ms, "Sound card: output underflow (49 more times since 00:00:03.000)\n"}));
}

TEST_F(FolderTest, OnlyTheSameTextAtTheSameLevelWithinASecondIsCounted)
{
    take(LOG_WARNING, "socket 5 failed", 0);
    take(LOG_ERROR, "socket 5 failed", 1 * ms); // another level: a line of its own
    take(LOG_WARNING, "socket 6 failed", 2 * ms); // another text
    take(LOG_WARNING, "socket 5 failed", 500 * ms); // counted
    take(LOG_WARNING, "socket 5 failed", 2 * s); // after its second: one line for it and the count
    take(LOG_WARNING, "socket 5 failed", 4 * s); // nothing counted since: written as it is
    EXPECT_EQ(written->lines,
        (std::vector<Written::Line>{{LOG_WARNING, 0, "socket 5 failed\n"}, {LOG_ERROR, 1 * ms, "socket 5 failed\n"},
            {LOG_WARNING, 2 * ms, "socket 6 failed\n"},
            {LOG_WARNING, 2 * s, "socket 5 failed (2 more times since 00:00:00.000)\n"},
            {LOG_WARNING, 4 * s, "socket 5 failed\n"}}));

    // A clock set back starts a new second rather than counting for ever.
    take(LOG_WARNING, "socket 5 failed", 3 * s);
    EXPECT_EQ(written->lines.back(), (Written::Line{LOG_WARNING, 3 * s, "socket 5 failed\n"}));
}

TEST_F(FolderTest, ANewLineTakesThePlaceOfTheOneWrittenLongestAgoAfterItsCount)
{
    take(LOG_INFO, "line 0", 0);
    take(LOG_INFO, "line 0", 10 * ms); // counted
    for (int i = 1; i < RepeatedLineFolder::slotCount; ++i)
        take(LOG_INFO, "line " + std::to_string(i), 20 * ms);
    written->lines.clear();
    take(LOG_INFO, "one more", 30 * ms);
    EXPECT_EQ(written->lines,
        (std::vector<Written::Line>{
            {LOG_INFO, 10 * ms, "line 0 (1 more time since 00:00:00.000)\n"}, {LOG_INFO, 30 * ms, "one more\n"}}));
    take(LOG_INFO, "line 0", 40 * ms);
    EXPECT_EQ(written->lines.back().text, "line 0\n") << "no longer remembered: written again";
}

TEST_F(FolderTest, TheCountOfALongLineIsKeptAndTheTextGivesWay)
{
    const std::string text(510, 'x');
    take(LOG_ERROR, text, 0);
    take(LOG_ERROR, text, 1 * ms);
    folder.housekeeping(2 * s, false);
    ASSERT_EQ(written->lines.size(), 2u);
    const std::string& line = written->lines[1].text;
    EXPECT_EQ(line.size(), 511u);
    EXPECT_EQ(line.substr(line.size() - 34), " (1 more time since 00:00:00.000)\n");
    EXPECT_EQ(line.substr(0, 400), text.substr(0, 400));
}

} // namespace
