#include "playout/BackupSwitchOver.h"

#include "playout/BackupSettings.h"
#include "playout/BackupSource.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t rate = 192'000;
constexpr std::uint32_t block = 1'024;
constexpr double blockSeconds = static_cast<double>(block) / rate;

// Records what the switch-over asks of the backup player.
struct FakeBackup : BackupSource {
    void read(float*, std::uint32_t, std::uint32_t, const StreamPilot&) noexcept override { }
    bool playing() const noexcept override { return playing_; }
    bool coversOutput() const noexcept override { return playing_; }
    void start() noexcept override
    {
        if (failed) {
            refusals++;
            return;
        }
        playing_ = true;
        events.push_back({'s', now});
    }
    void stop() noexcept override
    {
        playing_ = false;
        events.push_back({'x', now});
    }
    void releaseEvaluated() noexcept override { releases++; }

    struct Event {
        char what; // 's' start, 'x' stop
        double at; // seconds
    };
    std::vector<Event> events;
    bool playing_ = false;
    bool failed = false;
    int refusals = 0;
    int releases = 0;
    double now = 0.0;
};

// A loss pattern: stretches of whole blocks (the stream delivered) and short ones (it did not).
struct Stretch {
    double seconds;
    bool whole;
};

struct Played {
    std::vector<FakeBackup::Event> events;
    std::vector<bool> continuation; // per block
    double seconds = 0.0;
};

// The switch-over with a fake backup player and a clock that moves one block per pull.
struct Rig {
    Played play(const std::vector<Stretch>& pattern)
    {
        Played run;
        for (const Stretch& s : pattern) {
            // Stretch ends are rounded to whole blocks cumulatively, so none drifts by more than
            // half a block from its nominal time.
            const long first = std::lround(elapsed_s / blockSeconds);
            elapsed_s += s.seconds;
            const long blocks = std::lround(elapsed_s / blockSeconds) - first;
            for (long i = 0; i < blocks; ++i) {
                clock_ns += static_cast<std::int64_t>(blockSeconds * 1e9);
                backup.now = static_cast<double>(clock_ns) / 1e9;
                run.continuation.push_back(switchOver.step(&backup, block, s.whole, rate));
            }
        }
        run.events = backup.events;
        run.seconds = static_cast<double>(clock_ns) / 1e9;
        return run;
    }

    BackupSettings settings;
    FakeBackup backup;
    std::int64_t clock_ns = 0;
    double elapsed_s = 0.0;
    BackupSwitchOver switchOver{settings, [this] { return clock_ns; }};
};

class SwitchOverTest : public testing::Test, public Rig { };

// Expected switch decisions for loss patterns, with the dropout rule off: only a loss that lasts
// the whole timeout takes over, a single whole block in between starts the timer afresh, and the
// first whole block afterwards hands back.
TEST(SwitchOver, LossPatternsAgainstTheTimeout)
{
    struct Case {
        std::string name;
        bool enabled;
        std::vector<Stretch> pattern;
        std::vector<char> events; // in order
        // Seconds, within three blocks: stretch ends lie within half a block of their nominal
        // times, and a timer started by the first short block fires at the first block at or
        // after its timeout.
        std::vector<double> at;
    };
    const Case cases[] = {
        {"disabled: never", false, {{1, true}, {30, false}, {1, true}}, {}, {}},
        {"shorter than the timeout", true, {{1, true}, {9.9, false}, {1, true}}, {}, {}},
        {"a whole block resets the timer", true, {{1, true}, {6, false}, {blockSeconds, true}, {6, false}, {1, true}},
            {}, {}},
        {"the timeout, then the stream returns", true, {{1, true}, {12, false}, {2, true}}, {'s', 'x'},
            {11.0, 13.0 + blockSeconds}},
        {"two losses, two takeovers", true, {{1, true}, {11, false}, {1, true}, {10.5, false}, {1, true}},
            {'s', 'x', 's', 'x'}, {11.0, 12.0 + blockSeconds, 23.0, 23.5 + blockSeconds}},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.settings.enabled = c.enabled;
        rig.settings.timeoutSeconds = 10;
        const Played run = rig.play(c.pattern);
        ASSERT_EQ(run.events.size(), c.events.size()) << c.name;
        for (std::size_t i = 0; i < c.events.size(); ++i) {
            EXPECT_EQ(run.events[i].what, c.events[i]) << c.name;
            EXPECT_NEAR(run.events[i].at, c.at[i], 3 * blockSeconds) << c.name << ", event " << i;
        }
    }
}

