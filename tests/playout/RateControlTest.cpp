#include "foundation/InstanceConfig.h"
#include "mpx/MpxSettings.h"
#include "playout/SoundcardOutputSettings.h"
#include "playout/SpeedAdaptiveResampler.h"
#include "playout/StreamRateSynchronizer.h"
#include "tests/support/CapturingLogSink.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

// The wall clock of the controller's gap test, in whole seconds.
std::int64_t wallSeconds = 1'700'000'000;
std::int64_t wallClock() noexcept
{
    return wallSeconds;
}

constexpr float limit6 = 6.0f / 19'000.0f;
constexpr float limit10 = 10.0f / 19'000.0f;

// A controller as a synchroniser drives it, on the test's wall clock.
struct ControllerRig {
    ControllerRig()
    {
        wallSeconds = 1'700'000'000;
        controller->init(192'000.0f, 0.001f);
        controller->setWallClock(wallClock);
        // Wider than the limit a synchroniser sets, so that the terms of the correction show apart.
        controller->correctionLimit = limit6;
    }

    float step(float fill, float speed = 1.0f)
    {
        controller->updateRatio(192'000.0f, fill, 384'000.0f, speed);
        return controller->ratio;
    }

    std::unique_ptr<SpeedAdaptiveResampler> controller = std::make_unique<SpeedAdaptiveResampler>();
};

class ControllerTest : public testing::Test, protected ControllerRig { };

TEST_F(ControllerTest, BufferAtItsTargetAndEqualSpeedsPlayOneToOne)
{
    for (int k = 0; k < 3'000; ++k)
        ASSERT_EQ(step(0.5f), 1.0f) << k;
}

TEST_F(ControllerTest, TheFirstStepRestartsTheHistories)
{
    EXPECT_FALSE(controller->kernelStale()); // built at set-up, not in the first callback
    EXPECT_EQ(controller->resample().halfWidth(), 6);
    step(0.6f);
    EXPECT_EQ(controller->builtHalfWidth(), 6);
    EXPECT_FLOAT_EQ(controller->level(0), 1.2f);
    EXPECT_FLOAT_EQ(controller->fill(0), 0.6f);
    for (int k = 1; k < SpeedAdaptiveResampler::historySize; ++k) {
        ASSERT_EQ(controller->level(k), 1.0f);
        ASSERT_EQ(controller->fill(k), 0.5f);
    }
}

TEST_F(ControllerTest, AverageLevelMovesTheRatioLinearlyWithTheLoopGain)
{
    // Fill fraction 0.6 (level 1.2) from the restart: the average rises by 0.2 / 1,024 per step,
    // and the correction is 1 + 0.001 x (average - 1).
    for (int k = 1; k <= 1'024; ++k) {
        const float ratio = step(0.6f);
        if (k % 256 == 0) {
            EXPECT_NEAR(ratio, 1.0 + 0.001 * 0.2 * k / 1'024, 2e-7) << k;
        }
    }
    EXPECT_NEAR(step(0.6f), 1.0002, 2e-7);
}

TEST_F(ControllerTest, RatioTable)
{
    struct Case {
        const char* what;
        float fill;
        float speed;
        float boostGain;
        double expected;
    };
    const Case cases[] = {
        {"buffer too empty", 0.4f, 1.0f, 0.001f, 0.9998},
        {"buffer too full", 0.6f, 1.0f, 0.001f, 1.0002},
        // The shaped term 1 + 0.01 x 0.2 x 0.4 = 1.0008 is kept within 6/19000.
        {"shaped gain of the fast loop", 0.6f, 1.0f, 0.01f, 1.0 + limit6},
        // The measured speed ratio is followed; with the correction the sum is kept within
        // 10/19000.
        {"speed and correction", 0.6f, 1.0004f, 0.001f, 1.0 + limit10},
        {"speed alone", 0.5f, 1.0004f, 0.001f, 1.0004},
        {"speed ratio beyond 2 ignored", 0.5f, 2.5f, 0.001f, 1.0},
        {"speed ratio below 0.5 ignored", 0.5f, 0.4f, 0.001f, 1.0},
    };
    for (const Case& c : cases) {
        ControllerRig fresh;
        fresh.controller->boostGain = c.boostGain;
        float ratio = 0.0f;
        for (int k = 0; k < 1'100; ++k)
            ratio = fresh.step(c.fill, c.speed);
        EXPECT_NEAR(ratio, c.expected, 2e-7) << c.what;
    }
}

TEST_F(ControllerTest, LevelAcrossTheTargetVetoesTheShapedTerm)
{
    controller->boostGain = 0.01f;
    for (int k = 0; k < 1'024; ++k)
        step(0.6f);
    // The histories are full (average 1.2); a level of 0.9 now lies across 1 from the average,
    // so only the linear term on the average acts: 1 + 0.001 x (1.2 x 1,023 + 0.9) / 1,024 - 1.
    const float ratio = step(0.45f);
    EXPECT_NEAR(ratio, 1.0 + 0.001 * ((1.2 * 1'023 + 0.9) / 1'024 - 1.0), 2e-7);
}

TEST_F(ControllerTest, GapsInWallClockTimeRestartTheHistories)
{
    struct Case {
        std::int64_t gap; // seconds between two steps
        bool restarts;
    };
    for (const Case c : {Case{11, true}, Case{10, false}, Case{-1, false}, Case{-2, true}}) {
        ControllerRig fresh;
        for (int k = 0; k < 1'100; ++k)
            fresh.step(0.6f);
        ASSERT_TRUE(fresh.controller->historyFull());
        wallSeconds += c.gap;
        fresh.step(0.6f);
        EXPECT_EQ(!fresh.controller->historyFull(), c.restarts) << "gap " << c.gap;
        // A restart sets every other level back to 1.0.
        const std::int32_t other = (fresh.controller->historyIndex() + 5) % SpeedAdaptiveResampler::historySize;
        EXPECT_EQ(fresh.controller->level(other) == 1.0f, c.restarts) << "gap " << c.gap;
    }
}

// A synchroniser with its configuration, capturing what it logs.
struct SynchronizerRig {
    SynchronizerRig()
    {
        wallSeconds = 1'700'000'000;
        mpxSettings.bufferSeconds = 1.0f;
        sync->init(192'000, &config, &mpxSettings, &outputSettings);
        sync->resampler().setWallClock(wallClock);
    }

    // One step of 1,024 frames with the buffer at its target and the position known.
    std::int32_t step(double packetSpeed, double soundcardSpeed, std::uint32_t fill = 192'000)
    {
        return sync->update(fill, 384'000, 1'024, packetSpeed, soundcardSpeed, true);
    }

    std::vector<std::string> logged()
    {
        config.logger.shutdown();
        return capture->messages();
    }

    ZozuzoriInstanceConfig config;
    std::shared_ptr<zoztest::CapturingLogSink> capture
        = zoztest::attachCapture(config.logger, ZozuzoriLogger::LOG_INFO);
    MpxSettings mpxSettings;
    SoundcardOutputSettings outputSettings;
    std::unique_ptr<StreamRateSynchronizer> sync = std::make_unique<StreamRateSynchronizer>();
};

class SynchronizerTest : public testing::Test, protected SynchronizerRig { };

std::string incomingWarning(double p)
{
    return fmt::format("Incoming stream is too fast or too slow: {}x. This may affect stereo/RDS reception.", p);
}
std::string incomingOk(double p)
{
    return fmt::format("Incoming stream speed is now OK: {}x", p);
}

TEST_F(SynchronizerTest, IncomingSpeedWarningsRepeatOnlyWhenTheSpeedWorsens)
{
    const double k = 1.0 / 19'000.0;
    const double sequence[] = {
        1.0004, 1.0004, 1.0004 + 2 * k, 1.0004 + 2.5 * k, -1.0, 0.9996, 0.9996 - 2 * k, 0.9996 - 2.5 * k, 0.9997, 1.0};
    for (const double p : sequence)
        step(p, 1.0);
    const std::vector<std::string> expected = {incomingWarning(1.0004), incomingWarning(1.0004 + 2 * k),
        incomingOk(-1.0), incomingWarning(0.9996), incomingWarning(0.9996 - 2 * k), incomingOk(0.9997)};
    EXPECT_EQ(logged(), expected);
}

TEST_F(SynchronizerTest, IncomingMessagesStandUnderTheirKeys)
{
    step(1.0004, 1.0);
    step(1.0008, 1.0);
    step(1.0, 1.0);
    int warnings = 0;
    int clears = 0;
    for (const StatusMessage& m : config.statusMessages.ringCopy()) {
        const std::string text = m.text;
        if (text.find("Incoming stream is too fast or too slow: 1.0008x") != std::string::npos) {
            ++warnings;
            EXPECT_EQ(m.kind, STATUS_WARNING);
            EXPECT_EQ(m.key, StatusKey::streamRate);
        } else if (text.find("Incoming stream speed is now OK: 1x") != std::string::npos) {
            ++clears;
            EXPECT_EQ(m.kind, STATUS_INFO);
            EXPECT_EQ(m.key, StatusKey::streamRateOk);
        } else {
            EXPECT_EQ(m.kind, STATUS_EMPTY) << text; // the first warning was replaced by the second
        }
    }
    EXPECT_EQ(warnings, 1);
    EXPECT_EQ(clears, 1);
}

TEST_F(SynchronizerTest, SoundcardSpeedWarnsOnceAndClearsOnce)
{
    const double fast = 1.0 + 7.0 / 19'000.0;
    for (int i = 0; i < 100; ++i)
        step(-1.0, fast);
    step(-1.0, 1.0);
    step(-1.0, 1.0);
    const std::vector<std::string> expected
        = {fmt::format("Soundcard playback rate is too fast or too slow: {}x the requested speed. This may affect "
                       "stereo/RDS reception.",
               fast),
            "Soundcard playback rate is now OK: 1x the requested speed"};
    EXPECT_EQ(logged(), expected);
}

TEST_F(SynchronizerTest, UnmeasuredSpeedsLeaveOnlyTheBufferLoop)
{
    struct Case {
        double packet;
        double soundcard;
        double ratio;
    };
    const Case cases[] = {
        {1.0002, 1.0001, 1.0002 / 1.0001}, // measured: followed
        {-1.0, 1.0001, 1.0}, // packet speed unknown
        {1.0002, -1.0, 1.0}, // sound-card speed unknown
        {0.0, 1.0, 1.0},
        {1.0002, 0.0, 1.0},
    };
    for (const Case& c : cases) {
        SynchronizerRig fresh;
        for (int i = 0; i < 10; ++i)
            fresh.step(c.packet, c.soundcard);
        EXPECT_NEAR(fresh.outputSettings.currentSpeedRatio.load(), c.ratio, 2e-7) << c.packet << " / " << c.soundcard;
    }
}

TEST_F(SynchronizerTest, UnknownPositionCountsAsBufferAtTarget)
{
    sync->update(0, 384'000, 1'024, -1.0, -1.0, false);
    EXPECT_EQ(sync->resampler().fill(0), 0.5f);
    sync->update(0, 384'000, 1'024, -1.0, -1.0, true);
    EXPECT_EQ(sync->resampler().fill(1), 0.0f);
    sync->update(96'000, 384'000, 1'024, -1.0, -1.0, false); // a fill tells the position
    EXPECT_EQ(sync->resampler().fill(2), 0.25f);
    sync->update(96'000, 0, 1'024, -1.0, -1.0, true); // span 0 divides by 1
    EXPECT_EQ(sync->resampler().fill(3), 96'000.0f);
}

TEST_F(SynchronizerTest, GainsFollowTheBufferLength)
{
    mpxSettings.bufferSeconds = 2.5f;
    step(1.0, 1.0);
    EXPECT_FLOAT_EQ(sync->resampler().gain, 0.0025f);
    EXPECT_FLOAT_EQ(sync->resampler().boostGain, 0.0025f);
    EXPECT_FLOAT_EQ(sync->resampler().correctionLimit, 1.5f / 19'000.0f);
    sync->fastCorrection = true;
    step(1.0, 1.0);
    EXPECT_FLOAT_EQ(sync->resampler().boostGain, 0.025f);
}

TEST_F(SynchronizerTest, CatchUpWidensTheDeviationUpToOneAndAHalfHertz)
{
    struct Case {
        double speed; // the controller's ratio R, set through the measured speed ratio
        double expected;
    };
    // R = 1.00001 boosted eleven times is 1.00011, capped at 1 + 1.5/19000, inside the pilot's
    // 2 Hz; R = 1.0002 is already beyond the cap and stays R.
    const Case cases[] = {{1.00001, 1.0 + 1.5 / 19'000.0}, {1.0002, 1.0002}, {0.99999, 1.0 - 1.5 / 19'000.0}};
    for (const Case& c : cases) {
        SynchronizerRig fresh;
        fresh.sync->startCatchUp();
        fresh.step(c.speed, 1.0);
        EXPECT_NEAR(fresh.outputSettings.currentSpeedRatio.load(), c.expected, 2e-7) << c.speed;
    }
}

TEST_F(SynchronizerTest, CatchUpHoldsTenSecondsThenFades)
{
    sync->startCatchUp();
    // 1,024 frames at 192 kHz: 10 s of hold are 1,875 steps.
    int held = 0;
    while (sync->catchUpStrength == 1.0f && held < 3'000) {
        step(1.0, 1.0);
        ++held;
    }
    EXPECT_NEAR(held, 1'876, 1); // the step that finds the hold used up starts the fade
    // With the ratio at 1 the strength fades by 1/3,600 + 1/8 per second: about 8 s.
    int fading = 0;
    while (sync->catchUpStrength > 0.0f && fading < 10'000) {
        step(1.0, 1.0);
        ++fading;
    }
    EXPECT_NEAR(fading * 1'024.0 / 192'000.0, 1.0 / (1.0 / 3'600.0 + 0.125), 0.01);
    const std::vector<std::string> lines = logged();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Time jump seen in sound card callback; speeding up synchronization");
    EXPECT_EQ(lines[1], "Ended speeding up of synchronization after time jump");
}

TEST_F(SynchronizerTest, ReturnsTheFramesTheResamplerNeeds)
{
    // The buffer at its target and equal speeds: step 1, and the request is exactly what the
    // step consumes once the ring holds the kernel's look-ahead.
    const std::int32_t first = step(1.0, 1.0);
    EXPECT_EQ(first, 1'024 + 6 + 1);
    auto& resample = sync->resampler().resample();
    std::vector<float> samples(8'192, 0.0f);
    resample.appendMono(samples.data(), static_cast<std::uint32_t>(first));
    resample.renderMono(samples.data(), 1'024);
    EXPECT_EQ(step(1.0, 1.0), 1'024);
}

} // namespace

namespace {

// The rate control in closed loop with a buffer that a sender on the card's own clock fills:
// packets of 2,040 samples arrive at exactly the nominal rate, the card takes 1,024 frames per
// step and consumes 1,024 x ratio input samples. Returns the pilot's deviation (Hz) per second.
std::vector<double> simulateOneClock(double startFillFraction, bool startWithCatchUp, double seconds)
{
    SynchronizerRig rig;
    if (startWithCatchUp)
        rig.sync->startCatchUp();
    const double target = 192'000.0; // T = 1 s
    double fill = startFillFraction * target;
    double arrived = 0.0;
    const auto steps = static_cast<int>(seconds * 192'000.0 / 1'024.0);
    std::vector<double> perSecond;
    double sum = 0.0;
    int inSecond = 0;
    for (int k = 0; k < steps; ++k) {
        // Whole packets arrive as their stream time passes.
        arrived += 1'024.0;
        while (arrived >= 2'040.0) {
            fill += 2'040.0;
            arrived -= 2'040.0;
        }
        rig.sync->update(static_cast<std::uint32_t>(std::max(0.0, fill)), 384'000, 1'024, -1.0, -1.0, true);
        const double q = rig.outputSettings.currentSpeedRatio.load();
        fill -= 1'024.0 * q;
        sum += (q - 1.0) * 19'000.0;
        if (++inSecond == 188) {
            perSecond.push_back(sum / inSecond);
            sum = 0.0;
            inSecond = 0;
            ++wallSeconds;
        }
    }
    return perSecond;
}

// With sender and card on one clock the pilot stays within 0.1 Hz of 19 kHz when the buffer
// starts at its target and no catch-up runs (a start is no time jump). A buffer that starts off
// its target is pulled back by the level loop alone, at gain x error (0.001 per unit of level for
// a 1 s buffer: 5 % off gives 0.95 Hz) and never beyond it; the figures of both, with and without
// a catch-up, are printed for the record.
TEST(RateControlSimulation, OneClockPilotFigures)
{
    const auto atTarget = simulateOneClock(1.0, false, 60.0);
    for (std::size_t s = 0; s < atTarget.size(); ++s)
        ASSERT_LE(std::abs(atTarget[s]), 0.1) << "second " << s;
    for (const double start : {0.9, 0.95, 1.0, 1.05, 1.1}) {
        for (const bool catchUp : {false, true}) {
            const auto pilot = simulateOneClock(start, catchUp, 60.0);
            std::string line = fmt::format("start {:.2f} T, catch-up {}: pilot offset (Hz) every 5 s", start, catchUp);
            for (std::size_t s = 0; s < pilot.size(); s += 5)
                line += fmt::format(" {:+.3f}", pilot[s]);
            std::cout << line << "\n";
            const double bound = catchUp ? 2.0 : 19'000.0 * 0.001 * std::abs(start - 1.0) * 1.01 + 0.01;
            for (std::size_t s = 0; s < pilot.size(); ++s)
                ASSERT_LE(std::abs(pilot[s]), bound + 1e-3) << "start " << start << ", second " << s;
        }
    }
}

} // namespace

namespace {

// A disturbance of the closed loop of simulateOneClock at second 5: the card stops taking samples
// for a while (closed, or callbacks lost) while the stream goes on arriving; the buffer loses
// samples at once (a shortfall, as a switch from the GPS-locked output may leave); or the packets
// are held back for a while and then arrive in a burst (network jitter, which must pass).
struct Disturbance {
    const char* what;
    double cardStoppedSeconds = 0.0;
    double fillJumpSeconds = 0.0;
    double packetsHeldSeconds = 0.0;
    int expectedSteps = 0;
};

struct LoopRecord {
    std::vector<double> pilotHz; // mean deviation per second
    std::vector<double> fillErrorMs; // mean fill minus target per second
    int steps = 0;
};

LoopRecord simulateDisturbance(const Disturbance& d, double seconds)
{
    SynchronizerRig rig;
    const double target = 192'000.0;
    double fill = target;
    double arrived = 0.0;
    double held = 0.0;
    LoopRecord record;
    double pilotSum = 0.0;
    double fillSum = 0.0;
    int inSecond = 0;
    const double disturbAt = 5.0;
    bool disturbed = false;
    double t = 0.0;
    const double stepSeconds = 1'024.0 / 192'000.0;
    while (t < seconds) {
        t += stepSeconds;
        arrived += 1'024.0;
        while (arrived >= 2'040.0) {
            arrived -= 2'040.0;
            if (disturbed && t < disturbAt + d.packetsHeldSeconds)
                held += 2'040.0;
            else
                fill += 2'040.0;
        }
        if (held > 0.0 && t >= disturbAt + d.packetsHeldSeconds) {
            fill += held;
            held = 0.0;
        }
        if (!disturbed && t >= disturbAt) {
            disturbed = true;
            fill += d.fillJumpSeconds * 192'000.0;
        }
        const bool cardStopped = disturbed && t < disturbAt + d.cardStoppedSeconds;
        if (!cardStopped) {
            rig.sync->update(static_cast<std::uint32_t>(std::max(0.0, fill)), 384'000, 1'024, -1.0, -1.0, true);
            if (const std::int32_t step = rig.sync->takeStep(); step != 0) {
                fill -= step;
                ++record.steps;
            }
            const double q = rig.outputSettings.currentSpeedRatio.load();
            fill -= 1'024.0 * q;
            pilotSum += (q - 1.0) * 19'000.0;
        }
        fillSum += fill - target;
        if (++inSecond == 188) {
            record.pilotHz.push_back(pilotSum / inSecond);
            record.fillErrorMs.push_back(fillSum / inSecond / 192.0);
            pilotSum = 0.0;
            fillSum = 0.0;
            inSecond = 0;
            ++wallSeconds;
        }
    }
    return record;
}

// Whatever disturbs the buffer, the pilot stays inside its 2 Hz and the buffer is back within
// 10 ms of its target 10 s after the disturbance ended: a surplus or shortfall the loop cannot
// work off at that speed is stepped away, once; jitter and small errors are left to the loop.
TEST(RateControlSimulation, DisturbancesAreWorkedOffInsideThePilotTolerance)
{
    const Disturbance cases[] = {
        {"card closed for 0.5 s", 0.5, 0.0, 0.0, 1},
        {"callbacks lost for 0.2 s", 0.2, 0.0, 0.0, 1},
        {"card closed for 3 s", 3.0, 0.0, 0.0, 1},
        {"buffer 0.3 s short", 0.0, -0.3, 0.0, 1},
        {"buffer 40 ms long", 0.0, 0.04, 0.0, 1},
        {"buffer 5 ms long: the loop's", 0.0, 0.005, 0.0, 0},
        {"packets held back 0.4 s, then a burst", 0.0, 0.0, 0.4, 0},
    };
    for (const Disturbance& d : cases) {
        const LoopRecord r = simulateDisturbance(d, 40.0);
        EXPECT_EQ(r.steps, d.expectedSteps) << d.what;
        for (std::size_t s = 0; s < r.pilotHz.size(); ++s)
            ASSERT_LE(std::abs(r.pilotHz[s]), 1.5 + 1e-3) << d.what << ", second " << s;
        const auto settled = static_cast<std::size_t>(5.0 + d.cardStoppedSeconds + d.packetsHeldSeconds + 10.0) + 1;
        for (std::size_t s = settled; s < r.fillErrorMs.size(); ++s)
            ASSERT_LE(std::abs(r.fillErrorMs[s]), 10.0) << d.what << ", second " << s;
    }
}

// The step is whole repeats of the pilot's waveform (192 samples at 192 kHz, 882 at 176.4 kHz),
// so that the pilot's phase runs through it; a mean fill inside the threshold never steps.
TEST_F(SynchronizerTest, StepsComeInWholePilotRepeatsAfterThreeSecondsOff)
{
    struct Case {
        std::uint32_t rate;
        double offSamples;
        std::int32_t expected;
    };
    const Case cases[] = {
        {192'000, 10'000.0, 9'984}, // 52 x 192
        {192'000, -10'000.0, -9'984}, {192'000, 1'900.0, 0}, // inside 10 ms
        {176'400, 10'000.0, 9'702}, // 11 x 882
    };
    for (const Case& c : cases) {
        SynchronizerRig fresh;
        fresh.sync->init(c.rate, &fresh.config, &fresh.mpxSettings, &fresh.outputSettings);
        const auto span = 2 * c.rate;
        const auto fill = static_cast<std::uint32_t>(c.rate + c.offSamples);
        std::int32_t step = 0;
        int steps = 0;
        // Three whole seconds of 1,000-frame steps, and a little more.
        for (std::uint32_t k = 0; k * 1'000 < 3 * c.rate + 5'000; ++k) {
            fresh.sync->update(fill, span, 1'000, -1.0, -1.0, true);
            if (const std::int32_t s = fresh.sync->takeStep(); s != 0) {
                step = s;
                ++steps;
                EXPECT_GE((k + 1) * 1'000, 3 * c.rate) << "not before three seconds";
            }
        }
        EXPECT_EQ(step, c.expected) << c.rate << " " << c.offSamples;
        EXPECT_LE(steps, 1);
    }
}

// A fill that measures nothing of the level the stream keeps (the raw fill while a stream's first
// blocks go through, or while it sinks in a gap) is followed by the rate but judged by no step:
// its frames leave the mean fill's seconds out, neither counting nor breaking a run. Three
// measured seconds 15 ms short around half a second of raw fills 450 ms short take one step of
// 15 ms (15 pilot repeats of 1 ms) once the third measured second is whole; three seconds of such raw
// fills alone take none.
TEST_F(SynchronizerTest, AFillThatMeasuresNothingNeitherCountsNorBreaksARun)
{
    constexpr std::uint32_t rate = 192'000;
    constexpr std::uint32_t frames = 1'000;
    const auto shortBy = [](double ms) { return static_cast<std::uint32_t>(rate - ms * rate / 1'000.0); };
    struct Stretch {
        double seconds;
        double shortMs;
        bool measured;
    };
    struct Case {
        const char* what;
        std::vector<Stretch> stretches;
        std::int32_t step;
        double stepAfterMeasured_s; // seconds of measured fills before the step (0: none)
    };
    const Case cases[] = {
        {"raw fills amid measured ones", {{2.0, 15.0, true}, {0.5, 450.0, false}, {1.1, 15.0, true}}, -15 * 192, 3.0},
        {"raw fills alone", {{3.5, 450.0, false}}, 0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SynchronizerRig fresh;
        std::int32_t step = 0;
        int steps = 0;
        double measured = 0.0;
        double measuredAtStep = 0.0;
        for (const Stretch& s : c.stretches) {
            for (double t = 0.0; t < s.seconds; t += static_cast<double>(frames) / rate) {
                fresh.sync->update(shortBy(s.shortMs), 2 * rate, frames, -1.0, -1.0, true, s.measured);
                if (s.measured)
                    measured += static_cast<double>(frames) / rate;
                if (const std::int32_t taken = fresh.sync->takeStep(); taken != 0) {
                    step = taken;
                    ++steps;
                    measuredAtStep = measured;
                }
            }
        }
        EXPECT_EQ(step, c.step);
        EXPECT_LE(steps, 1);
        if (c.step != 0)
            EXPECT_NEAR(measuredAtStep, c.stepAfterMeasured_s, 0.01);
    }
}

// The log tells when the delay left the operator's setting and when it was back, once each: the
// buffer 20 ms long for a while is reported off, stepped back, and reported back at its target.
TEST(SynchronizerLog, TellsWhenTheBufferLeftItsTargetAndWhenItWasBack)
{
    SynchronizerRig rig;
    const double surplus = 0.02 * 192'000.0;
    double extra = 0.0;
    for (int k = 0; k < 188 * 12; ++k) { // 12 s of 1,024-frame steps
        if (k == 188 * 2)
            extra = surplus; // after 2 s at the target
        rig.step(-1.0, -1.0, static_cast<std::uint32_t>(192'000.0 + extra));
        if (const std::int32_t step = rig.sync->takeStep(); step != 0)
            extra -= step;
    }
    std::vector<std::string> buffer;
    for (const std::string& line : rig.logged())
        if (line.starts_with("Output buffer"))
            buffer.push_back(line);
    ASSERT_EQ(buffer.size(), 3u) << ::testing::PrintToString(buffer);
    EXPECT_EQ(buffer[0], "Output buffer +20.0 ms off its target (1 s mean)");
    EXPECT_EQ(buffer[1], "Output buffer shortened by 20 ms to its target");
    EXPECT_TRUE(buffer[2].starts_with("Output buffer back at its target (1 s mean ")) << buffer[2];
}

} // namespace
