#include "rds/RdsGroupSequence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<int> codes(const char* text)
{
    RdsGroupSequence s;
    s.parseSequence(text);
    return {s.sequence, s.sequence + s.sequenceLength};
}

TEST(RdsGroupSequence, ParsesCodesAndRejectsWholeTextOnError)
{
    using V = std::vector<int>;
    EXPECT_EQ(codes("0A 2A 0A 8A"), (V{0, 4, 0, 16}));
    EXPECT_EQ(codes("0A, 2A:14B"), (V{0, 4, 29}));
    EXPECT_EQ(codes(" ,0a::15b, "), (V{0, 31}));
    for (const char* bad : {"2", "16A", "A0", "0A/2A", "0A 2C", "8A9", "99999999999999999999A"})
        EXPECT_EQ(codes(bad), V{}) << bad;
    EXPECT_EQ(codes(""), V{});
    EXPECT_EQ(codes("1A2"), V{24}); // digits after the letter still build the type: 12A

    std::string longest;
    for (int i = 0; i < RdsGroupSequence::maxCodes; ++i)
        longest += "0A ";
    EXPECT_EQ(codes(longest.c_str()).size(), 1023u);
    EXPECT_EQ(codes((longest + "2A").c_str()), V{});
}

TEST(RdsGroupSequence, ExtendedListsByHeadCode)
{
    RdsGroupSequence s;
    ASSERT_TRUE(s.parseExtended("8A: 3A 1A / 9A: 1A"));
    ASSERT_EQ(s.fallThroughLength[16], 2);
    EXPECT_EQ(s.fallThrough[16][0], 6);
    EXPECT_EQ(s.fallThrough[16][1], 2);
    ASSERT_EQ(s.fallThroughLength[18], 1);
    EXPECT_EQ(s.fallThrough[18][0], 2);

    // A later list for the same code replaces the earlier one; a lone head changes nothing.
    ASSERT_TRUE(s.parseExtended("8A 3A / 8A 1A // 4A"));
    EXPECT_EQ(s.fallThroughLength[16], 1);
    EXPECT_EQ(s.fallThrough[16][0], 2);
    EXPECT_EQ(s.fallThroughLength[18], 0);
    EXPECT_EQ(s.fallThroughLength[8], 0);

    // 32 items, marks included, are too many: every list ends up empty.
    std::string tooMany;
    for (int i = 0; i < 16; ++i)
        tooMany += "8A / ";
    EXPECT_FALSE(s.parseExtended(tooMany.c_str()));
    s.parseExtended("8A 1A");
    EXPECT_FALSE(s.parseExtended("8A 1X"));
    EXPECT_EQ(s.fallThroughLength[16], 0);
}

} // namespace
