/*
 * Checks that clearing the slot waits for a delivery already running on another thread. A receiver
 * thread is held inside the consumer callback while an owner thread calls clear, and the main
 * thread lets the callback go only after seeing that clear has not returned.
 */
#include "foundation/AncillaryDataSlot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

struct BlockingConsumer {
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    std::int32_t length = -1;

    static void call(std::uint64_t, const std::uint8_t*, std::int32_t length, void* context)
    {
        auto& self = *static_cast<BlockingConsumer*>(context);
        self.length = length;
        self.inside = true;
        while (!self.release)
            std::this_thread::yield();
        // Set as the last act of the call, so a clear that returned too early would still read
        // false here.
        self.finished = true;
    }
};

TEST(AncillaryDataSlot, ClearReturnsOnlyAfterTheDeliveryInProgress)
{
    AncillaryDataSlot slot;
    BlockingConsumer consumer;
    EXPECT_FALSE(slot.deliver(1, nullptr, 0)) << "empty until installed";
    slot.install(&BlockingConsumer::call, &consumer);
    const std::uint8_t byte = 7;
    std::thread receiver([&] { slot.deliver(1, &byte, 1); });
    // Without this wait clear could run before the delivery had begun and would have nothing to
    // wait for.
    while (!consumer.inside)
        std::this_thread::yield();

    std::atomic<bool> cleared{false};
    std::atomic<bool> finishedWhenCleared{false};
    std::thread owner([&] {
        slot.clear();
        finishedWhenCleared = consumer.finished.load();
        cleared = true;
    });
    // The consumer is still inside its call: clear must not return before it lets go.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(cleared.load());
    consumer.release = true;
    owner.join();
    receiver.join();
    EXPECT_TRUE(finishedWhenCleared.load()) << "clear returned while the consumer was still inside";
    EXPECT_EQ(consumer.length, 1);
    EXPECT_FALSE(slot.installed());
    EXPECT_FALSE(slot.deliver(2, &byte, 1));
}

} // namespace
