/*
 * Checks the double and float window tables, where row t rises over its first t entries, stays at
 * 1 and falls over its last t. The first test covers the general shape; the other two pin chosen
 * entries, either exactly or within the rounding of six-digit figures.
 */
#include "codec/TaperWindows.h"

#include <gtest/gtest.h>

namespace {

TEST(TaperWindowsTest, RowsHaveTheStatedShape)
{
    const auto& rows = TaperWindows::doubleRows();
    for (double v : rows[0])
        EXPECT_EQ(v, 1.0);
    const double end = 0.54 - 0.46; // one ulp above the double nearest 0.08
    for (int t = 1; t < 17; ++t) {
        EXPECT_EQ(rows[t][0], end) << t;
        EXPECT_EQ(rows[t][31], end) << t;
        for (int e = t; e < 32 - t; ++e)
            EXPECT_EQ(rows[t][e], 1.0);
        for (int e = 0; e < t; ++e)
            EXPECT_NEAR(rows[t][e], rows[t][31 - e], 1e-15);
    }
    // The rise follows 0.54 - 0.46 cos(2πe / (2t - 1)): for t = 2, e = 1 the cosine is -0.5, so
    // 0.54 + 0.23 = 0.77.
    EXPECT_NEAR(rows[2][1], 0.77, 1e-15);
}

TEST(TaperWindowsTest, ListedExceptionsAndTellingValues)
{
    const auto& rows = TaperWindows::doubleRows();
    // Entries 1 and 30 of row 5 mirror each other yet differ in the last digit, so the double rows
    // cannot be filled by copying one side.
    struct Case {
        int table, entry;
        double value;
    } cases[] = {{3, 29, 0.9121478174124759}, {5, 1, 0.1876195561652701}, {5, 30, 0.1876195561652702},
        {9, 28, 0.33496035634279264}, {12, 23, 0.805272948172839}, {13, 9, 0.8332150352843972},
        {15, 27, 0.24220230900035922}, {16, 5, 0.29667655524959724}, {16, 27, 0.22307521722518425}};
    for (const Case& c : cases)
        EXPECT_EQ(rows[c.table][c.entry], c.value) << c.table << "/" << c.entry;
    const double risingT16[16] = {0.08, 0.089416, 0.117279, 0.162449, 0.223075, 0.296677, 0.380240, 0.470343, 0.563299,
        0.655300, 0.742581, 0.821569, 0.889029, 0.942199, 0.978904, 0.997640};
    for (int e = 0; e < 16; ++e)
        EXPECT_NEAR(rows[16][e], risingT16[e], 5e-7);
}

TEST(TaperWindowsTest, FloatRowEightMatchesItsSixDigitFigures)
{
    const auto& rows = TaperWindows::floatRows();
    const float rise[8] = {0.08f, 0.119769f, 0.232200f, 0.397852f, 0.588083f, 0.770000f, 0.912148f, 0.989948f};
    for (int j = 0; j < 8; ++j) {
        EXPECT_NEAR(rows[8][j], rise[j], 5e-7f);
        // Here the mirror must be exact, unlike in the double rows.
        EXPECT_EQ(rows[8][31 - j], rows[8][j]);
    }
    EXPECT_NEAR(rows[4][1], 0.253195f, 5e-7f);
    EXPECT_NEAR(rows[4][2], 0.64236f, 5e-6f);
    EXPECT_NEAR(rows[4][3], 0.954446f, 5e-7f);
}

} // namespace
