#include "rds/RdsGroupQueue.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(RdsGroupQueue, PendingEntriesThenRepetitions)
{
    RdsGroupQueue q;
    EXPECT_FALSE(q.takeQueuedGroup(true, 6));
    EXPECT_EQ(q.currentGroup, -1);

    for (int i = 1; i <= 3; ++i)
        ASSERT_TRUE(q.post(6, 0, i, 0, RdsGroupQueue::sendAndRepeat));
    ASSERT_TRUE(q.post(6, 0, 99, 0, 1)); // an unknown kind is consumed, never sent
    std::vector<int> sent;
    for (int i = 0; i < 9; ++i) {
        ASSERT_TRUE(q.takeQueuedGroup(true, 6));
        EXPECT_EQ(q.currentGroup, 3);
        EXPECT_EQ(q.currentVersion, 0);
        sent.push_back(q.currentC);
    }
    EXPECT_EQ(sent, (std::vector<int>{1, 2, 3, 1, 2, 3, 1, 2, 3}));

    // An entry that empties the repetition list, read at the head of the ring: nothing is sent.
    ASSERT_TRUE(q.post(6, 0, 0, 0, RdsGroupQueue::clearRepetition));
    EXPECT_FALSE(q.takeQueuedGroup(true, 6));
    EXPECT_FALSE(q.takeQueuedGroup(true, 6));
}

TEST(RdsGroupQueue, AnyTypeTakesTurnsAfterTheTypeServedLast)
{
    RdsGroupQueue q;
    ASSERT_TRUE(q.post(10, 0, 10, 0, RdsGroupQueue::sendOnce));
    ASSERT_TRUE(q.takeQueuedGroup(true, 10)); // last served: 10
    ASSERT_TRUE(q.post(4, 0, 4, 0, RdsGroupQueue::sendOnce));
    ASSERT_TRUE(q.post(20, 0, 20, 0, RdsGroupQueue::sendOnce));
    ASSERT_TRUE(q.post(21, 0, 21, 0, RdsGroupQueue::sendAndRepeat));
    std::vector<int> order;
    while (order.size() < 5 && q.takeQueuedGroup(false, 0))
        order.push_back(q.currentC);
    // Pending entries go first in turn after type 10; then the repetition of type 21.
    EXPECT_EQ(order, (std::vector<int>{20, 21, 4, 21, 21}));
    EXPECT_EQ(q.currentGroup, 10);
    EXPECT_EQ(q.currentVersion, 1);

    // A full ring refuses further entries; an out-of-range type is refused.
    for (int i = 0; i < RdsGroupQueue::capacity; ++i)
        ASSERT_TRUE(q.post(30, 0, i, 0, RdsGroupQueue::sendOnce));
    EXPECT_FALSE(q.post(30, 0, 0, 0, RdsGroupQueue::sendOnce));
    EXPECT_FALSE(q.post(32, 0, 0, 0, RdsGroupQueue::sendOnce));
    EXPECT_FALSE(q.takeQueuedGroup(true, -1));
}

} // namespace
