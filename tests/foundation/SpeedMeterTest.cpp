#include "foundation/SpeedMeter.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// A small window shows the counting rules exactly; the two production sizes share the code.
constexpr std::uint32_t n = 8;
constexpr int warmUp = SpeedMeter<n>::warmUpIntervals;

// Adds intervals until the interval window has just filled.
void fillWindow(SpeedMeter<n>& meter, double audio, double wall)
{
    for (int i = 0; i < warmUp + static_cast<int>(n); ++i)
        meter.addInterval(audio, wall);
}

TEST(SpeedMeterTest, NoResultUntilBothWindowsHaveFilled)
{
    SpeedMeter<n> meter;
    for (int i = 0; i < warmUp + static_cast<int>(n) - 1; ++i) {
        meter.addInterval(0.01, 0.01);
        EXPECT_EQ(meter.update(), -1.0) << "interval " << i;
    }
    // Updates before the window is full leave the ratio ring alone.
    EXPECT_EQ(meter.ratioSum(), 0.0);

    meter.addInterval(0.01, 0.01); // the window is full now
    for (std::uint32_t i = 1; i < n; ++i) {
        EXPECT_EQ(meter.update(), -1.0) << "update " << i;
        EXPECT_DOUBLE_EQ(meter.ratioSum(), static_cast<double>(i));
    }
    EXPECT_EQ(meter.update(), 1.0); // the N-th ratio: equal audio and wall time is exactly 1
}

TEST(SpeedMeterTest, ResultIsAudioSecondsPerWallSecondOverTheLastRatios)
{
    // A clock 100 ppm fast: each block of 10 ms of audio takes 10 ms / 1.0001 of wall time.
    SpeedMeter<n> meter;
    fillWindow(meter, 0.01, 0.01 / 1.0001);
    double speed = -1.0;
    for (std::uint32_t i = 0; i < n; ++i)
        speed = meter.update();
    EXPECT_NEAR(speed, 1.0001, 1e-12);

    // The clock changes to 100 ppm slow: the result follows once both windows hold only the new
    // intervals, and lies between the two while they are mixed.
    for (std::uint32_t i = 0; i < n / 2; ++i) {
        meter.addInterval(0.01, 0.01 / 0.9999);
        speed = meter.update();
    }
    EXPECT_GT(speed, 0.9999);
    EXPECT_LT(speed, 1.0001);
    for (std::uint32_t i = 0; i < 2 * n; ++i) {
        meter.addInterval(0.01, 0.01 / 0.9999);
        speed = meter.update();
    }
    EXPECT_NEAR(speed, 0.9999, 1e-12);
}

TEST(SpeedMeterTest, DegenerateIntervalsGiveBoundedResults)
{
    struct Case {
        const char* what;
        double audio;
        double wall;
        double expected;
    };
    const Case cases[] = {
        // Blocks of 0 frames: the ratio is wall / 0.00001 instead of a division by zero.
        {"no audio", 0.0, 1e-5, 1.0 / n}, // window ratio n x 1e-5 / 1e-5 = n, mean n: result 1/n
        // A ratio sum below 1 (wall time nearly standing still) gives N, not a larger number.
        {"no wall time", 0.01, 0.0, static_cast<double>(n)},
        {"tiny wall time", 0.01, 1e-9, static_cast<double>(n)},
    };
    for (const Case& c : cases) {
        SpeedMeter<n> meter;
        fillWindow(meter, c.audio, c.wall);
        double speed = 0.0;
        for (std::uint32_t i = 0; i < n; ++i)
            speed = meter.update();
        EXPECT_DOUBLE_EQ(speed, c.expected) << c.what;
    }
}

TEST(SpeedMeterTest, PollUpdatesOncePerIntervalAndCachesTheResult)
{
    SpeedMeter<n> meter;
    EXPECT_EQ(meter.poll(), 0.0); // after a reset, before any interval
    meter.addInterval(0.01, 0.01);
    EXPECT_EQ(meter.poll(), -1.0);

    fillWindow(meter, 0.01, 0.01);
    // One poll per interval enters one ratio; polls without a new interval enter none. If they
    // did, the ratio ring would fill after fewer intervals than N.
    for (std::uint32_t i = 0; i + 1 < n; ++i) {
        EXPECT_EQ(meter.poll(), -1.0);
        EXPECT_EQ(meter.poll(), -1.0);
        EXPECT_EQ(meter.poll(), -1.0);
        meter.addInterval(0.01, 0.01);
    }
    EXPECT_EQ(meter.poll(), 1.0);
    EXPECT_EQ(meter.poll(), 1.0);
}

TEST(SpeedMeterTest, ResetRestartsTheWarmUpAndBothWindows)
{
    SpeedMeter<n> meter;
    fillWindow(meter, 0.01, 0.01);
    for (std::uint32_t i = 0; i < n; ++i)
        meter.update();
    ASSERT_EQ(meter.update(), 1.0);

    meter.setLastClock(12345);
    meter.reset();
    EXPECT_EQ(meter.lastClock(), 12345); // the feeder's clock survives
    EXPECT_EQ(meter.poll(), 0.0);
    // After the reset the same count of intervals and updates is needed again; values from
    // before the reset must not leak into the new result.
    fillWindow(meter, 0.01, 0.02);
    for (std::uint32_t i = 1; i < n; ++i)
        EXPECT_EQ(meter.update(), -1.0);
    EXPECT_DOUBLE_EQ(meter.update(), 0.5);
}

TEST(SpeedMeterTest, SoundcardSizeGivesItsFirstResultAfterWarmUpAndTwoWindows)
{
    // One poll per interval: the poll that follows the interval filling the window enters the
    // first ratio, so N - 1 further intervals fill the ratio ring.
    auto meter = std::make_unique<SpeedMeter<32'768>>();
    const int intervals = SpeedMeter<32'768>::warmUpIntervals + 2 * 32'768 - 1;
    int first = -1;
    for (int i = 0; i < intervals && first < 0; ++i) {
        meter->addInterval(1024.0 / 192'000.0, 1024.0 / 192'000.0 / 1.00002);
        if (meter->poll() > 0.0)
            first = i;
    }
    EXPECT_EQ(first, intervals - 1);
    EXPECT_NEAR(meter->poll(), 1.00002, 1e-9);
}

} // namespace
