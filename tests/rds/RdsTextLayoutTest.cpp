#include "rds/RdsTextLayout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct Step {
    std::string text;
    int scroll;
    bool operator==(const Step&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Step& s)
{
    return os << "'" << s.text << "'/" << s.scroll;
}

std::vector<Step> layOut(const std::string& text, int width, bool blanks, int scroll, int mode, bool isPs)
{
    RdsStepTable table(width, blanks);
    RdsTextLayout layout;
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back(0);
    layout.layout(table, buffer.data(), static_cast<int>(text.size()), scroll, mode, isPs);
    std::vector<Step> steps;
    for (int i = 0; i < table.count(); ++i)
        steps.push_back({std::string(table.stepText(i), width), table.scrollPositions[i]});
    return steps;
}

TEST(RdsTextLayout, ProgrammeServiceNameWords)
{
    using V = std::vector<Step>;
    EXPECT_EQ(layOut("HELLO", 8, true, 0, 0, true), (V{{" HELLO  ", 0}}));
    EXPECT_EQ(layOut("RADIO 1", 8, true, 0, 0, true), (V{{"RADIO 1 ", 0}}));
    EXPECT_EQ(layOut("GOOD MORNING", 8, true, 0, 0, true), (V{{"  GOOD  ", 0}, {"MORNING ", 0}}));
    EXPECT_EQ(layOut("ABCDEFGHIJK", 8, true, 0, 0, true), (V{{"ABCDEFGH", 0}, {"IJK     ", 0}}));
    EXPECT_EQ(layOut("NEWS ", 8, true, 0, 0, true), (V{{" NEWS   ", 0}}));
    EXPECT_EQ(layOut("", 8, true, 0, 0, true), V{});
}

TEST(RdsTextLayout, ScrollWindowsAndWordModes)
{
    using V = std::vector<Step>;
    EXPECT_EQ(layOut("ABCDEFGHIJ", 8, true, 1, 0, true), (V{{"ABCDEFGH", 1}, {"BCDEFGHI", 2}, {"CDEFGHIJ", 3}}));
    EXPECT_EQ(layOut("ABCDEFGHIJ", 8, true, -1, 0, true), (V{{"CDEFGHIJ", 1}, {"BCDEFGHI", 2}, {"ABCDEFGH", 3}}));
    EXPECT_EQ(layOut("ABCDEFGH", 8, true, 1, 0, true), (V{{"ABCDEFGH", 0}}));
    EXPECT_EQ(layOut("ABCDEFGH", 8, true, 2, 0, true), (V{{"ABCDEFGH", 1}}));
    EXPECT_EQ(layOut("A  B", 8, true, 0, 2, true), (V{{"A       ", 0}, {"        ", 0}, {"B       ", 0}}));
    // Word wrap packs what fits into 8 characters and keeps a long word whole (cut to the width).
    EXPECT_EQ(layOut("AB CD EFGHIJKLM N", 8, true, 0, 1, true), (V{{"AB CD   ", 0}, {"EFGHIJKL", 0}, {"N       ", 0}}));
}

TEST(RdsTextLayout, RadioTextPadding)
{
    const auto odd = layOut(std::string(21, 'x'), 64, false, 0, 0, false);
    ASSERT_EQ(odd.size(), 1u);
    EXPECT_EQ(odd[0].text, std::string(21, 'x') + " " + std::string(42, '\r'));
    const auto even = layOut(std::string(20, 'x'), 64, false, 0, 0, false);
    EXPECT_EQ(even[0].text, std::string(20, 'x') + std::string(44, '\r'));
}

