/*
 * Checks how log files are listed and shown as web pages, and which requested names are refused.
 * Each viewer test writes files into its own temporary folder, lets the viewer write through a
 * ReplyWriter into a FakeConnection, and compares the raw text collected there. The long-file test
 * also follows the links in each page it gets, so one reply decides the next request. The last
 * test needs no folder, as it puts names straight to the check for acceptable paths.
 */
#include "web/LogViewer.h"
#include "web/SafePath.h"

#include "FakeConnection.h"
#include "tests/support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using webtest::FakeConnection;

void writeFile(const std::string& path, const std::string& text)
{
    // The stream is a temporary, so it is flushed and closed at the end of this statement and a
    // viewer can read the whole text right after. Binary mode keeps "\r\n" and lone "\n" as given
    // on every platform.
    std::ofstream(path, std::ios::binary) << text;
}

// Each call uses a new connection, so the returned text holds one reply only. The name may carry a
// query such as "?before=123", which is how the paging test asks for earlier parts.
std::string page(const LogViewer& viewer, std::string_view name)
{
    FakeConnection connection(false);
    ReplyWriter reply(connection, false);
    viewer.writeLogFile(reply, name);
    return connection.raw;
}

TEST(LogViewer, ColoursFollowTheLevelColumns)
{
    struct Case {
        std::string line;
        std::string_view colour;
        bool bold;
    };
    const std::string stamp = "2024-01-02 03:04:05.678 ";
    // The stamp takes 24 characters and the level is right-aligned with its colon in the next 9,
    // so " warning:" and "    info:" end in the same column. Leading dashes give bold black, but
    // dashes after a stamp do not. A line too short to have level columns gets the same blue as an
    // error.
    for (const auto& c : std::vector<Case>{{stamp + "critical: x", "#FF0000", false},
             {stamp + " warning: x", "#DF6F00", false}, {stamp + "   error: x", "#0000FF", false},
             {stamp + "    info: x", "#009F00", false}, {stamp + "   debug: x", "#A0A0A0", false},
             {stamp + "   trace: x", "#808080", false}, {"--------Shutdown", "#000000", true},
             {stamp + "--------Trace", "#0000FF", false}, {"short line", "#0000FF", false}}) {
        const auto style = LogViewer::styleOf(c.line);
        EXPECT_EQ(style.colour, c.colour) << c.line;
        EXPECT_EQ(style.bold, c.bold) << c.line;
    }
}

TEST(LogViewer, ListsLogFilesNewestFirst)
{
    zoztest::TemporaryFolder folder;
    writeFile(folder / "zozuzori_2024-01-02_00-00-00.log", "a\n");
    writeFile(folder / "zozuzori_2024-01-03_00-00-00.log", "b\n");
    // Neither this file, which lacks the prefix, nor the folder below, which has it, may appear in
    // the list.
    writeFile(folder / "other.log", "c\n");
    std::filesystem::create_directory(folder / "zozuzori_folder");
    LogViewer viewer(folder.path());
    FakeConnection connection(false);
    ReplyWriter reply(connection, false);
    viewer.writeLogList(reply);
    EXPECT_EQ(connection.raw,
        "Zozuzori log files:<BR/>\n<BR/>\n"
        "<a href=\"zozuzori_2024-01-03_00-00-00.log#newest\">zozuzori_2024-01-03_00-00-00.log</a><BR/>\n"
        "<a href=\"zozuzori_2024-01-02_00-00-00.log#newest\">zozuzori_2024-01-02_00-00-00.log</a><BR/>\n"
        "<BR/>\nEnd of list.<BR/>");

    zoztest::TemporaryFolder empty;
    FakeConnection none(false);
    ReplyWriter noneReply(none, false);
    LogViewer(empty.path()).writeLogList(noneReply);
    EXPECT_EQ(none.raw, "Zozuzori log files:<BR/>\n<BR/>\n<BR/>\nEnd of list.<BR/>");
}