TEST_F(SwitchOverTest, OnlyWholeBlocksWithAReleaseVerdictContinueTheStream)
{
    settings.enabled = false;
    Played run = play({{20 * blockSeconds, true}, {20 * blockSeconds, false}, {20 * blockSeconds, true}});
    const std::size_t n = run.continuation.size() / 3;
    for (std::size_t i = 0; i < run.continuation.size(); ++i)
        EXPECT_EQ(run.continuation[i], i < n || i >= 2 * n) << i;
    EXPECT_GT(backup.releases, 0); // a release with nothing playing still clears the report

    // Forced and enabled: the backup plays on a perfect stream and no block continues it.
    settings.enabled = true;
    settings.force = true;
    run = play({{0.5, true}});
    ASSERT_EQ(backup.events.size(), 1u);
    EXPECT_EQ(backup.events[0].what, 's');
    EXPECT_FALSE(run.continuation.back());
    // Cleared: the next whole block hands back and continues.
    settings.force = false;
    run = play({{blockSeconds, true}});
    ASSERT_EQ(backup.events.size(), 2u);
    EXPECT_EQ(backup.events[1].what, 'x');
    EXPECT_TRUE(run.continuation.back());
}

TEST_F(SwitchOverTest, ForceWithoutTheBackupEnabledDoesNothingAndDisablingDoesNotStopALostStream)
{
    settings.force = true;
    Played run = play({{1, true}});
    EXPECT_TRUE(backup.events.empty());
    EXPECT_TRUE(run.continuation.back());

    settings.force = false;
    settings.enabled = true;
    settings.timeoutSeconds = 1;
    play({{1.5, false}});
    ASSERT_EQ(backup.events.size(), 1u);
    settings.enabled = false; // while the stream is still lost: keeps playing
    play({{5, false}});
    EXPECT_EQ(backup.events.size(), 1u);
    EXPECT_TRUE(backup.playing());
    play({{blockSeconds, true}});
    ASSERT_EQ(backup.events.size(), 2u);
    EXPECT_EQ(backup.events[1].what, 'x');
}

TEST_F(SwitchOverTest, ARefusedStartIsRetriedEveryBlockAndTheReleaseClearsItsReport)
{
    settings.enabled = true;
    settings.timeoutSeconds = 1;
    backup.failed = true;
    play({{2, false}});
    EXPECT_GT(backup.refusals, 100); // every block after the timeout tries again
    const int releases = backup.releases;
    play({{blockSeconds, true}});
    EXPECT_EQ(backup.releases, releases + 1);
    EXPECT_FALSE(switchOver.lossTimerRunning);
}

