#include "codec/Timestamp.h"

#include <gtest/gtest.h>

namespace {

constexpr std::uint64_t top = 4'294'967'296ull; // 2^32

TEST(Timestamp, OrdersAcrossTheWrapOnlyWithinTheWindow)
{
    struct Case {
        std::uint64_t a, b;
        bool later;
    };
    const Case cases[] = {
        {100, 4'294'967'196, true}, // 100 has wrapped
        {4'294'967'196, 100, false},
        {1'000'000, 4'291'967'296, false}, // 4,000,000 apart: plain order
        {1'000'000, top - 1'880'000, true}, // exactly the window apart
        {1'000'001, top - 1'880'000, false}, // one more: plain order
        {5, 5, false},
        {6, 5, true},
        {top - 1, top - 2, true},
        {2'000'000, 4'292'967'296, false},
        {0, 4'292'087'296, true},
        {2'879'999, top - 1, true},
        {2'880'000, top - 1, false}, // 2,880,001 apart: plain order
        {5'000'000, 4'000'000, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Timestamp::isLater(c.a, c.b), c.later) << c.a << " after " << c.b;
}

TEST(Timestamp, AdvanceAndDistanceWrapAt32Bits)
{
    EXPECT_EQ(Timestamp::advance(4'294'966'784, 1024), 512u);
    EXPECT_EQ(Timestamp::distance(512, 4'294'966'784), 1024u);
    EXPECT_EQ(Timestamp::advance(top + 5, 3), 8u); // the upper half never survives
}

TEST(Timestamp, WindowPlacementAroundTheWrap)
{
    constexpr std::uint64_t d = 2'880'000;
    using W = Timestamp::Window;
    struct Case {
        std::uint64_t centre, t;
        W where;
    };
    const Case cases[] = {
        {10'000'000, 10'000'000, W::atOrAfter},
        {10'000'000, 12'880'000, W::atOrAfter},
        {10'000'000, 12'880'001, W::outside},
        {10'000'000, 9'999'999, W::before},
        {10'000'000, 7'120'000, W::before},
        {10'000'000, 7'119'999, W::outside},
        {1'000'000, 0, W::before},
        {1'000'000, 4'293'087'296, W::before},
        {1'000'000, 4'293'087'295, W::outside},
        {1'000'000, 3'880'000, W::atOrAfter},
        {4'294'967'000, 100, W::atOrAfter},
        {4'294'967'000, 2'879'704, W::atOrAfter},
        {4'294'967'000, 2'879'705, W::outside},
        {4'294'967'000, 4'292'087'000, W::before},
        {4'294'967'000, 4'292'086'999, W::outside},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Timestamp::place(c.t, c.centre, d), c.where) << c.t << " around " << c.centre;
}

TEST(Timestamp, BlockEndingAfterTheWrapIsNotStale)
{
    // A block computed as start + k·duration - 1 in 64 bits may end beyond 2^32; compared
    // unmasked it would look older than any write position just past the wrap.
    EXPECT_FALSE(Timestamp::endsBefore(top + 5'000, 100));
    EXPECT_TRUE(Timestamp::endsBefore(top + 5'000, 5'001));
    EXPECT_TRUE(Timestamp::endsBefore(top - 10, 100)); // ended just before the wrap
    EXPECT_FALSE(Timestamp::endsBefore(200, top - 10)); // not begun yet, seen from before the wrap
}

} // namespace