TEST(LogViewer, ShowsLinesSplitEscapedAndWithoutTheUnfinishedLast)
{
    zoztest::TemporaryFolder folder;
    const std::string stamp = "2024-01-02 03:04:05.678 ";
    // One input covers four rules: the "\r" is dropped, the empty line gives no output, 300
    // characters are split into 256 and 44, and the text after the last "\n" is left out. The x
    // line has no level, so both its pieces are blue.
    writeFile(folder / "zozuzori_a.log",
        stamp + " warning: peer <script>alert(1)</script> & co\r\n\n" + std::string(300, 'x') + "\nunfinished");
    const std::string shown = page(LogViewer(folder.path()), "zozuzori_a.log");
    EXPECT_EQ(shown,
        "Log file <b>zozuzori_a.log</b><BR/>\n<BR/><tt>\n"
        "<font color=\"#DF6F00\">"
            + stamp
            + " warning: peer &lt;script&gt;alert(1)&lt;/script&gt; &amp; co</font><BR/>\n"
              "<font color=\"#0000FF\">"
            + std::string(256, 'x') + "</font><BR/>\n<font color=\"#0000FF\">" + std::string(44, 'x')
            + "</font><BR/>\n<a id=\"newest\"></a><BR/>\nEnd of file.<BR/>");
}

// A long log goes out in bounded parts, the last first; following the links back shows every
// line exactly once, in order.
TEST(LogViewer, ALongFileIsSentInBoundedPartsLastPartFirst)
{
    zoztest::TemporaryFolder folder;
    const std::string stamp = "2024-01-02 03:04:05.678     info: ";
    std::string text;
    const int lineCount = 40'000; // about 2.8 MB
    // Lengths vary by up to 39 characters, so the cuts between parts do not keep falling at the
    // same place in a line.
    for (int i = 0; i < lineCount; ++i)
        text += stamp + "line " + std::to_string(i) + " " + std::string(i % 40, 'x') + "\n";
    writeFile(folder / "zozuzori_day.log", text);
    const LogViewer viewer(folder.path());

    std::vector<int> seen; // line numbers, earliest part first
    std::string request = "zozuzori_day.log";
    int parts = 0;
    for (;;) {
        const std::string shown = page(viewer, request);
        // Twice pageBytes leaves room for the markup added around each line.
        ASSERT_LT(shown.size(), 2 * LogViewer::pageBytes) << request;
        EXPECT_EQ(shown.find("End of file") != std::string::npos, parts == 0) << request;
        EXPECT_EQ(shown.find("Later part") != std::string::npos, parts > 0) << request;
        // The anchor a link opens the part at stands after its last line.
        const std::size_t newest = shown.find("<a id=\"newest\"></a>");
        ASSERT_NE(newest, std::string::npos) << request;
        EXPECT_EQ(shown.find("line ", newest), std::string::npos) << request;
        EXPECT_EQ(shown.find("Last part") != std::string::npos, parts > 0) << request;
        if (parts > 0)
            EXPECT_NE(shown.find("zozuzori_day.log#newest\">Last part</a>"), std::string::npos) << request;
        std::vector<int> numbers;
        for (std::size_t at = shown.find("line "); at != std::string::npos; at = shown.find("line ", at + 1)) {
            // Read in place: a copy of the rest of the page for every line took 28 of this test's 29 s under
            // ThreadSanitizer.
            int number = 0;
            const auto read = std::from_chars(shown.data() + at + 5, shown.data() + shown.size(), number);
            ASSERT_EQ(read.ec, std::errc{}) << request << " at " << at;
            numbers.push_back(number);
        }
        ASSERT_FALSE(numbers.empty()) << request;
        // Parts arrive newest first but each is ascending inside, so putting a whole part in front
        // keeps the list in file order.
        seen.insert(seen.begin(), numbers.begin(), numbers.end());
        ++parts;
        const std::size_t earlier = shown.find(">Earlier part</a>");
        if (earlier == std::string::npos)
            break;
        // Searching backwards from the link's text finds its own offset, not that of another link
        // earlier in the page.
        const std::size_t link = shown.rfind("?before=", earlier);
        ASSERT_NE(link, std::string::npos);
        // An earlier part opens at its end too; the browser keeps the anchor to itself.
        const std::size_t anchor = shown.find("#newest\"", link);
        // "#newest" has 7 characters, so the anchor must end exactly at the quote that closes this
        // link's address.
        ASSERT_EQ(anchor, shown.find('"', link) - 7) << "the link names the part's newest line";
        request = "zozuzori_day.log" + shown.substr(link, anchor - link);
        ASSERT_LT(parts, 100) << "the links lead back for ever";
    }
    EXPECT_GT(parts, 5);
    // Checked before the loop so that every index below exists; together they rule out lost,
    // repeated and reordered lines.
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(lineCount));
    for (int i = 0; i < lineCount; ++i)
        ASSERT_EQ(seen[static_cast<std::size_t>(i)], i);
    // A part asked for beyond the end is the last part; a malformed offset is ignored.
    EXPECT_EQ(page(viewer, "zozuzori_day.log?before=999999999"), page(viewer, "zozuzori_day.log"));
    EXPECT_EQ(page(viewer, "zozuzori_day.log?before=x"), page(viewer, "zozuzori_day.log"));
}

