#include "gps/GpsPulseTracker.h"

#include "foundation/InstanceConfig.h"
#include "gps/GpsNmeaTimeReader.h"
#include "gps/GpsStatusRecord.h"
#include "tests/support/CapturingLogSink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t rate = 192'000;

std::atomic<std::int64_t> fakeNow_ns{0};
std::int64_t fakeClock() noexcept
{
    return fakeNow_ns.load();
}

// NMEA seconds as the test hands them out.
class FakeNmea : public NmeaStampSource {
public:
    std::uint32_t latestSecond() const noexcept override { return latest; }
    bool takeStamp(std::uint32_t second, double& arrival_s) noexcept override
    {
        for (Stamp& s : stamps) {
            if (s.second == second) {
                arrival_s = s.arrival_s;
                s.taken = true;
                return true;
            }
        }
        return false;
    }
    // A stamp of `second` arrives at `at_s` on the monotonic clock.
    void arrive(std::uint32_t second, double at_s)
    {
        stamps.push_back({second, at_s, false});
        if (stamps.size() > 4)
            stamps.erase(stamps.begin());
        latest = second;
    }

    struct Stamp {
        std::uint32_t second;
        double arrival_s;
        bool taken;
    };
    std::vector<Stamp> stamps;
    std::uint32_t latest = 0;
};

// A tracker on a two-channel input: the pulse on channel 0, the loop-back on channel 1.
class PulseTracker : public ::testing::Test {
protected:
    PulseTracker()
    {
        capture = zoztest::attachCapture(config.logger);
        tracker.start();
        fakeNow_ns = 0;
    }

    // Messages logged so far, after draining the logger.
    std::vector<std::string> logged()
    {
        config.logger.shutdown();
        return capture->messages();
    }

    // Plays `frames` of pulse channel made by `pulse(frame)` in blocks of `block` frames.
    template <typename Signal> void play(std::int64_t frames, std::uint32_t block, Signal pulse)
    {
        std::vector<float> input(2 * block);
        for (std::int64_t done = 0; done < frames;) {
            const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(block, frames - done));
            for (std::uint32_t i = 0; i < n; ++i) {
                input[2 * i] = pulse(tracker.totalFrames() + i);
                input[2 * i + 1] = 0.0f;
            }
            tracker.findPulse(input.data(), n);
            tracker.addFrames(n);
            done += n;
        }
    }

    // The pulses filed so far, in order (the ring is not consumed here).
    std::vector<GpsPulse> filed() const
    {
        std::vector<GpsPulse> pulses;
        for (int i = 0; i < tracker.writeIndex(); ++i)
            pulses.push_back(tracker.pulseAt(i));
        return pulses;
    }

    ZozuzoriInstanceConfig config;
    std::shared_ptr<zoztest::CapturingLogSink> capture;
    GpsStatusRecord status;
    FakeNmea nmea;
    GpsPulseTracker tracker{config, status, nmea, 2, rate, fakeClock};
};

// A pulse of height `level` and `width_s` seconds whose rising edge is centred on `edge` (any real
// frame position), rising and falling as a raised cosine over 4 frames: band-limited enough for
// its half-height point to be its position.
float pulseAt(double frame, double edge, double width_s, float level)
{
    auto rise = [](double x) { return x <= -2.0 ? 0.0 : x >= 2.0 ? 1.0 : 0.5 + 0.5 * std::sin(M_PI * x / 4.0); };
    const double v = rise(frame - edge) * (1.0 - rise(frame - edge - width_s * rate));
    return static_cast<float>(level * v);
}

// Deterministic noise, uniform in [-a, a]; below the pulse threshold, as a real input's is.
struct Noise {
    std::uint32_t state = 12345;
    float operator()(float a)
    {
        state = state * 1664525u + 1013904223u;
        return a * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
    }
};

} // namespace

