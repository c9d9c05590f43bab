// Item texts made from a printf format and one number, as the page builders make them.

#include "params/ItemFormat.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

TEST(ItemFormatTest, FormattingServesOneConversionInItsOwnType)
{
    const std::pair<std::string, std::string> ints[] = {
        {ItemFormat::formatInt("CRVLPo%02d", 3), "CRVLPo03"},
        {ItemFormat::formatInt("PASSon%2d", 4), "PASSon 4"},
        {ItemFormat::formatInt("EON Enable %3d", 0), "EON Enable   0"},
        {ItemFormat::formatInt("AF{%2d}|%%s", 1), "AF{ 1}|%s"},
        {ItemFormat::formatInt("%llX", 255), "FF"},
        {ItemFormat::formatInt("%s", 5), "%s"}, // no text argument: shown as it stands
        {ItemFormat::formatInt("%d and %d", 1), "1 and %d"},
        {ItemFormat::formatInt("no conversion 100%%", 1), "no conversion 100%"},
        {ItemFormat::formatInt("%d", 1LL << 40), "1099511627776"},
    };
    for (const auto& [got, expected] : ints) {
        EXPECT_EQ(got, expected);
    }
    EXPECT_EQ(ItemFormat::formatFloat("%.1f|%%s", 87.5), "87.5|%s");
    EXPECT_EQ(ItemFormat::formatFloat("AF same %.1f", 107.9), "AF same 107.9");
    EXPECT_EQ(ItemFormat::formatFloat("%d", 2.0), "2");
}
