#include "foundation/TryLockCombiner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace {

struct Item {
    std::int32_t producer;
    std::int32_t sequence;
};

// Items handed in while the state is held are applied by the holder, in order, before it lets
// go; beyond the store's capacity they are dropped and counted, and the caller told so.
TEST(TryLockCombinerTest, HolderAppliesWhatOthersLeftInOrderAndCountsOverflow)
{
    TryLockCombiner<Item, 8> combiner;
    std::vector<Item> applied;
    std::vector<bool> accepted;
    std::function<void(const Item&)> apply = [&](const Item& item) {
        applied.push_back(item);
        if (item.producer == 0) {
            // Handed in while this thread holds the state, as another thread would.
            for (int i = 0; i < 10; ++i)
                accepted.push_back(combiner.submit(Item{1, i}, apply));
            EXPECT_EQ(applied.size(), 1u) << "nothing may run while the state is held";
        }
    };

    EXPECT_TRUE(combiner.submit(Item{0, 0}, apply));
    EXPECT_EQ(accepted, (std::vector<bool>{true, true, true, true, true, true, true, true, false, false}));
    EXPECT_EQ(combiner.dropped(), 2u);
    ASSERT_EQ(applied.size(), 9u);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(applied[static_cast<std::size_t>(i) + 1].producer, 1);
        EXPECT_EQ(applied[static_cast<std::size_t>(i) + 1].sequence, i);
    }

    // The store is usable again after it was drained, over several laps.
    for (int i = 0; i < 30; ++i)
        EXPECT_TRUE(combiner.submit(Item{2, i}, apply));
    EXPECT_EQ(applied.size(), 39u);
}

// Producers that never wait, at full speed: every item is either applied exactly once or
// reported as dropped to its producer; items are never applied two at a time, each producer's
// accepted items arrive in its order, and none is left behind once every producer has returned.
TEST(TryLockCombinerTest, ConcurrentItemsAreAppliedOnceEachInProducerOrder)
{
    constexpr int producers = 4;
    constexpr int perProducer = 20'000;
    TryLockCombiner<Item, 16> combiner;
    std::vector<std::vector<std::int32_t>> applied(producers); // touched only by the holder
    std::vector<std::vector<std::int32_t>> accepted(producers); // each by its own producer
    std::atomic<bool> inside{false};
    std::atomic<bool> overlapped{false};

    auto apply = [&](const Item& item) noexcept {
        if (inside.exchange(true))
            overlapped = true;
        applied[static_cast<std::size_t>(item.producer)].push_back(item.sequence);
        inside = false;
    };

    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < perProducer; ++i)
                if (combiner.submit(Item{p, i}, apply))
                    accepted[static_cast<std::size_t>(p)].push_back(i);
        });
    }
    for (std::thread& t : threads)
        t.join();

    EXPECT_FALSE(overlapped);
    std::uint64_t refused = 0;
    for (int p = 0; p < producers; ++p) {
        EXPECT_EQ(applied[static_cast<std::size_t>(p)], accepted[static_cast<std::size_t>(p)]) << "producer " << p;
        refused += perProducer - accepted[static_cast<std::size_t>(p)].size();
    }
    EXPECT_EQ(combiner.dropped(), refused);
}

} // namespace
