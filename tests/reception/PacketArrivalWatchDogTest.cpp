/*
 * Tests how PacketArrivalWatchDog reports a silent stream, through status seconds, a stream marker
 * and a log message. The fixture supplies a hand-advanced clock and the recording sinks. Two tests
 * set a one-hour tick and call check() themselves, which makes the reported seconds exact; the
 * other two let the timer thread run and measure real time.
 */
#include "reception/PacketArrivalWatchDog.h"

#include "reception/StreamMarkerEvents.h"

#include "tests/reception/ReceptionTestSupport.h"
#include "tests/support/CapturingLogSink.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

// Stands in for the marker output: on decides what enabled() answers, and posts counts the calls.
// The counter is atomic because the watch dog's timer thread may post while a test runs.
class CountingMarkers : public StreamMarkerEvents {
public:
    bool enabled(Code) const noexcept override { return on; }
    bool post(Code code) noexcept override
    {
        ++posts;
        return true;
    }
    bool on = true;
    std::atomic<int> posts{0};
};

class WatchDogTest : public testing::Test {
protected:
    WatchDogTest() { config.setStatusSink(status); }

    // The result refers to the fixture's clock and markers, so a watch dog built from it must not
    // outlive the fixture.
    ReceptionSettings settings(std::chrono::milliseconds tick)
    {
        ReceptionSettings s;
        s.clock = [this] { return clock(); };
        s.timerTick = tick;
        s.markerEvents = &markers;
        return s;
    }

    // Order matters: capture and status are initialized from config and must be declared after it.
    zoztest::FakeClock clock;
    ZozuzoriInstanceConfig config;
    std::shared_ptr<zoztest::CapturingLogSink> capture = zoztest::attachCapture(config.logger);
    std::shared_ptr<zoztest::RecordingStatus> status = std::make_shared<zoztest::RecordingStatus>(config);
    CountingMarkers markers;
};

TEST_F(WatchDogTest, ReportsTheLossOnceAndTheSecondsAtEveryCheck)
{
    PacketArrivalWatchDog dog(config, settings(std::chrono::hours(1)));
    dog.receiving = true;
    dog.restart();
    clock.advanceSeconds(4.999);
    dog.check();
    EXPECT_TRUE(status->noPacketsCopy().empty());
    for (int i = 0; i < 3; ++i) {
        // The first step lands on exactly 5 seconds, which already counts as a loss; the next two
        // give 6 and 7.
        clock.advanceSeconds(i == 0 ? 0.001 : 1.0);
        dog.check();
    }
    EXPECT_EQ(status->noPacketsCopy(), (std::vector<std::int64_t>{5, 6, 7}));
    EXPECT_FALSE(dog.streamPresent);
    // No packet came since the start: the first one will be the stream's start, not its return.
    EXPECT_TRUE(dog.firstPacketPending);
    EXPECT_EQ(markers.posts, 1);
    config.logger.shutdown();
    EXPECT_EQ(capture->messagesContaining("No packets in timestamp range received for at least 5 seconds!").size(), 1u);
}

TEST_F(WatchDogTest, StoppedReceiverKeepsCountingButReportsNoLoss)
{
    markers.on = false;
    PacketArrivalWatchDog dog(config, settings(std::chrono::hours(1)));
    // There is no restart() here, so the 8 seconds count from construction.
    clock.advanceSeconds(8);
    dog.check();
    EXPECT_EQ(status->noPacketsCopy(), (std::vector<std::int64_t>{8}));
    EXPECT_TRUE(dog.streamPresent);
    // Started later than five seconds after construction: the loss comes at the first check.
    dog.receiving = true;
    clock.advanceSeconds(1);
    dog.check();
    EXPECT_FALSE(dog.streamPresent);
    EXPECT_EQ(markers.posts, 0); // switched off: logged all the same
    config.logger.shutdown();
    EXPECT_EQ(capture->messagesContaining("No packets in timestamp range received").size(), 1u);
}

TEST_F(WatchDogTest, TimerThreadChecksEveryTickAndEndsPromptly)
{
    // Declared before the watch dog, so it outlives the timer thread's callback that increments
    // it.
    std::atomic<int> ticks{0};
    const auto started = std::chrono::steady_clock::now();
    {
        PacketArrivalWatchDog dog(config, settings(std::chrono::milliseconds(2)), [&](std::int64_t) { ++ticks; });
        dog.receiving = true;
        clock.advanceSeconds(6);
        // Polls for at least 300 ms before giving up, and stops as soon as a report and three
        // ticks have come.
        for (int i = 0; i < 150 && (status->noPacketsCopy().empty() || ticks < 3); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_FALSE(status->noPacketsCopy().empty());
        EXPECT_GE(ticks, 3);
    }
    // A one-second tick would otherwise hold the destructor up to a second.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
}

TEST_F(WatchDogTest, DestructionDuringALongTickIsImmediate)
{
    const auto started = std::chrono::steady_clock::now();
    {
        PacketArrivalWatchDog dog(config, settings(std::chrono::milliseconds(1000)));
        // Gives the timer thread time to start its wait. Sitting out the rest of the tick would
        // take about 990 ms, far above the limit below.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
}

} // namespace
