/*
 * Checks that the filter scales an array in place by its window: an input of ones turns into the
 * taps themselves, and the comparisons are exact, so a tap that is off by one bit fails.
 */
#include "codec/HammingWindowFilter.h"

#include <gtest/gtest.h>

#include <array>

namespace {

// The published window values (shortest decimal forms); every bit must agree.
constexpr std::array<double, 16> published16 = {0.08695652173913043, 0.12642491252525995, 0.2380056122074956,
    0.40240529503511346, 0.5911977976236654, 0.7717391576455986, 0.9128121370854585, 0.9900239161823106,
    0.9900238889714945, 0.9128120826638263, 0.7717390896185584, 0.5911977193925692, 0.40240522700807324,
    0.23800553057504736, 0.12642485810362775, 0.08695652173913043};
constexpr std::array<double, 6> published6 = {0.08695652173913043, 0.40240529503511346, 0.9128121370854585,
    0.9128120826638263, 0.40240522700807324, 0.08695652173913043};

TEST(HammingWindowFilter, OnesGiveThePublishedWindowsBitForBit)
{
    HammingWindowFilter<16> w16;
    double x16[16];
    for (double& v : x16)
        v = 1.0;
    w16.apply(x16);
    for (int n = 0; n < 16; ++n)
        EXPECT_EQ(x16[n], published16[n]) << n;

    HammingWindowFilter<6> w6;
    double x6[6] = {1, 1, 1, 1, 1, 1};
    w6.apply(x6);
    for (int n = 0; n < 6; ++n) {
        EXPECT_EQ(x6[n], published6[n]) << n;
        EXPECT_EQ(x6[n], published16[3 * n]) << n; // every third tap of the long window
    }
    // Single-precision cosines leave the window slightly asymmetric; it is used as it is.
    EXPECT_NE(x16[7], x16[8]);
    EXPECT_EQ(x16[0], 2.0 / 23.0);
}

TEST(HammingWindowFilter, FloatFormRoundsEachProductOnce)
{
    HammingWindowFilter<6> w6;
    float ones[6] = {1, 1, 1, 1, 1, 1};
    w6.apply(ones);
    // Widening a float to double is exact, so this decimal pins one float: the one nearest to
    // 2/23. It already differs from the double tap 0.08695652173913043 in the eighth significant
    // digit.
    EXPECT_EQ(static_cast<double>(ones[0]), 0.08695652335882187);
    EXPECT_EQ(static_cast<double>(ones[5]), 0.08695652335882187);
    float threes[6] = {3, 3, 3, 3, 3, 3};
    w6.apply(threes);
    // The expected value multiplies in double and narrows once. Narrowing the tap first and
    // multiplying in float would round twice and could change the last bit.
    for (int n = 0; n < 6; ++n)
        EXPECT_EQ(threes[n], static_cast<float>(3.0 * published6[n])) << n;

    double zeros[16] = {};
    HammingWindowFilter<16>().apply(zeros);
    for (double v : zeros)
        EXPECT_EQ(v, 0.0);
}

} // namespace
