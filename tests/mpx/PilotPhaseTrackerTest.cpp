#include "mpx/PilotPhaseTracker.h"

#include "foundation/InstanceConfig.h"
#include "tests/support/CapturingLogSink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

// A monotonic clock the test moves; it starts well past one second, as a real one does.
std::int64_t trackerNow = 10'000'000'000;
std::int64_t trackerClock() noexcept
{
    return trackerNow;
}

constexpr double rate = 192'000.0;
constexpr double step = 19'000.0 / rate;

class PilotPhaseTrackerTest : public ::testing::Test {
protected:
    PilotPhaseTrackerTest()
        : capture(zoztest::attachCapture(config.logger))
        , tracker(&config, rate, trackerClock)
    {
        trackerNow = 10'000'000'000;
    }

    std::vector<std::string> log()
    {
        config.logger.shutdown();
        return capture->messages();
    }

    // One block of `count` samples at `position`, the carried phase holding at its end; returns
    // the folded error the tracker saw (the target relative to its prediction).
    double block(std::uint64_t position, std::uint32_t count, double targetPhase)
    {
        phases.assign(count, -1.0f);
        const double predicted = tracker.pilotPhase + count * step;
        const double error = std::remainder(targetPhase - predicted, 1.0);
        tracker.trackPilotPhase(position, expected, phases.data(), count, targetPhase, position + count);
        expected = (position + count) & 0xffff'ffffu;
        return error;
    }

    ZozuzoriInstanceConfig config;
    std::shared_ptr<zoztest::CapturingLogSink> capture;
    PilotPhaseTracker tracker;
    std::uint64_t expected = 0;
    std::vector<float> phases;
};