// The dropout rule with W = 60 s, A = 5 s, on above 15 s of loss, off below 12 s, more than 2.5
// dropouts. Each 3-second dropout after a good stretch of at least A counts as its own 3 s plus
// A = 5 s (the recovery credit drains fully within its first half second) and adds one dropout
// (5 s of score / A). Between dropouts the loss drains at lossAtLastDrop / 60 per second and the
// score halves every 60 s. So:
// - after the first dropout the loss is 8 s, 6.7 s ten seconds later; after the second 14.7 s
//   with 1.9 dropouts, 12.2 s and 1.65 ten seconds later;
// - the third dropout passes 15 s of loss at once and 2.5 dropouts when its credit has drained:
//   it takes over within its first 0.6 s, long before the 10-second timeout;
// - afterwards about 20 s of loss drain at 0.34 s per second: the loss stays above the off level
//   for 24 s, while the count falls below 2.5 x 12/15 = 2 after about 20 s of decay; the backup
//   is held until then and handed back between 18 and 26 s after the dropout.
TEST_F(SwitchOverTest, RepeatedDropoutsShorterThanTheTimeoutTakeOverByTheDropoutRule)
{
    settings.enabled = true;
    settings.timeoutSeconds = 10;
    settings.dropoutRuleOn = true;
    settings.measureSeconds = 60.0f;
    settings.minimumDropoutSeconds = 5.0f;
    settings.onFraction = 0.25f;
    settings.offFraction = 0.2f;
    settings.minimumDropouts = 2.5f;
    const std::vector<Stretch> pattern{
        {20, true}, {3, false}, {10, true}, {3, false}, {10, true}, {3, false}, {40, true}};
    const Played run = play(pattern);
    ASSERT_EQ(run.events.size(), 2u);
    EXPECT_EQ(run.events[0].what, 's');
    EXPECT_GE(run.events[0].at, 46.0);
    EXPECT_LE(run.events[0].at, 46.6);
    EXPECT_EQ(run.events[1].what, 'x');
    EXPECT_GE(run.events[1].at, 49.0 + 18.0);
    EXPECT_LE(run.events[1].at, 49.0 + 26.0);
    // Held: whole blocks between the takeover and the hand-back do not continue the stream.
    const auto heldBlock = static_cast<std::size_t>((49.0 + 10.0) / blockSeconds);
    EXPECT_FALSE(run.continuation[heldBlock]);
    EXPECT_TRUE(run.continuation.back());
    // The published loss drains back towards 0 afterwards.
    EXPECT_LT(settings.measuredLoss.load(), 12.0f / 60.0f);

    // The same pattern with the rule off never takes over: every dropout is shorter than the
    // timeout.
    Rig fresh;
    fresh.settings.enabled = true;
    fresh.settings.timeoutSeconds = 10;
    EXPECT_TRUE(fresh.play(pattern).events.empty());
}

TEST_F(SwitchOverTest, AHeldVerdictKeepsTheLossTimerRunningThroughWholeBlocks)
{
    // A drop of 10 s against a timeout of 12 s leaves enough loss to hold (between 12 and 15 s
    // of loss at W = 60) but not to take over; the timer, started by the drop, keeps running
    // through the held whole blocks and takes over when it reaches the timeout.
    settings.enabled = true;
    settings.timeoutSeconds = 12;
    settings.dropoutRuleOn = true;
    settings.measureSeconds = 60.0f;
    settings.minimumDropoutSeconds = 5.0f;
    settings.minimumDropouts = 0.5f;
    const Played run = play({{20, true}, {10, false}, {5, true}});
    ASSERT_FALSE(run.events.empty());
    EXPECT_EQ(run.events[0].what, 's');
    EXPECT_NEAR(run.events[0].at, 32.0, 2 * blockSeconds);
}