TEST_F(PulseTracker, FindsEachPulseAtItsRisingEdgeToAFractionOfASample)
{
    // A sound card 25 ppm fast: 192,004.8 of its frames per GPS second, edges at fractional places.
    const double interval = rate * (1.0 + 25e-6);
    const double first = 100'000.3;
    Noise noise;
    // Odd blocks, so that edges straddle callbacks.
    play(static_cast<std::int64_t>(first + 9.5 * interval), 1001, [&](std::int64_t f) {
        const double x = static_cast<double>(f);
        const double k = std::max(0.0, std::floor((x - first + 0.5 * interval) / interval));
        return pulseAt(x, first + k * interval, 0.1, 0.5f) + noise(0.0005f);
    });

    const auto pulses = filed();
    ASSERT_EQ(pulses.size(), 10u) << "one pulse per edge, none from noise or falling edges";
    for (std::size_t k = 0; k < pulses.size(); ++k) {
        const double edge = first + static_cast<double>(k) * interval;
        // Positions count one frame before the search window's oldest sample. The crossing is
        // found on the windowed samples: where the edge lies, 15 to 18 frames into the window,
        // the window weighs it up to 4 % less than the top, which moves the half-height
        // crossing by up to 0.04 / 0.39 (the rise's steepest slope per frame) = 0.1 frames; the
        // noise (0.0005 against 0.2 per frame) adds under 0.01.
        EXPECT_NEAR(static_cast<double>(pulses[k].position) + pulses[k].fraction, edge - 1.0, 0.25) << k;
        EXPECT_GE(pulses[k].fraction, 0.0);
        EXPECT_LT(pulses[k].fraction, 1.0);
        EXPECT_FALSE(pulses[k].madeUp);
    }
    // Neighbouring pulses differ in that window weighting by less than 0.1 frames.
    EXPECT_NEAR(status.pulseInterval, interval, 0.1);
    EXPECT_TRUE(status.pulseLevelOk);
    EXPECT_TRUE(status.pulseLock);
    EXPECT_TRUE(status.pulsesReliable) << "the last eight intervals lie within 1/950 of the rate";
}

TEST_F(PulseTracker, NegativeGoingPulsesAreNotPulses)
{
    play(5 * rate, 4096, [](std::int64_t f) {
        return -pulseAt(static_cast<double>(f), static_cast<double>(100'000 + (f - 100'000) / rate * rate), 0.1, 0.5f);
    });
    EXPECT_TRUE(filed().empty());
    EXPECT_TRUE(status.pulseLevelOk) << "the level is there, only the polarity is wrong";
}