// The minimum time and count of every step after the list was applied, "-" for none.
std::string timings(const char* list, int first, int last, int count = 21)
{
    RdsStepTable table(8, true);
    for (int i = 0; i < count; ++i)
        table.appendStep("x", 1, 0);
    for (int i = 0; i < count; ++i) {
        table.minSeconds[i] = 9.0f; // the caller's default
        table.minTransmissions[i] = 9;
    }
    RdsTextLayout::applyTimingList(table, list, first, last);
    std::string out;
    for (int i = first; i <= last && i < count; ++i) {
        char cell[32];
        const float s = table.minSeconds[i];
        const int t = table.minTransmissions[i];
        if (s < 0)
            std::snprintf(cell, sizeof cell, "-/");
        else
            std::snprintf(cell, sizeof cell, "%g/", s);
        out += cell;
        out += t < 0 ? "-" : std::to_string(t);
        out += ' ';
    }
    return out;
}

std::string repeat(const std::string& cell, int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += cell;
    return s;
}

TEST(RdsTextLayout, TimingListOnRunsAndSingleSteps)
{
    struct Case {
        const char* list;
        std::string run; // steps 10..20
        std::string single; // step 5
    };
    const Case cases[] = {
        {"1=1.5s,2..-2=2t,-1=1.5s", "1.5/- " + repeat("-/2 ", 9) + "1.5/- ", "9/9 "},
        {"0=1.5s,1=1s,2..-2=2t,-1=1s", "1/- " + repeat("-/2 ", 9) + "1/- ", "1.5/- "},
        {"1.5s,1=1s,2..-2=2t,-1=1s", "1/- " + repeat("-/2 ", 9) + "1/- ", "1.5/- "},
        {"3t", repeat("-/3 ", 11), "-/3 "},
        {"1.5s", repeat("1.5/- ", 11), "1.5/- "},
        {"", repeat("9/9 ", 11), "9/9 "},
        {" , ,, ", repeat("9/9 ", 11), "9/9 "},
        {" 1 = 1 . 5 S , -1=2T", "1.5/- " + repeat("9/9 ", 9) + "-/2 ", "9/9 "},
        {"..=4t", repeat("-/4 ", 11), "9/9 "}, // both bounds left out: the whole run
        {"0..3=1s", repeat("9/9 ", 11), "9/9 "}, // one bound 0: dropped
        {"0..0=1s", repeat("9/9 ", 11), "1/- "}, // both bounds 0: a single step
        {"2..100=1t", "9/9 " + repeat("-/1 ", 10), "9/9 "}, // cut at the end of the run
        {"12=1t", repeat("9/9 ", 11), "9/9 "}, // beyond the run
        {"7", repeat("-/- ", 11), "-/- "}, // no unit: no minimum
        {"1.5s,2..-2=2t", "1.5/- " + repeat("-/2 ", 9) + "1.5/- ", "1.5/- "},
        {"2.5.5s", repeat("2.5/- ", 11), "2.5/- "}, // reading stops at a second point
        {"1.9t", repeat("-/1 ", 11), "-/1 "}, // a fraction before 't' is cut
        {"s", repeat("0/- ", 11), "0/- "}, // a unit without digits stores 0
        {"=2t", repeat("9/9 ", 11), "-/2 "}, // '=' with no bound: a single step
        {"word=2t", repeat("9/9 ", 11), "-/2 "}, // a bound that is no number reads 0
        {"99999999999999=1s", repeat("9/9 ", 11), "9/9 "},
        {"-99999999999999..99999999999999=1s", repeat("1/- ", 11), "9/9 "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(timings(c.list, 10, 20), c.run) << c.list;
        EXPECT_EQ(timings(c.list, 5, 5), c.single) << c.list;
    }
    // A unit in the 33rd place of a value is not read.
    const std::string longValue = "=" + std::string(32, '1') + "s";
    EXPECT_EQ(timings(longValue.c_str(), 5, 5), "-/- ");
    // "2..-2" on a run of two steps starts after its end.
    EXPECT_EQ(timings("2..-2=2t", 3, 4), "9/9 9/9 ");
    // Steps outside the table are never written; a range reaching beyond it is dropped.
    EXPECT_EQ(timings("1..2=1t", 19, 25, 21), "-/1 -/1 ");
    EXPECT_EQ(timings("-1=1t", 19, 25, 21), "9/9 9/9 ");
    EXPECT_EQ(timings("1t", 19, 25, 21), "9/9 9/9 ");
}

} // namespace