// The detector's figures as its rules work them out.
TEST(DropoutDetector, ASingleShortBlockAfterAGoodStretchCountsItsLengthPlusFourTimesItTimesA)
{
    DropoutDetector d;
    const DropoutDetector::Limits limits{true, 180.0f, 5.0f, 0.25f, 0.2f, 2.5f};
    const float dt = static_cast<float>(blockSeconds);
    for (int i = 0; i < 2'000; ++i)
        d.measure(true, dt, limits);
    EXPECT_EQ(d.dropRecovery, 1.0f);
    d.measure(false, dt, limits);
    // dt + 4 dt A, less the drain of this block (max(1, 0) x dt / W).
    EXPECT_NEAR(d.lossLevel, dt + 4.0f * dt * 5.0f - dt / 180.0f, 1e-6);
    EXPECT_NEAR(d.dropoutScore, 4.0f * dt * 5.0f * std::exp2(-dt / 180.0f), 1e-6);
    EXPECT_NEAR(d.measuredLoss(), d.lossLevel / 180.0f, 1e-9);

    // A whole second of loss drains the credit, so it counts about its length plus A in all.
    for (int i = 0; i < 187; ++i)
        d.measure(false, dt, limits);
    EXPECT_EQ(d.dropRecovery, 0.0f);
    EXPECT_NEAR(d.lossLevel, 1.0 + 5.0, 0.1);
}

TEST(DropoutDetector, TheLossDrainsWithinTheWindowAndTheScoreHalvesEveryWindow)
{
    DropoutDetector d;
    const DropoutDetector::Limits limits{true, 60.0f, 5.0f, 0.25f, 0.2f, 2.5f};
    const float dt = 0.01f;
    for (int i = 0; i < 1'000; ++i)
        d.measure(true, dt, limits);
    for (int i = 0; i < 300; ++i)
        d.measure(false, dt, limits);
    const float loss = d.lossLevel;
    const float score = d.dropoutScore;
    ASSERT_GT(loss, 7.0f); // 3 s plus A, less the drain during the dropout
    ASSERT_GT(score, 4.0f);
    // Drains linearly at loss / W per second: half of it after W / 2.
    for (int i = 0; i < 3'000; ++i)
        d.measure(true, dt, limits);
    EXPECT_NEAR(d.lossLevel, loss / 2.0f, 0.01f * loss);
    EXPECT_NEAR(d.dropoutScore, score * std::sqrt(0.5f), 0.001f * score);
    for (int i = 0; i < 3'100; ++i)
        d.measure(true, dt, limits);
    EXPECT_EQ(d.lossLevel, 0.0f);
    EXPECT_EQ(d.lossAtLastDrop, 0.0f);
}

TEST(DropoutDetector, SettingsThatSwitchTheRuleOffOrShrinkTheWindow)
{
    const float dt = 0.01f;
    auto lossy = [&](DropoutDetector::Limits limits) {
        DropoutDetector d;
        int verdict = 0;
        for (int i = 0; i < 3'000; ++i)
            verdict = d.measure(i % 100 < 50, dt, limits);
        return std::pair{d, verdict};
    };
    const DropoutDetector::Limits base{true, 60.0f, 5.0f, 0.25f, 0.2f, 2.5f};
    EXPECT_EQ(lossy(base).second, DropoutDetector::takeOver);
    for (auto change : {+[](DropoutDetector::Limits& l) { l.onFraction = 0.0f; },
             +[](DropoutDetector::Limits& l) { l.offFraction = 0.0f; },
             +[](DropoutDetector::Limits& l) { l.ruleOn = false; },
             +[](DropoutDetector::Limits& l) { l.minimumDropoutSeconds = 0.0f; }}) {
        DropoutDetector::Limits limits = base;
        change(limits);
        EXPECT_EQ(lossy(limits).second, DropoutDetector::release);
    }
    DropoutDetector::Limits noMinimum = base;
    noMinimum.minimumDropoutSeconds = 0.0f;
    EXPECT_EQ(lossy(noMinimum).first.dropoutScore, 0.0f); // each dropout counts only its length

    // Lowering W scales loss and score in proportion at the next block; raising leaves them.
    auto [d, verdict] = lossy(base);
    const float loss = d.lossLevel;
    const float score = d.dropoutScore;
    DropoutDetector::Limits narrower = base;
    narrower.measureSeconds = 30.0f;
    DropoutDetector lowered = d;
    lowered.measure(true, 0.0f, narrower);
    EXPECT_NEAR(lowered.lossLevel, loss / 2.0f, 1e-4f);
    EXPECT_NEAR(lowered.dropoutScore, score / 2.0f, 1e-4f);
    DropoutDetector::Limits wider = base;
    wider.measureSeconds = 120.0f;
    DropoutDetector raised = d;
    raised.measure(true, 0.0f, wider);
    EXPECT_EQ(raised.lossLevel, loss);
    EXPECT_EQ(raised.dropoutScore, score);

    // A window that is no positive number (a hand-edited file) releases and publishes 0 rather
    // than dividing by it.
    for (const float w : {0.0f, -10.0f, std::nanf("")}) {
        DropoutDetector::Limits broken = base;
        broken.measureSeconds = w;
        DropoutDetector e = d;
        EXPECT_EQ(e.measure(false, dt, broken), DropoutDetector::release);
        EXPECT_EQ(e.measuredLoss(), 0.0f);
        EXPECT_TRUE(std::isfinite(e.lossLevel));
    }
}

} // namespace
