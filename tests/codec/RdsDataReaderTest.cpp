/*
 * Checks how a packed RDS section is split into flags, bit count, phase and data bits, and which
 * length is reported on success and on failure.
 */
#include "codec/RdsDataReader.h"

#include <gtest/gtest.h>

namespace {

TEST(RdsDataReaderTest, HeadPhaseAndBitOrder)
{
    RdsDataReader reader;
    // 0xC5 is 11 000101 in binary, two flags and a count of 5; 0x8000 / 65536 gives phase 0.5, and
    // the data bits are read from the top down.
    const std::uint8_t section[] = {0xC5, 0x80, 0x00, 0b10110000};
    CarriedRdsBits bits;
    std::uint32_t used = 0;
    ASSERT_TRUE(reader.decode(section, 4, used, bits));
    EXPECT_EQ(used, 4u);
    EXPECT_EQ(bits.flag7, 1);
    EXPECT_EQ(bits.flag6, 1);
    EXPECT_EQ(bits.bitCount, 5u);
    EXPECT_EQ(bits.phase, 0.5f);
    const bool expected[5] = {true, false, true, true, false};
    for (std::uint32_t i = 0; i < 5; ++i)
        EXPECT_EQ(bits.bit(i), expected[i]) << i;

    const std::uint8_t max[] = {0x00, 0xFF, 0xFF};
    ASSERT_TRUE(reader.decode(max, 3, used, bits));
    EXPECT_EQ(bits.phase, 65535.0f / 65536.0f);
    EXPECT_EQ(bits.bitCount, 0u);
}

TEST(RdsDataReaderTest, ShortSectionsFail)
{
    RdsDataReader reader;
    // 63 bits need 8 bytes after the 3-byte head, so 11 bytes suffice and 10 do not.
    std::uint8_t section[11] = {0x3F, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    CarriedRdsBits bits;
    std::uint32_t used = 0;
    EXPECT_TRUE(reader.decode(section, 11, used, bits));
    EXPECT_EQ(used, 11u);
    EXPECT_EQ(bits.bitCount, 63u);
    CarriedRdsBits untouched;
    EXPECT_FALSE(reader.decode(section, 10, used, untouched));
    EXPECT_EQ(used, 10u);
    EXPECT_EQ(untouched.bitCount, 0u);
    // Without a whole head, used keeps its old value, here the marker 77.
    for (std::uint32_t available = 0; available < 3; ++available) {
        used = 77;
        EXPECT_FALSE(reader.decode(section, available, used, untouched));
        EXPECT_EQ(used, 77u);
    }
}

} // namespace
