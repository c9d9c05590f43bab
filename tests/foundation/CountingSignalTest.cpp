#include "foundation/CountingSignal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Polls `condition` for up to `limit`; true once it holds.
template <typename Condition> bool eventually(Condition condition, std::chrono::milliseconds limit = 1000ms)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A thread that sleeps in wait() on a signal and records that it returned. The test makes sure
// it is asleep before acting, and never hangs on a waiter that stays blocked: the destructor
// rescues it with add(1) before joining.
class Waiter {
public:
    explicit Waiter(CountingSignal& signal)
        : signal_(signal)
        , thread_([this] {
            signal_.wait();
            returned_ = true;
        })
    {
    }
    ~Waiter()
    {
        if (!eventually([this] { return returned_.load(); }, 0ms))
            signal_.add(1);
        thread_.join();
    }
    bool returned() const { return returned_; }
    bool returnsSoon() const
    {
        return eventually([this] { return returned_.load(); });
    }

private:
    CountingSignal& signal_;
    std::atomic<bool> returned_{false};
    std::thread thread_;
};

TEST(CountingSignalTest, PostedCountsAreTakenOneByOneThenWaitBlocks)
{
    CountingSignal signal;
    signal.add(3);
    signal.wait();
    signal.wait();
    signal.wait();
    EXPECT_EQ(signal.pendingCount(), 0);

    Waiter fourth(signal);
    ASSERT_TRUE(eventually([&] { return signal.isWaiting(); }));
    EXPECT_FALSE(fourth.returned());

    signal.add(1);
    EXPECT_TRUE(fourth.returnsSoon());
    EXPECT_EQ(signal.pendingCount(), 0);
    EXPECT_FALSE(signal.isWaiting());
}

TEST(CountingSignalTest, StopReleasesASleepingWaiterAndDropsTheCount)
{
    CountingSignal signal;
    Waiter waiter(signal);
    ASSERT_TRUE(eventually([&] { return signal.isWaiting(); }));

    signal.stop();
    EXPECT_TRUE(waiter.returnsSoon());
    EXPECT_EQ(signal.pendingCount(), 0);
    EXPECT_FALSE(signal.isWaiting());
    EXPECT_TRUE(signal.isStopped());
}

TEST(CountingSignalTest, AfterStopWaitsReturnAtOnceAndTakeNothing)
{
    CountingSignal signal;
    signal.add(2);
    signal.stop();
    EXPECT_EQ(signal.pendingCount(), 0);

    signal.add(1);
    signal.wait(); // would block for ever if the stop were not honoured
    EXPECT_EQ(signal.pendingCount(), 1);
    EXPECT_TRUE(signal.waitFor(5.0));
    EXPECT_EQ(signal.pendingCount(), 1);

    signal.stop();
    EXPECT_TRUE(signal.waitFor(5.0)); // stopped with no count: true, without waiting
    signal.wait();
}

TEST(CountingSignalTest, WaitForTakesAPendingCountAtOnce)
{
    CountingSignal signal;
    signal.add(2);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(signal.waitFor(2.0));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(signal.pendingCount(), 1);
}

TEST(CountingSignalTest, WaitForWithoutTimeGivesUpAtOnce)
{
    for (double seconds : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE(seconds);
        CountingSignal signal;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(signal.waitFor(seconds));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
        EXPECT_FALSE(signal.isWaiting());
        EXPECT_EQ(signal.pendingCount(), 0);
    }
}

TEST(CountingSignalTest, WaitForTimesOutAfterTheFullTime)
{
    CountingSignal signal;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(signal.waitFor(0.15));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    EXPECT_FALSE(signal.isWaiting());
    EXPECT_EQ(signal.pendingCount(), 0);
}

TEST(CountingSignalTest, WaitForIsWokenByAddAndByStop)
{
    CountingSignal signal;
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = signal.waitFor(30.0) ? 1 : 0; });
    ASSERT_TRUE(eventually([&] { return signal.isWaiting(); }));
    signal.add(1);
    waiter.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(signal.pendingCount(), 0);

    result = -1;
    std::thread stopped([&] { result = signal.waitFor(30.0) ? 1 : 0; });
    ASSERT_TRUE(eventually([&] { return signal.isWaiting(); }));
    signal.stop();
    stopped.join();
    EXPECT_EQ(result, 1);
}

TEST(CountingSignalTest, WaitersCompeteForTheCounts)
{
    CountingSignal signal;
    {
        Waiter a(signal), b(signal), c(signal);
        ASSERT_TRUE(eventually([&] { return signal.isWaiting(); }));
        std::this_thread::sleep_for(20ms); // let all three reach their sleep

        signal.add(2);
        EXPECT_TRUE(eventually([&] { return int(a.returned()) + int(b.returned()) + int(c.returned()) == 2; }));
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(int(a.returned()) + int(b.returned()) + int(c.returned()), 2) << "a third waiter took no count";
        EXPECT_EQ(signal.pendingCount(), 0);

        signal.stop();
        EXPECT_TRUE(a.returnsSoon() && b.returnsSoon() && c.returnsSoon());
    }
}

// `waiting` is one flag for all waiters, and a timed waiter that gives up clears it while another
// thread still sleeps; stop() must release that sleeper all the same.
TEST(CountingSignalTest, StopReleasesASleeperAfterATimedWaiterGaveUp)
{
    CountingSignal signal;
    Waiter sleeper(signal);
    ASSERT_TRUE(eventually([&] { return signal.isWaiting(); }));

    std::thread timed([&] { EXPECT_FALSE(signal.waitFor(0.02)); });
    timed.join();
    ASSERT_FALSE(signal.isWaiting()); // the flag is down although `sleeper` still sleeps
    ASSERT_FALSE(sleeper.returned());

    signal.stop();
    EXPECT_TRUE(sleeper.returnsSoon());
}

TEST(CountingSignalTest, ResetMakesAStoppedSignalUsableAgain)
{
    CountingSignal signal;
    signal.add(1);
    signal.stop();
    signal.add(5);
    signal.reset();
    EXPECT_FALSE(signal.isStopped());
    EXPECT_EQ(signal.pendingCount(), 0);
    EXPECT_FALSE(signal.waitFor(0.0)); // waits again instead of returning at once

    signal.add(1024); // a receiver's free slots after a restart
    signal.wait();
    EXPECT_EQ(signal.pendingCount(), 1023);
}

TEST(CountingSignalTest, CounterSaturatesInsteadOfOverflowing)
{
    CountingSignal signal;
    signal.add(std::numeric_limits<std::int32_t>::max());
    signal.add(1);
    EXPECT_EQ(signal.pendingCount(), std::numeric_limits<std::int32_t>::max());
    signal.wait();
    EXPECT_EQ(signal.pendingCount(), std::numeric_limits<std::int32_t>::max() - 1);
}

} // namespace