TEST_F(PulseTracker, NoPulseWithinHalfASecondOfAFiledOne)
{
    // Right after the start: nothing for half a second, so an edge at 0.4 s is not taken.
    const std::vector<double> edges = {76'800.0, 200'000.0, 276'800.0, 392'000.0};
    play(500'000, 1024, [&](std::int64_t f) {
        float v = 0.0f;
        for (double e : edges)
            v += pulseAt(static_cast<double>(f), e, 0.01, 0.5f);
        return v;
    });
    const auto pulses = filed();
    ASSERT_EQ(pulses.size(), 2u) << "the edges at 0.4 s after the start and 0.4 s after a pulse are ignored";
    EXPECT_NEAR(static_cast<double>(pulses[0].position) + pulses[0].fraction, 199'999.0, 0.25);
    EXPECT_NEAR(static_cast<double>(pulses[1].position) + pulses[1].fraction, 391'999.0, 0.25);
}

TEST_F(PulseTracker, ARealPulseSoonAfterAMadeUpOneCorrectsItsPosition)
{
    const double edge1 = 200'000.0;
    const double edge2 = edge1 + rate + 50'000; // late: after the output made one up
    play(395'000, 1024, [&](std::int64_t f) { return pulseAt(static_cast<double>(f), edge1, 0.01, 0.5f); });
    ASSERT_EQ(filed().size(), 1u);
    // The output makes the next pulse up one second after the first.
    tracker.matchNmeaStamp(199'999 + rate, 0.0, true);
    ASSERT_EQ(filed().size(), 2u);
    EXPECT_FALSE(status.pulseLock);
    play(100'000, 1024, [&](std::int64_t f) { return pulseAt(static_cast<double>(f), edge2, 0.01, 0.5f); });

    const auto pulses = filed();
    ASSERT_EQ(pulses.size(), 2u) << "the real pulse took the made-up one's place";
    EXPECT_NEAR(static_cast<double>(pulses[1].position) + pulses[1].fraction, edge2 - 1.0, 0.25);
    EXPECT_TRUE(pulses[1].madeUp) << "only its position changes";
    EXPECT_EQ(pulses[1].second, pulses[0].second + 1);
    const auto messages = logged();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind("Replacing previous pulse position (sample since fake pulse ", 0), 0u);
}

TEST_F(PulseTracker, ThePulseLevelFadesOverSevenSecondsAndLosingItClearsThePulseState)
{
    play(400'000, 1000, [](std::int64_t f) { return pulseAt(static_cast<double>(f), 200'000.0, 0.001, 1.0f); });
    ASSERT_EQ(filed().size(), 1u);
    EXPECT_TRUE(status.pulseLock);
    // The envelope decays by 1 - 1/rate per frame: below 0.001 after ln(1000) seconds (6.91 s)
    // from its peak; the decay factor in single precision is off by under 1 %.
    const std::int64_t peak = 200'000 + 192 + 15; // the top reaches the tested position
    play(
        peak + static_cast<std::int64_t>(6.84 * rate) - tracker.totalFrames(), 1000, [](std::int64_t) { return 0.0f; });
    EXPECT_TRUE(status.pulseLevelOk);
    EXPECT_TRUE(status.pulseLock);
    play(static_cast<std::int64_t>(0.14 * rate), 1000, [](std::int64_t) { return 0.0f; });
    EXPECT_FALSE(status.pulseLevelOk);
    EXPECT_FALSE(status.pulseLock);
    EXPECT_FALSE(status.pulsesMatchNmea);
}

// --- Pairing pulses with NMEA seconds, driven directly as the pulse search drives it. ---

namespace {

// Files a real pulse one second after the previous one, at `now_s` on the monotonic clock.
void pulse(GpsPulseTracker& tracker, std::int64_t position, double now_s)
{
    fakeNow_ns = static_cast<std::int64_t>(now_s * 1e9);
    tracker.matchNmeaStamp(position, 0.25, false);
}

} // namespace

TEST_F(PulseTracker, SecondsCountOnThroughMidnightWhenEveryStampArrivesAfterItsPulse)
{
    // The receiver sends the time of a second 0.3 s after its pulse: at each pulse the newest
    // stamp is the previous second's.
    std::uint32_t second = 86'395;
    nmea.arrive(second - 1, 0.3);
    std::vector<std::uint32_t> seconds;
    for (int k = 0; k < 10; ++k) {
        pulse(tracker, 1'000'000 + k * static_cast<std::int64_t>(rate), 1.0 + k);
        seconds.push_back(tracker.pulseAt(k).second);
        nmea.arrive(second, 1.3 + k);
        second = (second + 1) % 86'400;
    }
    EXPECT_EQ(seconds, (std::vector<std::uint32_t>{86'395, 86'396, 86'397, 86'398, 86'399, 0, 1, 2, 3, 4}));
    // The first pulse can only be placed from a stamp that is already old; after that the
    // seconds follow without a word, midnight included.
    EXPECT_EQ(logged(), (std::vector<std::string>{"Synced-to NMEA stamp is outdated - moving from 0 to 86395"}));
    EXPECT_TRUE(status.pulsesMatchNmea);
    EXPECT_TRUE(status.nmeaLock);
}

TEST_F(PulseTracker, WithoutNewStampsThePulsesCountOnAndTheNmeaFlagDrops)
{
    nmea.arrive(99, 0.3);
    for (int k = 0; k < 3; ++k) {
        pulse(tracker, 1'000'000 + k * static_cast<std::int64_t>(rate), 1.0 + k);
        nmea.arrive(100 + k, 1.3 + k);
    }
    // The reader falls silent after second 102 (arrived after the third pulse).
    pulse(tracker, 1'000'000 + 3 * static_cast<std::int64_t>(rate), 4.0);
    EXPECT_TRUE(status.nmeaLock) << "the stamp of 102 is new at this pulse";
    for (int k = 4; k < 7; ++k) {
        pulse(tracker, 1'000'000 + k * static_cast<std::int64_t>(rate), 1.0 + k);
        EXPECT_FALSE(status.nmeaLock);
        EXPECT_EQ(tracker.pulseAt(k).second, 100u + k);
    }
    EXPECT_TRUE(status.pulsesMatchNmea) << "once paired, pulses stay paired until a pulse is lost";
}

TEST_F(PulseTracker, StaleMissingAndContradictingStampsMoveTheCount)
{
    const struct {
        const char* what;
        std::uint32_t stampSecond;
        double arrivedAgo_s; // negative: the stamp is not in the reader's history
        std::uint32_t pulseSecond;
        const char* message;
    } cases[] = {
        {"outdated", 500, 0.25, 501, "Synced-to NMEA stamp is outdated - moving from 103 to 501"},
        {"missing", 500, -1.0, 501, "Synced-to NMEA stamp is outdated - moving from 103 to 501"},
        {"two ahead, fresh", 105, 0.05, 105, "NMEA stamp out of sync - moving from 103 to 105"},
        {"expected, fresh", 103, 0.05, 103, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ZozuzoriInstanceConfig cfg;
        auto cap = zoztest::attachCapture(cfg.logger);
        GpsStatusRecord st;
        FakeNmea source;
        GpsPulseTracker t{cfg, st, source, 2, rate, fakeClock};
        t.start();
        // Three pulses in order (seconds 100 to 102), so that 103 is expected next.
        source.arrive(99, 0.3);
        for (int k = 0; k < 3; ++k) {
            pulse(t, k * static_cast<std::int64_t>(rate), 1.0 + k);
            source.arrive(100 + k, 1.3 + k);
        }
        source.stamps.clear();
        if (c.arrivedAgo_s >= 0.0)
            source.arrive(c.stampSecond, 4.0 - c.arrivedAgo_s);
        else
            source.latest = c.stampSecond;
        pulse(t, 3 * static_cast<std::int64_t>(rate), 4.0);
        EXPECT_EQ(t.pulseAt(3).second, c.pulseSecond);
        EXPECT_EQ(t.expectedSecond(), c.pulseSecond + 1);

        cfg.logger.shutdown();
        std::vector<std::string> expected{"Synced-to NMEA stamp is outdated - moving from 0 to 100"};
        if (c.message != nullptr)
            expected.emplace_back(c.message);
        EXPECT_EQ(cap->messages(), expected);
    }
}

TEST_F(PulseTracker, EightIntervalsWithinTheBandMakeThePulsesReliable)
{
    // rate / 950 = 202.1 samples each side of 192,000.
    const struct {
        std::int64_t interval;
        bool reliable;
    } cases[] = {{192'202, true}, {192'203, false}, {191'798, true}, {191'797, false}, {192'000, true}};
    std::int64_t position = 1'000'000;
    tracker.matchNmeaStamp(position, 0.25, false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interval);
        for (int k = 0; k < 8; ++k) {
            position += c.interval;
            tracker.matchNmeaStamp(position, 0.25, false);
            if (k < 7 && c.reliable) {
                EXPECT_FALSE(status.pulsesReliable) << "an earlier interval is still in the history";
            }
        }
        EXPECT_EQ(status.pulsesReliable, c.reliable);
        EXPECT_EQ(status.pulseInterval, static_cast<float>(c.interval));
    }
    // A made-up pulse: nothing is reliable until eight real intervals have passed again. The real
    // pulse that comes just after it only takes its place.
    position += 192'000;
    tracker.matchNmeaStamp(position, 0.25, true);
    EXPECT_FALSE(status.pulsesReliable);
    EXPECT_FALSE(status.pulseLock);
    tracker.matchNmeaStamp(position + 100, 0.25, false);
    EXPECT_EQ(tracker.pulseAt(tracker.writeIndex() - 1).position, position + 100);
    for (int k = 0; k < 8; ++k) {
        EXPECT_FALSE(status.pulsesReliable) << k;
        position += 192'000;
        tracker.matchNmeaStamp(position, 0.25, false);
    }
    EXPECT_TRUE(status.pulsesReliable);
    EXPECT_TRUE(status.pulseLock);
}

TEST_F(PulseTracker, TheIntervalAverageSkipsTheFirstFiveReliableIntervalsAfterAStart)
{
    GpsPulseTracker fresh{config, status, nmea, 2, rate, fakeClock};
    EXPECT_EQ(fresh.pulseInterval(), 192'000.0) << "the nominal rate until the output starts";

    // Eight intervals fill the history: the eighth is the first reliable one.
    std::int64_t position = 0;
    for (int k = 0; k < 8; ++k)
        tracker.matchNmeaStamp(position += 192'010, 0.0, false);
    ASSERT_TRUE(status.pulsesReliable);
    EXPECT_EQ(tracker.pulseInterval(), 0.0);
    for (int k = 0; k < 4; ++k) {
        tracker.matchNmeaStamp(position += 192'010, 0.0, false);
        EXPECT_EQ(tracker.pulseInterval(), 0.0) << k;
    }
    tracker.matchNmeaStamp(position += 192'010, 0.0, false);
    EXPECT_NEAR(tracker.pulseInterval(), 192'010.0, 1e-6);
    tracker.matchNmeaStamp(position += 192'020, 0.0, false);
    // decay 0.99, gain 0.01: (0.99 * 0.01 * 192,010 + 0.01 * 192,020) / (0.99 * 0.01 + 0.01)
    EXPECT_NEAR(tracker.pulseInterval(), (0.99 * 192'010.0 + 192'020.0) / 1.99, 1e-6);
}