// Only log files directly inside the log folder are ever shown.
TEST(LogViewer, RefusesEveryNameOutsideTheLogFolder)
{
    zoztest::TemporaryFolder root;
    std::filesystem::create_directory(root / "logs");
    writeFile(root / "secret.txt", "SECRET\n");
    writeFile(root / "zozuzori_secret.log", "SECRET\n");
    // The link's name and place are both acceptable; only its target lies outside the folder.
    std::filesystem::create_symlink(root / "secret.txt", root / "logs/zozuzori_link.log");
    std::filesystem::create_directory(root / "logs/zozuzori_dir");
    writeFile(root / "logs/zozuzori_dir/zozuzori_x.log", "SECRET\n");
    const LogViewer viewer(root / "logs");
    for (const char* name : {"../secret.txt", "zozuzori/../../secret.txt", "../zozuzori_secret.log",
             "zozuzori_link.log", "zozuzori_dir/zozuzori_x.log", "zozuzori_dir", "/etc/passwd", "zozuzori\\..\\x",
             "zozuzori%2e%2e/secret.txt", "secret.txt", "zozuzori_missing.log"}) {
        const std::string shown = page(viewer, name);
        // The search is case-sensitive, so a refused name echoed as "secret.txt" does not count as
        // leaked content.
        EXPECT_EQ(shown.find("SECRET"), std::string::npos) << name;
        EXPECT_NE(shown.find("File not found"), std::string::npos) << name;
        EXPECT_EQ(shown.find("End of file"), std::string::npos) << name;
        EXPECT_EQ(shown.find(root.path()), std::string::npos) << name << ": the folder is not shown";
    }
    // The requested name is echoed escaped.
    EXPECT_NE(page(viewer, "<b>x").find("Log file <b>&lt;b&gt;x</b>"), std::string::npos);
}

TEST(SafePath, AcceptsOnlyNamesInsideTheFolder)
{
    for (const char* name : {"index.html", "a/b.css", "a..b.js", "...", "x/.../y.png"})
        EXPECT_TRUE(SafePath::isAcceptableName(name)) << name;
    // Two dots are refused only as a whole path component, hence "a..b.js" passes above and "a/.."
    // fails here. Backslash, colon and percent sign are refused wherever they lead.
    for (const char* name : {"", "/etc/passwd", "..", "../x", "a/../../x", "a/..", "a\\b", "c:x", "%2e%2e/x"})
        EXPECT_FALSE(SafePath::isAcceptableName(name)) << name;
    // The explicit length keeps the NUL inside the name; without it the view would end at "a".
    EXPECT_FALSE(SafePath::isAcceptableName(std::string_view("a\0b", 3)));
}

} // namespace