TEST_F(PilotPhaseTrackerTest, aCarriedPhaseThatMatchesKeepsTheNominalAdvance)
{
    tracker.pilotPhase = 0.3;
    const double target = std::fmod(0.3 + 2'040 * step, 1.0);
    block(0, 2'040, target);
    // Each phase is the running phase rounded to single precision before its whole cycles are
    // dropped: exact to half an ulp of the running value.
    for (std::uint32_t i = 0; i < 2'040; ++i) {
        const double v = 0.3 + i * step;
        ASSERT_NEAR(phases[i], v - std::floor(v), v * 0x1p-24) << i;
    }
    EXPECT_NEAR(tracker.pilotPhase, target, 1e-12);
    EXPECT_EQ(tracker.lockedBlocks, 1);
}

TEST_F(PilotPhaseTrackerTest, anErrorOfOneSamplesAdvanceIsAnOffBlock)
{
    // An empty block whose carried phase holds at its own start: the error is the carried phase.
    PilotPhaseTracker below(&config, rate, trackerClock);
    below.trackPilotPhase(0, 0, nullptr, 0, step * 0.999, 0);
    EXPECT_EQ(below.offBlocks, 0);
    EXPECT_EQ(below.lockedBlocks, 1);
    PilotPhaseTracker at(&config, rate, trackerClock);
    at.trackPilotPhase(0, 0, nullptr, 0, step, 0);
    EXPECT_EQ(at.offBlocks, 1);
    EXPECT_EQ(at.lockedBlocks, 0);
}

TEST_F(PilotPhaseTrackerTest, foldingFollowsTheWrapMode)
{
    struct Case {
        std::int32_t mode;
        double pilotPhase;
        double target; // carried at the block start, so the error is target - pilotPhase
        double folded; // what the tracker takes
    };
    const Case cases[] = {
        {PilotPhaseTracker::wrapCentred, 0.25, 0.75, -0.5},
        {PilotPhaseTracker::wrapCentred, 0.75, 0.25, 0.5},
        {PilotPhaseTracker::wrapCentred, 0.125, 0.875, -0.25},
        {PilotPhaseTracker::wrapAhead, 0.25, 0.249, 0.999},
        {PilotPhaseTracker::wrapBehind, 0.25, 0.251, -0.999},
    };
    for (const Case& c : cases) {
        PilotPhaseTracker t(&config, rate, trackerClock);
        t.wrapMode = c.mode;
        t.pilotPhase = c.pilotPhase;
        std::vector<float> p(100);
        t.trackPilotPhase(0, 0, p.data(), 100, c.target, 0);
        // Spread over the block, at most the 2 Hz allowance per sample: the sign shows the fold.
        const double limit = 2.0 / rate;
        const double correction = std::clamp(c.folded / 100.0, -limit, limit);
        const double expectedPhase = c.pilotPhase + 100 * (step + correction);
        EXPECT_NEAR(t.pilotPhase, expectedPhase - std::floor(expectedPhase), 1e-12) << c.mode << " " << c.target;
    }
}

TEST_F(PilotPhaseTrackerTest, anEmptyBlockWritesNothingAndNeverMakesANumberOfNothing)
{
    tracker.pilotPhase = 0.0;
    // Right after construction, a zero-length block at its own target position with the carried
    // phase 0: the error is 0 and so is the distance to spread it over.
    tracker.trackPilotPhase(0, 0, nullptr, 0, 0.0, 0);
    EXPECT_EQ(tracker.pilotPhase, 0.0);
    EXPECT_EQ(tracker.lockedBlocks, 1);
    tracker.trackPilotPhase(5, 0, nullptr, 0, 0.4, 5);
    EXPECT_TRUE(std::isfinite(tracker.pilotPhase));
    EXPECT_EQ(tracker.pilotPhase, 0.0);
    EXPECT_EQ(tracker.offBlocks, 1);
}

// At 192 kHz with blocks of 7,680 samples, one block absorbs at most 2 Hz x 40 ms = 0.08 cycles:
// a jump of +0.3 cycles of the sender's pilot is worked off as 0.3, 0.22, 0.14 (off blocks, the
// fold held ahead) and 0.06 (a locked block). The shift is reported once, in degrees, when the loop
// leaves lock; after more than 1,000 locked blocks it also reaches the operator.
TEST_F(PilotPhaseTrackerTest, aPhaseJumpIsSlewedAtTheAllowance)
{
    std::uint64_t position = 0;
    double sender = 0.0;
    tracker.pilotPhase = 0.0;
    for (int b = 0; b < 1'001; ++b) {
        sender = std::fmod(sender + 7'680 * step, 1.0);
        block(position, 7'680, sender);
        position += 7'680;
    }
    ASSERT_EQ(tracker.lockedBlocks, 1'001);
    ASSERT_FALSE(tracker.discontinuity);
    sender = std::fmod(sender + 0.3, 1.0);
    const double expectedErrors[] = {0.3, 0.22, 0.14, 0.06};
    for (int b = 0; b < 4; ++b) {
        sender = std::fmod(sender + 7'680 * step, 1.0);
        const double error = block(position, 7'680, sender);
        position += 7'680;
        EXPECT_NEAR(error, expectedErrors[b], 1e-9) << b;
        if (b < 3) {
            EXPECT_EQ(tracker.wrapMode, PilotPhaseTracker::wrapAhead) << b;
        }
    }
    EXPECT_EQ(tracker.wrapMode, PilotPhaseTracker::wrapCentred);
    EXPECT_EQ(tracker.lockedBlocks, 1);
    const auto messages = log();
    std::vector<std::string> shifts;
    for (const auto& m : messages)
        if (m.rfind("Pilot phase shift detected", 0) == 0)
            shifts.push_back(m);
    ASSERT_EQ(shifts.size(), 1u);
    EXPECT_EQ(shifts[0],
        "Pilot phase shift detected: the stream's 19 kHz pilot phase moved by +108.0 degrees against the rebuilt "
        "pilot (the sender's pilot moved, or a packet's phase was damaged on the way); the rebuilt pilot follows "
        "within 2.0 Hz of 19 kHz");
    const auto ring = config.statusMessages.ringCopy();
    std::vector<std::string> posted;
    for (const auto& m : ring)
        if (std::string(m.text).find("Pilot phase shift detected") != std::string::npos)
            posted.emplace_back(m.text);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_NE(posted[0].find("Pilot phase shift detected: the stream's 19 kHz pilot phase moved by +108.0 degrees "
                             "against the rebuilt pilot, which follows it within 2.0 Hz of 19 kHz."),
        std::string::npos)
        << posted[0];
}

// A carried phase that steps by a quarter cycle four times a second (a sender whose pilot keeps
// jumping): one line a second, which counts the shifts it stands for.
TEST_F(PilotPhaseTrackerTest, shiftsFasterThanOnceASecondAreCountedIntoOneLineASecond)
{
    std::uint64_t position = 0;
    double sender = 0.0;
    tracker.pilotPhase = 0.0;
    auto blocks = [&](int count) {
        for (int b = 0; b < count; ++b) {
            sender = std::fmod(sender + 2'040 * step, 1.0);
            block(position, 2'040, sender);
            position += 2'040;
            trackerNow += 10'625'000; // 2,040 samples at 192 kHz
        }
    };
    blocks(200); // past the construction's discontinuity
    ASSERT_FALSE(tracker.discontinuity);
    // A step every 24 blocks (0.255 s): the loop slews a quarter cycle in 12 blocks at 2 Hz, and is
    // locked again well before the next.
    for (int jump = 0; jump < 8; ++jump) {
        sender = std::fmod(sender + 0.25, 1.0);
        blocks(24);
    }
    const auto messages = log();
    std::vector<std::string> shifts;
    for (const auto& m : messages)
        if (m.rfind("Pilot phase shift detected", 0) == 0)
            shifts.push_back(m);
    // Steps at 0, 0.255, ..., 1.785 s: reported at 0 and at 1.02 s (the fifth, after three counted
    // ones); the last three wait for the next report.
    ASSERT_EQ(shifts.size(), 2u);
    EXPECT_NE(shifts[0].find("moved by +90.0 degrees"), std::string::npos) << shifts[0];
    EXPECT_NE(shifts[1].find("after 3 more shifts since the last report"), std::string::npos) << shifts[1];
    EXPECT_EQ(tracker.unreportedShifts, 3);
}

// More than 1,000 off blocks raise the allowance by 0.5 Hz; the raise is reported (and the
// allowance raised once more) at the first locked block more than 10,000 blocks later: the first
// report says 3 Hz and leaves an extra allowance of 1 Hz.
TEST_F(PilotPhaseTrackerTest, aPersistentOffsetRaisesTheAllowance)
{
    tracker.pilotPhase = 0.0;
    // Held back: the 1,001 phase-shift lines would overrun the log queue.
    tracker.noteDiscontinuity();
    // Every block a whole cycle-step off: 1,001 off blocks.
    for (int b = 0; b < 1'001; ++b) {
        const double target = std::fmod(tracker.pilotPhase + 100 * step + 0.3, 1.0);
        block(static_cast<std::uint64_t>(b) * 100, 100, target);
    }
    EXPECT_EQ(tracker.extraAllowance, 0.5f);
    EXPECT_TRUE(tracker.raiseUnreported);
    EXPECT_EQ(tracker.offBlocks, 0);
    std::uint64_t position = 100'100;
    for (int b = 0; b <= 10'000; ++b) {
        block(position, 10, std::fmod(tracker.pilotPhase + 10 * step, 1.0));
        position += 10;
    }
    EXPECT_EQ(tracker.extraAllowance, 1.0f);
    EXPECT_FALSE(tracker.raiseUnreported);
    const auto messages = log();
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                  "Pilot frequency has a bigger than 2 Hz offset from 19 kHz. Compensating for a 3 Hz offset."),
        1);
}

TEST_F(PilotPhaseTrackerTest, tooFarOffIsReportedOnce)
{
    tracker.extraAllowance = 8.0f;
    for (int b = 0; b < 2'100; ++b)
        block(static_cast<std::uint64_t>(b) * 10, 10, std::fmod(tracker.pilotPhase + 10 * step + 0.4, 1.0));
    EXPECT_TRUE(tracker.tooFarReported);
    EXPECT_GT(tracker.offBlocks, 1'000);
    const auto messages = log();
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                  "Pilot frequency is too far off from 19 kHz to compensate. Something may be wrong in your stereo "
                  "coder or with the samplerate of the Zozuzori encoder."),
        1);
}

// After a discontinuity off blocks are neither logged nor posted until the loop has been locked at
// a block at least one second later.
TEST_F(PilotPhaseTrackerTest, reportsWaitASecondAfterADiscontinuity)
{
    tracker.pilotPhase = 0.0;
    block(0, 100, std::fmod(100 * step, 1.0)); // locked; clears the construction's discontinuity
    EXPECT_FALSE(tracker.discontinuity);
    tracker.noteDiscontinuity();
    block(100, 100, std::fmod(tracker.pilotPhase + 100 * step + 0.3, 1.0)); // off: silent
    trackerNow += 500'000'000;
    block(200, 100, std::fmod(tracker.pilotPhase + 100 * step, 1.0)); // locked, too early
    EXPECT_TRUE(tracker.discontinuity);
    trackerNow += 600'000'000;
    block(300, 100, std::fmod(tracker.pilotPhase + 100 * step, 1.0)); // locked after 1.1 s
    EXPECT_FALSE(tracker.discontinuity);
    block(400, 100, std::fmod(tracker.pilotPhase + 100 * step + 0.3, 1.0)); // off: logged
    const auto messages = log();
    int shifts = 0;
    for (const auto& m : messages)
        if (m.rfind("Pilot phase shift detected", 0) == 0)
            ++shifts;
    EXPECT_EQ(shifts, 1);
    // A block that does not start where the previous one ended is a discontinuity too.
    PilotPhaseTracker t(&config, rate, trackerClock);
    t.discontinuity = false;
    std::vector<float> p(10);
    t.trackPilotPhase(1'000, 0, p.data(), 10, 0.0, 1'010);
    EXPECT_TRUE(t.discontinuity);
    EXPECT_EQ(t.discontinuityTime, trackerNow);
}

TEST_F(PilotPhaseTrackerTest, aGapCarriesThePilotOnAsIfItHadBeenPlayed)
{
    tracker.pilotPhase = 0.1;
    tracker.carryAcrossGap(1'000); // 98.958333... cycles at 192 kHz
    EXPECT_NEAR(tracker.pilotPhase, 0.058333333333, 1e-9);
    tracker.pilotPhase = 0.1;
    tracker.carryAcrossGap(0xffff'ffffu); // a jump back by one sample counts forwards modulo 2^32
    const double expectedPhase = std::fmod(0.1 + 4'294'967'295.0 * step, 1.0);
    EXPECT_NEAR(tracker.pilotPhase, expectedPhase, 1e-6);
}

// The closed loop: a sender whose pilot runs 1.5 Hz fast (within the fixed allowance) and a
// receiver that starts half a cycle away. The rebuilt pilot locks within its slew time (half a
// cycle at 2 Hz of headroom takes a quarter of a second) and then meets the carried phase at the
// end of every block within its 16-bit quantisation.
TEST_F(PilotPhaseTrackerTest, locksToASenderPilotOffByLessThanTheAllowance)
{
    const double senderHz = 19'001.5;
    tracker.pilotPhase = 0.5;
    std::uint64_t position = 0;
    double worst = 0.0;
    for (int b = 0; b < 400; ++b) {
        const std::uint64_t end = position + 2'040;
        const double exact = std::fmod(senderHz * end / rate, 1.0);
        const double carried = std::floor(exact * 65'535.0 + 0.5) / 65'535.0;
        block(position, 2'040, carried);
        position = end;
        if (b >= 100)
            worst = std::max(worst, std::abs(std::remainder(tracker.pilotPhase - exact, 1.0)));
    }
    EXPECT_LT(worst, 1.0 / 65'535.0);
    EXPECT_EQ(tracker.offBlocks, 0);
}

} // namespace
