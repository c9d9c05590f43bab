/*
 * Checks how 16 information bits, 10 check bits and an offset become a 26-bit RDS block. The
 * finished words go through the test decoder's own syndrome(), so encoder and decoder have to
 * agree.
 */
#include "rds/RdsBlockCode.h"
#include "tests/rds/RdsTestDecoder.h"

#include <gtest/gtest.h>

#include <random>

namespace {

TEST(RdsBlockCode, CheckwordRowsAreTheGeneratorRemainders)
{
    // Each row after the first is the one before shifted left, with 0x5B9 taken off by XOR when
    // bit 10 comes up: 0x372 doubles to 0x6E4, which becomes 0x35D.
    const std::uint16_t expected[16] = {
        0x1B9, 0x372, 0x35D, 0x303, 0x3BF, 0x2C7, 0x037, 0x06E, 0x0DC, 0x1B8, 0x370, 0x359, 0x30B, 0x3AF, 0x2E7, 0x077};
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(RdsBlockCode::checkRow(i), expected[i]) << i;
        // The row is the check part of the word with only bit i set: that block leaves no remainder.
        EXPECT_EQ(rdstest::syndrome(RdsBlockCode::blockWord(1u << i, 0)), 0u) << i;
    }
}

TEST(RdsBlockCode, WorkedBlockExamples)
{
    struct Case {
        std::uint32_t information;
        std::uint16_t offset;
        std::uint16_t checkword;
        std::uint32_t word;
    };
    // Zero information has checkword 0, so its low ten bits are the offset alone. 0x2000 sets only
    // bit 13 and takes row 13, 0x3AF; XOR with offset B, 0x198, gives the low bits 0x237.
    const Case cases[] = {
        {0x0000, RdsBlockCode::offsetC, 0x000, 0x168},
        {0xFFFF, RdsBlockCode::offsetA, 0x0CD, 0x3FFFC31},
        {0x4BD7, RdsBlockCode::offsetD, 0x2AA, 0x12F5F1E},
        {0x2000, RdsBlockCode::offsetB, 0x3AF, 0x800237},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RdsBlockCode::checkword(c.information), c.checkword) << std::hex << c.information;
        EXPECT_EQ(RdsBlockCode::blockWord(c.information, c.offset), c.word) << std::hex << c.information;
    }
    // Only the low 16 bits of a composed value count.
    EXPECT_EQ(RdsBlockCode::blockWord(0x12345, RdsBlockCode::offsetA),
        RdsBlockCode::blockWord(0x2345, RdsBlockCode::offsetA));
}

TEST(RdsBlockCode, EveryOffsetIsRecognisedAndSingleBitErrorsAreDetected)
{
    const std::uint16_t offsets[] = {RdsBlockCode::offsetA, RdsBlockCode::offsetB, RdsBlockCode::offsetC,
        RdsBlockCode::offsetCPrime, RdsBlockCode::offsetD};
    std::mt19937 random(7);
    for (int n = 0; n < 200; ++n) {
        const std::uint32_t m = random() & 0xFFFF;
        for (std::uint16_t offset : offsets) {
            const std::uint32_t word = RdsBlockCode::blockWord(m, offset);
            ASSERT_EQ(word >> 10, m);
            ASSERT_EQ(rdstest::syndrome(word), offset);
            // The flips cover information and check bits alike.
            for (int bit = 0; bit < 26; ++bit)
                ASSERT_NE(rdstest::syndrome(word ^ (1u << bit)), offset) << bit;
        }
    }
}

} // namespace
