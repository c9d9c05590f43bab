#include "gps/LoopbackDelayMeter.h"

#include "gps/GpsStatusRecord.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

constexpr std::uint32_t meterRate = 192'000;
constexpr std::uint32_t period = LoopbackDelayMeter::referenceLength;

// The reference as the sound card's input sees it after a delay of d frames (any real d): the
// eight sines are periodic, so they are computed at the delayed time directly; the burst sits in
// the first 128 samples of each period.
double delayedReference(double t)
{
    double v = 0.0;
    for (int j = 0; j < 8; ++j)
        v += std::sin(2.0 * M_PI * std::ldexp(1.0, j) * t / 4096.0) / 32.0;
    const double inPeriod = t - std::floor(t / period) * period;
    if (inPeriod < 128.0)
        v += std::sin(M_PI * inPeriod / 4.0) / 16.0;
    return v;
}

// One period of the input of a loop of d frames; the input repeats it.
std::vector<float> loopInput(double d)
{
    std::vector<float> input(period);
    for (std::uint32_t m = 0; m < period; ++m)
        input[m] = static_cast<float>(delayedReference(static_cast<double>(m) - d));
    return input;
}

// Plays the loop's input into the meter in blocks of `block` frames, two channels with the
// loop-back on the second, until `frames` have passed; calls `each` after every block.
template <typename Each>
void play(LoopbackDelayMeter& meter, GpsStatusRecord& status, const std::vector<float>& loop, std::int64_t& frame,
    std::int64_t frames, std::uint32_t block, Each each)
{
    std::vector<float> input(2 * block);
    for (std::int64_t done = 0; done < frames; done += block) {
        for (std::uint32_t i = 0; i < block; ++i) {
            input[2 * i] = 0.0f;
            input[2 * i + 1] = loop[static_cast<std::size_t>((frame + i) % period)];
        }
        meter.process(input.data(), block, 2, 1, status);
        frame += block;
        each();
    }
}

} // namespace

TEST(LoopbackDelayMeterTest, ReferenceHoldsEightSinesAndABurstAtTheStartOfItsPeriod)
{
    std::vector<float> table(period);
    LoopbackDelayMeter::makeReference(table.data());
    EXPECT_EQ(table[0], 0.0f);
    float peak = 0.0f;
    for (float v : table)
        peak = std::max(peak, std::fabs(v));
    EXPECT_LE(peak, 0.3125f) << "eight sines of 1/32 and a burst of 1/16";
    // The table is the undelayed signal the measurement expects (single precision).
    for (std::uint32_t i : {1u, 7u, 127u, 128u, 4095u, 100'000u, period - 1})
        EXPECT_NEAR(table[i], delayedReference(i), 2e-4) << i;
}

TEST(LoopbackDelayMeterTest, LocksOntoTheDelayOfTheLoopAndMeasuresFractionsOfASample)
{
    for (double d : {2000.0, 1234.4, 77'777.75}) {
        SCOPED_TRACE(d);
        LoopbackDelayMeter meter(meterRate);
        GpsStatusRecord status;
        meter.start(status);
        const std::vector<float> loop = loopInput(d);
        std::int64_t frame = 0;
        std::int64_t centreAt = -1; // the first reading that can be placed
        std::int64_t lockedAt = -1;
        // Fine readings come once per 4,096 frames: count them through the frame count.
        play(meter, status, loop, frame, 10'000'000, 1024, [&] {
            const std::int64_t readings = frame / 4096;
            if (centreAt < 0 && meter.burstCentre() >= 0)
                centreAt = readings;
            if (lockedAt < 0 && status.loopbackLock)
                lockedAt = readings;
        });
        EXPECT_GE(meter.burstCentre(), 0);
        EXPECT_LE(std::fabs(meter.burstCentre() - d), 64.0) << "the burst falls mostly into one 128-frame block";
        ASSERT_TRUE(status.loopbackLock);
        // Once the burst has placed the readings (sixteen bursts), the fast average starts at 0
        // and moves 1 % per reading; counting starts within 2 us (0.384 samples) of the readings,
        // and 256 consistent ones lock: ln(d / 0.384) / -ln(0.99) readings, then 256 more.
        const double expected = std::log(d / 0.384) / -std::log(0.99) + 256.0;
        EXPECT_NEAR(static_cast<double>(lockedAt - centreAt), expected, 10.0);
        // Single-precision phases of bin 128 (period 32 samples) resolve far below this.
        EXPECT_NEAR(meter.delay(), d, 0.01);
        EXPECT_NEAR(status.loopbackDelay, d / meterRate, 0.01 / meterRate);
        EXPECT_LT(status.secondsSinceLoopbackPeak, 2.0f);
    }
}

TEST(LoopbackDelayMeterTest, SwitchingOffClearsTheReadingsButKeepsTheBurstSearch)
{
    LoopbackDelayMeter meter(meterRate);
    GpsStatusRecord status;
    meter.start(status);
    std::int64_t frame = 0;
    play(meter, status, loopInput(500.0), frame, 8'000'000, 4096, [] {});
    ASSERT_TRUE(status.loopbackLock);
    const std::int32_t centre = meter.burstCentre();

    std::vector<float> input(2 * 4096, 0.0f);
    meter.process(input.data(), 4096, 2, -1, status);
    EXPECT_EQ(meter.delay(), 0.0);
    EXPECT_EQ(meter.fastDelay(), 0.0);
    EXPECT_EQ(meter.stableCount(), 0);
    EXPECT_EQ(meter.burstCentre(), centre);
    // A one-channel stream cannot measure either.
    meter.process(input.data(), 4096, 1, 1, status);
    EXPECT_EQ(meter.delay(), 0.0);
}

TEST(LoopbackDelayMeterTest, WithoutTheCableNothingIsAcceptedAndThePeakAges)
{
    LoopbackDelayMeter meter(meterRate);
    GpsStatusRecord status;
    meter.start(status);
    std::vector<float> input(2 * 1000, 0.0f);
    for (int i = 0; i < 2000; ++i)
        meter.process(input.data(), 1000, 2, 1, status);
    EXPECT_EQ(meter.burstCentre(), -1);
    EXPECT_FALSE(status.loopbackLock);
    EXPECT_EQ(meter.delay(), 0.0);
    EXPECT_NEAR(status.secondsSinceLoopbackPeak, 3600.0f + 2000 * 1000.0f / meterRate, 0.5f);
}
