/*
 * Runs text templates through the text source and compares the expanded parts, covering the escape
 * language, clock fields, RadioText Plus tags, file inserts and the folder limit. Each check sets
 * a template, takes the source's handover mutex, requests one part and waits until the worker is
 * no longer busy before it reads the result fields. The source keeps its place in the template
 * between requests, so consecutive calls walk through the parts split by '/'. Time comes from a
 * tick counter that the tests set, and files come from temporary folders.
 */
#include "rds/RdsTextSource.h"
#include "tests/support/ScopedTimeZone.h"
#include "tests/support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Holds copies of the source's result fields, so a test can still compare this part after it has
// requested the next one.
struct Part {
    std::string timing;
    std::string text;
    int scroll = 0;
    int wrapMarks = 0;
    bool endedAtSlash = false;
};

// Drives a text source the way the group engine does, one part per call, and waits for the
// worker even when it answers early before a file read.
class RdsTextSourceTest : public ::testing::Test {
protected:
    void make(bool rtPlus = false)
    {
        source = std::make_unique<RdsTextSource>(1, rtPlus, folder.path(), [this] { return ticks.load(); });
    }

    void setTemplate(const std::string& text)
    {
        bool ended = false;
        source->setTemplate(text.c_str(), ended);
    }

    // Does the engine's side of one request: restart after a new template, reload a used-up
    // working copy, request, wait. The lock lasts until the returned Part is built, so the fields
    // are copied under it.
    Part next()
    {
        std::lock_guard lock(source->handoverMutex);
        if (source->templateReplaced) {
            source->nextPartPos = 0;
            source->templateReplaced = false;
        }
        // A position at the end means that all parts were taken, so the template is loaded afresh
        // and starts again. An empty working copy also lands here, since 0 >= 0.
        if (source->nextPartPos.load() >= static_cast<int>(std::strlen(source->workTemplate))) {
            std::memcpy(source->workTemplate, source->templateText, sizeof source->workTemplate);
            source->nextPartPos = 0;
        }
        // False means the answer came before the work was finished. The busy flag is then polled
        // every millisecond for at most 5 s, so a stuck worker fails the check below instead of
        // hanging the test.
        if (!source->request(5.0)) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (source->busy.load() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_FALSE(source->busy.load());
        return {source->timingText, std::string(source->partText, source->partLength), source->scroll,
            source->wrapMarks, source->endedAtSlash.load()};
    }

    // Gives the first part only; a template with a '/' needs further calls of next().
    std::string expand(const std::string& text)
    {
        setTemplate(text);
        return next().text;
    }

    void writeFile(const std::string& name, const std::string& bytes)
    {
        // Binary mode keeps byte order marks and line ends as given. The temporary stream closes
        // at the end of the statement, so the file is complete before a template reads it.
        std::ofstream(folder / name, std::ios::binary) << bytes;
    }

    // The folder and ticks are declared before the source and so are destroyed after it: the
    // source's clock callback reads ticks through this fixture.
    zoztest::TemporaryFolder folder;
    std::atomic<std::int64_t> ticks{0};
    std::unique_ptr<RdsTextSource> source;
};

TEST_F(RdsTextSourceTest, TemplateLanguage)
{
    make();
    // The comma operator finishes setTemplate before next() runs.
    Part p = (setTemplate("Plain text"), next());
    EXPECT_EQ(p.text, "Plain text");
    EXPECT_EQ(p.timing, "");
    EXPECT_EQ(p.scroll, 0);
    p = (setTemplate("Artist: Title"), next());
    EXPECT_EQ(p.timing, "Artist");
    EXPECT_EQ(p.text, " Title");
    EXPECT_EQ(expand("Artist\\: Title"), "Artist: Title");
    // The first bare colon ends the timing list; a later one is dropped from the text without
    // splitting again.
    p = (setTemplate("a:b:c"), next());
    EXPECT_EQ(p.timing, "a");
    EXPECT_EQ(p.text, "bc");
    p = (setTemplate("<<x>"), next());
    EXPECT_EQ(p.text, "x");
    EXPECT_EQ(p.scroll, 1);
    p = (setTemplate("a|b||c"), next());
    EXPECT_EQ(p.text, "abc");
    EXPECT_EQ(p.wrapMarks, 3);
    EXPECT_EQ(expand("end\\"), "end");
    // The template reads a\\b\q\/\<. A backslash makes the character after it literal, and one
    // before a letter without a meaning of its own, such as q, just disappears.
    EXPECT_EQ(expand("a\\\\b\\q\\/\\<"), "a\\bq/<");
    EXPECT_EQ(expand("\\+TI"), "+TI"); // no tags without RadioText Plus

    setTemplate("One/Two/Three");
    p = next();
    EXPECT_EQ(p.text, "One");
    EXPECT_TRUE(p.endedAtSlash);
    // "One/" takes up positions 0 to 3, so the next part begins at 4.
    EXPECT_EQ(source->nextPartPos.load(), 4);
    EXPECT_EQ(next().text, "Two");
    p = next();
    EXPECT_EQ(p.text, "Three");
    EXPECT_FALSE(p.endedAtSlash);
    EXPECT_EQ(next().text, "One"); // the parts start again
}

TEST_F(RdsTextSourceTest, TimeAndDateInLocalTime)
{
    // POSIX zone strings count westwards, so -2 means two hours ahead of UTC.
    zoztest::ScopedTimeZone zone("<+02>-2");
    make();
    ticks = zoztest::ScopedTimeZone::utcSeconds(2026, 7, 3, 7, 5, 9) * platform::ticksPerSecond; // 09:05:09 local
    // A width pads with spaces, or with zeros when it begins with 0: hour 9 gives " 9" for 2 and
    // minute 5 gives "05" for 02. An unknown or absent field letter prints "-".
    const std::pair<const char*, const char*> cases[] = {
        {"\\TH", "9"},
        {"\\T2H", " 9"},
        {"\\T02M", "05"},
        {"\\t0S", "9"},
        {"\\D02Y", "26"},
        {"\\D4Y", "2026"},
        {"\\dd.\\Dm.", "3.7."},
        {"\\Ta\\TA", "aA"},
        {"\\TU", "9"},
        {"\\Tx", "-"},
        {"at \\T", "at -"},
        {"\\T1H", "9"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(expand(in), out) << in;
    // Widths beyond the field's 64 characters print the same as 64.
    EXPECT_EQ(expand("\\T99999999999999999999H"), std::string(63, ' ') + "9");
    ticks = zoztest::ScopedTimeZone::utcSeconds(2026, 7, 3, 13, 0, 0) * platform::ticksPerSecond; // 15:00 local
    // A width smaller than the value keeps its last digits: hour 15 at width 1 prints 5.
    EXPECT_EQ(expand("\\T1H"), "5");
    EXPECT_EQ(expand("\\TU\\Ta"), "3p");
    // Two hours ahead, this is already 3 July. Hour 0 prints as 12 on the twelve-hour clock.
    ticks = zoztest::ScopedTimeZone::utcSeconds(2026, 7, 2, 22, 30, 0) * platform::ticksPerSecond; // 00:30 local
    EXPECT_EQ(expand("\\TU:\\T02M"), "30"); // ':' splits off the timing list
    EXPECT_EQ(expand("\\TU\\:\\T02M"), "12:30");
}

TEST_F(RdsTextSourceTest, RadioTextPlusTags)
{
    make(true);
    EXPECT_EQ(expand("\\+TISong\\- by \\+ARSinger\\-"), "Song by Singer");
    EXPECT_TRUE(source->hasRtPlusTags);
    // "Song" fills positions 0 to 3 and " by " 4 to 7, so "Singer" starts at 8 with length 6. TI
    // is filed under index 1 and AR under 4.
    EXPECT_EQ(source->rtPlusTags[1].start, 0);
    EXPECT_EQ(source->rtPlusTags[1].length, 4);
    EXPECT_EQ(source->rtPlusTags[1].changed, 1);
    EXPECT_EQ(source->rtPlusTags[4].start, 8);
    EXPECT_EQ(source->rtPlusTags[4].length, 6);

    // Unchanged tags keep their record (whose changed mark the sender clears); a tag that is
    // gone is no longer present.
    source->rtPlusTags[1].changed = 0;
    expand("\\+TISong\\- by someone");
    EXPECT_EQ(source->rtPlusTags[1].changed, 0);
    EXPECT_EQ(source->rtPlusTags[1].present, 1);
    EXPECT_EQ(source->rtPlusTags[4].present, 0);
    expand("\\+TIOther\\-");
    EXPECT_EQ(source->rtPlusTags[1].changed, 1);
    EXPECT_EQ(source->rtPlusTags[1].length, 5);

    // Both codes are taken out of the text although neither yields a tag here.
    EXPECT_EQ(expand("\\+64x"), "x");
    EXPECT_EQ(expand("\\+XY"), "");
    EXPECT_FALSE(source->hasRtPlusTags);
    expand("\\+31" + std::string(80, 'z') + "\\-");
    // The tag covers 80 characters, but its recorded length stops at 64.
    EXPECT_EQ(source->rtPlusTags[31].length, 64);
    // A label separator inside the tag leaves nothing to tag.
    expand("zz\\+05ab:\\-cd");
    EXPECT_EQ(source->rtPlusTags[5].present, 0);
}

TEST_F(RdsTextSourceTest, FileInserts)
{
    make();
    // The literal is split because a hex escape takes in every hex digit that follows: "\xBFabc"
    // would be read as one escape.
    writeFile("utf8bom.txt",
        "\xEF\xBB\xBF"
        "abc");
    // The length is given because the text holds zero bytes: two for the mark and two for each
    // letter make 6.
    writeFile("utf16.txt",
        std::string("\xFF\xFE"
                    "h\0i\0",
            6));
    writeFile("utf8.txt", "Caf\xC3\xA9\r\n");
    writeFile("latin.txt", "Caf\xE9");
    writeFile("split.txt", "A/B");
    writeFile("loop.txt", "x\\f\"loop.txt\"");
    EXPECT_EQ(expand("[\\r\"utf8bom.txt\"]"), "[abc]");
    EXPECT_EQ(expand("[\\R\"utf8bom.txt\"]"), "[ABC]");
    EXPECT_EQ(expand("\\r\"utf16.txt\""), "hi");
    // The two UTF-8 bytes C3 A9 come out as the single Latin-1 byte E9, and the line end is
    // dropped.
    EXPECT_EQ(expand("\\rD\"utf8.txt\""), "Caf\xE9");
    EXPECT_EQ(expand("\\r\"latin.txt\""), "Caf\xE9");
    EXPECT_EQ(expand("[\\r\"" + folder / "latin.txt" + "\"]"), "[]"); // an absolute name is refused
    EXPECT_EQ(expand("[\\r\"missing.txt\"]"), "[]");
    EXPECT_EQ(expand("a\\r\"unterminated"), "a");
    // Where the opening quote is expected, the character found instead is swallowed along with the
    // escape.
    EXPECT_EQ(expand("a\\rxb"), "ab");
    EXPECT_EQ(expand("\\W\"track\""), "CURRENT TRACK INFORMATION IS NOT AVAILABLE IN THIS EDITION");
    // The counter runs on over all the cases above, so adding one that reads a file changes the
    // expected number.
    EXPECT_EQ(source->earlySignals.load(), 7u); // one early answer per part that reads a file

    // A splice is expanded as template text: its '/' starts the next part.
    setTemplate("\\F\"split.txt\"rest");
    EXPECT_EQ(next().text, "A");
    EXPECT_EQ(next().text, "Brest");
    // A file that splices itself in ends after a bounded number of rounds.
    EXPECT_EQ(expand("\\f\"loop.txt\""), std::string(RdsTextSource::maxSplicesPerPart, 'x'));
    EXPECT_FALSE(source->constantText.load());
}

// A template can name only files inside the text folder, whatever links the folder holds: anyone
// who may edit the RDS page must not put other files of the machine on air. Each refused name is
// reported once.
TEST(RdsTextSourceFolderTest, NamesOutsideTheTextFolderAreRefusedAndReportedOnce)
{
    zoztest::TemporaryFolder settings;
    const std::string texts = RdsTextSource::fileFolderOf(settings.path());
    ASSERT_EQ(texts, settings / "rds-texts");
    std::filesystem::create_directories(std::filesystem::path(texts) / "show");
    std::ofstream(std::filesystem::path(texts) / "now.txt") << "NOW";
    std::ofstream(std::filesystem::path(texts) / "show/host.txt") << "HOST";
    std::ofstream(settings / "secret.txt") << "SECRET";
    // Links inside the folder: to a file outside, to the root, and to a file inside.
    std::filesystem::create_symlink(settings / "secret.txt", std::filesystem::path(texts) / "settings.txt");
    std::filesystem::create_symlink("/", std::filesystem::path(texts) / "root");
    std::filesystem::create_symlink("now.txt", std::filesystem::path(texts) / "alias.txt");

    // The mutex and the list are declared before the source because its report callback refers to
    // them and must not outlive them.
    std::mutex mutex;
    std::vector<std::string> reports;
    RdsTextSource source(
        1, false, texts, [] { return std::int64_t(0); },
        [&](std::string_view name) {
            std::lock_guard lock(mutex);
            // The view does not own its characters, so the name is copied into a string.
            reports.emplace_back(name);
        });
    // Reloads the working copy and rewinds on every call, so each case starts from its own
    // template wherever the previous one stopped.
    const auto expand = [&](const std::string& text) {
        bool ended = false;
        source.setTemplate(text.c_str(), ended);
        std::lock_guard lock(source.handoverMutex);
        source.nextPartPos = 0;
        std::memcpy(source.workTemplate, source.templateText, sizeof source.workTemplate);
        if (!source.request(5.0)) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (source.busy.load() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return std::string(source.partText, source.partLength);
    };

    struct Case {
        std::string name;
        std::string inserted;
        bool refused;
    };
    // "root/etc/passwd" and "settings.txt" look like plain relative names; only following the
    // links shows that they leave the folder. "alias.txt" is a link too, but its target lies
    // inside, so it is read.
    const Case cases[] = {
        {"now.txt", "NOW", false},
        {"show/host.txt", "HOST", false},
        {"./now.txt", "NOW", false},
        {settings / "secret.txt", "", true}, // absolute
        {"../secret.txt", "", true},
        {"show/../../secret.txt", "", true},
        {"show/..", "", true},
        {"..\\secret.txt", "", true},
        {"/etc/passwd", "", true},
        {"settings.txt", "", true},
        {"root/etc/passwd", "", true},
        {"alias.txt", "NOW", false},
    };
    for (const Case& c : cases) {
        const std::size_t before = reports.size();
        EXPECT_EQ(expand("[\\r\"" + c.name + "\"]"), "[" + c.inserted + "]") << c.name;
        // Spliced in, the file is refused alike.
        EXPECT_EQ(expand("[\\f\"" + c.name + "\"]"), "[" + c.inserted + "]") << c.name;
        // Taken only after both expansions: the report callback locks the same mutex, and holding
        // it during a request would block the report.
        std::lock_guard lock(mutex);
        EXPECT_EQ(reports.size(), before + (c.refused ? 1 : 0)) << c.name << ": one report, however often it is read";
        if (c.refused && !reports.empty())
            EXPECT_EQ(reports.back(), c.name);
    }
    EXPECT_FALSE(RdsTextSource::isAllowedFileName(""));
    EXPECT_TRUE(RdsTextSource::isAllowedFileName("..x")); // a name that merely begins with dots
}

TEST_F(RdsTextSourceTest, FifoAndDirectoryAreNotRead)
{
    make();
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
    ::mkdir((folder / "dir").c_str(), 0700);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(expand("[\\r\"fifo\"][\\r\"dir\"]"), "[][]");
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here. The
    // limit lies below the 5 s that next() would wait for a blocked worker.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(RdsTextSourceTest, FileChangingWhileItIsRead)
{
    make();
    const std::string a(3000, 'A'), b(2000, 'B');
    writeFile("live.txt", a);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop.load(); ++i) {
            // "r+b" opens without emptying the file. While 2000 B's overwrite 3000 A's, a reader
            // can find B's followed by the last 1000 A's, until the file is cut to its new size.
            std::FILE* f = std::fopen((folder / "live.txt").c_str(), "r+b");
            if (!f)
                continue;
            const std::string& text = i % 2 ? a : b;
            std::fwrite(text.data(), 1, text.size(), f);
            // The buffered bytes must reach the file before its size is set. Otherwise growing
            // from 2000 to 3000 bytes could fill the gap with zeros, which the reader's check
            // rejects.
            std::fflush(f);
            ::ftruncate(::fileno(f), static_cast<off_t>(text.size()));
            std::fclose(f);
        }
    });
    for (int i = 0; i < 200; ++i) {
        const std::string got = expand("\\r\"live.txt\"");
        // A read may catch a mixture of both texts, so only its bounds are checked: no longer than
        // the longer text, and no characters other than A and B.
        ASSERT_LE(got.size(), a.size());
        ASSERT_EQ(got.find_first_not_of("AB"), std::string::npos);
    }
    stop = true;
    // The writer must have ended before the file is written once more, or it could replace the
    // content that the last check expects exactly.
    writer.join();
    writeFile("live.txt", b);
    EXPECT_EQ(expand("\\r\"live.txt\""), b);
}

} // namespace
