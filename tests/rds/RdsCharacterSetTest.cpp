#include "rds/RdsCharacterSet.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(RdsCharacterSet, TableShape)
{
    int identity = 0, zero = 0;
    for (int i = 0; i < 256; ++i) {
        identity += RdsCharacterSet::rdsCharacterTable[i] == i;
        zero += RdsCharacterSet::rdsCharacterTable[i] == 0;
    }
    EXPECT_EQ(identity, 129);
    EXPECT_EQ(zero, 47);
}

TEST(RdsCharacterSet, ConvertsWindows1252ToRdsCodes)
{
    const std::pair<int, int> cases[] = {
        {'A', 0x41},
        {'a', 0x61},
        {'0', 0x30},
        {0x24, 0xAB},
        {0xA4, 0x24},
        {0xE9, 0x82},
        {0xE4, 0x91},
        {0xDF, 0x8D},
        {0xC4, 0xD1},
        {0x8A, 0xCC},
        {0x9E, 0xDD},
        {0x8C, 0xE3},
        {0xA3, 0xAA},
        {0xA9, 0xA2},
        {0xBA, 0xB0}, // shown at 0xB0 and 0xBB: the lower code wins
        {0x7C, 0x7C},
        {0x2D, 0x2D}, // their own code wins although a second code shows them too
        {0x80, 0x80},
        {0xB0, 0xB0},
        {0xBB, 0xBB},
        {0x5E, 0x5E},
        {0x60, 0x60},
        {0x7E, 0x7E},
        {0x00, 0x00},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(toRdsCharacter(static_cast<std::uint8_t>(in)), out) << std::hex << in;

    int unchanged = 0;
    for (int c = 0; c < 256; ++c) {
        bool shown = false;
        for (int r = 0; r < 256; ++r)
            shown = shown || RdsCharacterSet::rdsCharacterTable[r] == c;
        if (!shown) {
            ++unchanged;
            EXPECT_EQ(toRdsCharacter(static_cast<std::uint8_t>(c)), c);
        }
    }
    EXPECT_EQ(unchanged, 49);
}

std::string convert(const std::string& in, bool truncated = false)
{
    std::string out(in.size(), '\0');
    const auto n = RdsCharacterSet::fileTextToWindows1252(reinterpret_cast<const std::uint8_t*>(in.data()), in.size(),
        truncated, reinterpret_cast<std::uint8_t*>(out.data()));
    out.resize(n);
    return out;
}

TEST(RdsCharacterSet, FileTextIsUtf8WhenValidElseWindows1252)
{
    EXPECT_EQ(convert("Caf\xC3\xA9 \xE2\x82\xAC"), "Caf\xE9 \x80"); // UTF-8 é and the euro sign
    EXPECT_EQ(convert("\xE2\x80\x9Cquote\xE2\x80\x9D"), "\x93quote\x94");
    EXPECT_EQ(convert("Caf\xE9 \x80"), "Caf\xE9 \x80"); // not UTF-8: taken as it is
    EXPECT_EQ(convert("\xE6\x97\xA5 x"), "? x"); // no Windows-1252 character
    EXPECT_EQ(convert("\xC0\xAF"), "\xC0\xAF"); // overlong form is not UTF-8
    EXPECT_EQ(convert("ab\xC3\xA9\xC3", true), "ab\xE9"); // cut in the middle of a character
    EXPECT_EQ(convert("ab\xC3\xA9\xC3", false), "ab\xC3\xA9\xC3");
}

} // namespace
