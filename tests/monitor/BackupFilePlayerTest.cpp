#include "monitor/BackupFilePlayer.h"

#include "foundation/InstanceConfig.h"
#include "playout/BackupSettings.h"
#include "playout/StreamPilot.h"

#include "tests/support/ClickBand.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/WavWriter.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t backupRate = 192'000;
constexpr std::uint32_t blockFrames = 1'024;

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5'000ms)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Ramp file of distinct values: sample k holds (k + 1) / 4096, so every sample names its frame.
std::vector<float> ramp(std::size_t frames)
{
    std::vector<float> v(frames);
    for (std::size_t k = 0; k < frames; ++k)
        v[k] = static_cast<float>(k + 1) / 4096.0f;
    return v;
}

long frameOf(float value)
{
    return std::lround(static_cast<double>(value) * 4096.0) - 1;
}

// The stream's pilot alone, as the output's reader gives it: `level(k)` for the stream's sample k,
// the block read last beginning at sample `first`.
struct TestPilot final : StreamPilot {
    std::function<float(std::size_t)> level = [](std::size_t) { return 0.0f; };
    std::size_t first = 0;
    void pilotOf(float* out, std::uint32_t from, std::uint32_t count) const noexcept override
    {
        for (std::uint32_t i = 0; i < count; ++i)
            out[i] = level(first + from + i);
    }
};

// What a run of BackupPlayerTest::returnDuringFadeIn played.
struct ReturnRun {
    std::vector<float> out;
    std::size_t returnAt = 0; // the first block the ring filled again
    std::size_t programmeAt = 0; // the programme's first sample
};

class BackupPlayerTest : public testing::Test {
protected:
    BackupPlayerTest()
    {
        config.clock = [this] { return ticks.load(); };
        settings.enabled = true;
        settings.timeoutSeconds = 10;
    }

    static BackupFilePlayer::Options fast()
    {
        BackupFilePlayer::Options options;
        options.watchInterval = 50ms;
        return options;
    }

    void make(BackupFilePlayer::Options options = fast())
    {
        player = std::make_unique<BackupFilePlayer>(config, settings, std::move(options));
    }

    std::string write(const std::string& name, const std::vector<float>& samples, zoztest::WavWriter w = {})
    {
        std::string path = folder / name;
        w.write(path, samples);
        return path;
    }

    // At least `samples` samples in blocks as the output path hands them over, paced like a sound
    // card: while the player needs
    // its ring, each block waits until the reader thread has put a whole block there, after any
    // rewind (the reader easily outruns real time; tests call read as fast as they can).
    std::vector<float> pull(std::size_t samples, float stream)
    {
        std::vector<float> out;
        std::vector<float> block(blockFrames);
        while (out.size() < samples) {
            std::fill(block.begin(), block.end(), stream);
            // A failed file still open plays on to its loop point, so the wait ends only once the
            // reader has let go of it: pulling faster than real time must not outrun the reader.
            if (player->playing() || player->switchedOver())
                waitUntil(
                    [&] {
                        return (player->buffered() >= blockFrames && !player->rewinding())
                            || (player->failed() && !player->fileOpen());
                    },
                    2'000ms);
            player->read(block.data(), blockFrames, 0, streamPilot);
            out.insert(out.end(), block.begin(), block.end());
        }
        return out; // whole blocks: what was played, all of it
    }

    // The stream lost for the timeout, the backup fading in over the pilot generated through the
    // gap, and the stream back before the fade-in ended (an outage just longer than the timeout):
    // the first block the ring fills again is still pilot (the stream's programme comes one delay
    // after its packets), and the switch-over stops the backup at that block's end. Plays that
    // with `file` as the backup, in blocks of `frames`: blocks of `pilot` that the ring could not
    // fill until `fadedIn`
    // samples after the start, then whole blocks, `pilot` until `programmeAfter` samples after the
    // return and `pilot` with `programme` from there on.
    ReturnRun returnDuringFadeIn(const std::vector<float>& file, std::uint32_t frames, std::size_t fadedIn,
        std::size_t programmeAfter, const std::function<float(std::size_t)>& pilot,
        const std::function<float(std::size_t)>& programme);

    // Operator messages that contain `part`.
    int messages(const std::string& part)
    {
        int n = 0;
        for (const StatusMessage& m : config.statusMessages.ringCopy()) {
            if (m.kind != STATUS_EMPTY && std::string(m.text).find(part) != std::string::npos)
                ++n;
        }
        return n;
    }

    zoztest::TemporaryFolder folder;
    TestPilot streamPilot;
    std::atomic<std::int64_t> ticks{1'700'000'000LL * platform::ticksPerSecond};
    ZozuzoriInstanceConfig config;
    BackupSettings settings;
    std::unique_ptr<BackupFilePlayer> player;
};

// Switch-over and return: the backup rises linearly over exactly one second (192,000 samples)
// from the first block the ring can fill, replaces the stream, and falls back over one second.
TEST_F(BackupPlayerTest, CrossfadesInAndOutOverOneSecond)
{
    settings.setPath(write("level.wav", std::vector<float>(48'000, 0.5f)));
    make();
    EXPECT_FALSE(player->failed());

    player->start();
    const auto in = pull(backupRate + 4'096, 0.0f);
    for (std::uint32_t i = 0; i < backupRate; ++i)
        ASSERT_NEAR(in[i], 0.5f * (static_cast<float>(i) / static_cast<float>(backupRate)), 1e-7) << i;
    for (std::uint32_t i = backupRate; i < in.size(); ++i)
        ASSERT_EQ(in[i], 0.5f) << i;
    EXPECT_TRUE(player->switchedOver());

    player->stop();
    const auto out = pull(backupRate + 4'096, 0.25f);
    for (std::uint32_t i = 0; i < backupRate; ++i) {
        const float g = static_cast<float>(i) / static_cast<float>(backupRate);
        ASSERT_NEAR(out[i], 0.5f * (1.0f - g) + 0.25f * g, 1e-7) << i;
    }
    for (std::uint32_t i = backupRate; i < out.size(); ++i)
        ASSERT_EQ(out[i], 0.25f) << i;
    EXPECT_FALSE(player->switchedOver());
    EXPECT_EQ(player->ringShortfalls(), 0u);
    EXPECT_EQ(messages("Started backup file player"), 1);
    EXPECT_EQ(messages("Stopped backup file player"), 1);

    // Idle: the reader thread closes the file and notes when.
    ASSERT_TRUE(waitUntil([&] { return !player->fileOpen(); }));
    EXPECT_EQ(player->stopTime(), ticks.load());
}

// The stream comes back after its buffer's delay: until then the output plays the pilot it
// generates through the gap. The hand-back waits on the backup for the stream's first programme
// and crosses from the backup into the programme itself: the two weights add up to one all the
// way, and the programme's rises from its first sample, never the pilot's alone. A hole later
// in the fade (a lost packet) does not hold it up.
TEST_F(BackupPlayerTest, TheHandBackWaitsForTheStreamsProgrammeAndCrossesIntoIt)
{
    settings.setPath(write("level.wav", std::vector<float>(48'000, 0.5f)));
    make();
    player->start();
    pull(backupRate + 4'096, 0.0f);
    ASSERT_TRUE(player->switchedOver());

    // A block as the output path hands it over: pilot (0.1) before `programmeFrom`, then a
    // programme of +-0.25 from sample to sample, which tells its weight from the backup's.
    streamPilot.level = [](std::size_t) { return 0.1f; };
    std::vector<float> out;
    std::vector<float> block(blockFrames);
    const auto play = [&](std::uint32_t programmeFrom) {
        for (std::uint32_t i = 0; i < blockFrames; ++i)
            block[i] = i < programmeFrom ? 0.1f : (i % 2 == 0 ? 0.25f : -0.25f);
        if (player->playing() || player->switchedOver())
            waitUntil([&] { return player->buffered() >= blockFrames; }, 2'000ms);
        player->read(block.data(), blockFrames, programmeFrom, streamPilot);
        out.insert(out.end(), block.begin(), block.end());
    };
    player->stop();
    for (int b = 0; b < 20; ++b)
        play(blockFrames); // pilot alone: the backup stays whole
    for (const float x : out)
        ASSERT_EQ(x, 0.5f);
    EXPECT_TRUE(player->coversOutput()); // the silence reports count this pilot as covered
    const std::size_t programmeAt = out.size() + 300;
    play(300);
    EXPECT_FALSE(player->coversOutput());
    while (out.size() < programmeAt + backupRate + 2 * blockFrames)
        play(out.size() > programmeAt + backupRate / 3 && out.size() < programmeAt + backupRate / 3 + blockFrames
                ? blockFrames // a hole of a block
                : 0);
    for (std::size_t i = 0; i < programmeAt; ++i)
        ASSERT_EQ(out[i], 0.5f) << i;

    // Pairs of samples: the backup's weight from their sum, the programme's from their difference
    // (the weights move by 1 / 192,000 a sample). Within the hole the programme is pilot.
    double halfWay = 0.0;
    for (std::size_t i = programmeAt; i + 1 < programmeAt + backupRate; i += 2) {
        const std::size_t k = i - programmeAt;
        const double expected = (static_cast<double>(k) + 0.5) / backupRate;
        const double backupWeight = (out[i] + out[i + 1]) / 2.0 / 0.5;
        const bool hole = i >= programmeAt + backupRate / 3 - 2'048 && i < programmeAt + backupRate / 3 + 2'048;
        if (!hole) {
            const double programmeWeight = (out[i] - out[i + 1]) / 0.5; // +0.25 at even samples
            ASSERT_NEAR(backupWeight + programmeWeight, 1.0, 1e-5) << k;
            ASSERT_NEAR(programmeWeight, expected, 1e-5) << k;
            if (k == backupRate / 2)
                halfWay = programmeWeight;
        }
    }
    EXPECT_GE(halfWay, 0.5);
    for (std::size_t i = programmeAt + backupRate; i < out.size(); ++i)
        ASSERT_EQ(out[i], (i - programmeAt) % 2 == 0 ? 0.25f : -0.25f) << i;
    EXPECT_FALSE(player->switchedOver());
}

ReturnRun BackupPlayerTest::returnDuringFadeIn(const std::vector<float>& file, std::uint32_t frames,
    std::size_t fadedIn, std::size_t programmeAfter, const std::function<float(std::size_t)>& pilot,
    const std::function<float(std::size_t)>& programme)
{
    settings.setPath(write("return.wav", file));
    make();
    player->start();
    ReturnRun run;
    std::vector<float> block(frames);
    std::size_t k = 0;
    bool returned = false;
    while (!returned || k < run.programmeAt + backupRate + 4 * frames) {
        if (!returned && k >= fadedIn) {
            returned = true;
            run.returnAt = k;
            run.programmeAt = k + programmeAfter;
        }
        std::uint32_t programmeFrom = frames;
        for (std::uint32_t i = 0; i < frames; ++i) {
            const std::size_t x = k + i;
            const bool carries = returned && x >= run.programmeAt;
            block[i] = pilot(x) + (carries ? programme(x - run.programmeAt) : 0.0f);
            if (carries)
                programmeFrom = std::min(programmeFrom, i);
        }
        // Paced like a sound card: each block waits until the reader thread has put a whole block
        // into the ring, so that the fade-in starts at the first block and runs on without a stall.
        if (player->playing() || player->switchedOver())
            waitUntil([&] { return player->buffered() >= frames; }, 2'000ms);
        streamPilot.level = pilot;
        streamPilot.first = k;
        player->read(block.data(), frames, programmeFrom, streamPilot);
        run.out.insert(run.out.end(), block.begin(), block.end());
        // The switch-over at the end of the pull: the first whole block hands the output back.
        if (returned && k == run.returnAt)
            player->stop();
        k += frames;
    }
    return run;
}

// A stream that comes back while the backup still fades in is handed back as the backup hands back
// a stream that comes back later: the crossfade holds the level it reached (neither rising into
// the backup nor falling into the pilot generated through the gap, which would play alone) until
// the stream's programme comes; the programme then rises from silence at the fade's own pace, as
// it rises out of the whole backup, over the stream's pilot, which keeps the weight it had; once
// the programme has reached that weight the crossfade goes on into it. With the shortest delay the
// programme comes 1,056 samples (a quarter of the delay) after the ring fills again, where the
// block that the returning stream is placed with lands at the earliest: within the first whole
// block when the output stage pulls 4,096 samples at a time (the programme then comes back while
// the fade-in still runs).
// - The weights, from two runs whose files differ (0.5 and -0.3) over a stream of pilot 0.1 and a
//   programme of +-0.25 from sample to sample (so that a pair of samples tells the programme's
//   weight from the pilot's): backup and stream pilot add up to one at every sample, and no weight
//   moves by more than the fade's own step of 1 / 192,000 a sample anywhere; from the stop to the
//   programme the backup holds, so the pilot the stream brought back never falls below the share
//   it had; the programme rises from silence, never above the pilot's weight, and (where it comes
//   after the stop) along the ordinary hand-back's line: 1 / 192,000 a sample from its first.
// - The hand-back as heard, with a backup composite (a 750 Hz tone and its own 19 kHz pilot), the
//   stream's pilot in another phase and a 1,210 Hz programme that either sets in over 512 samples
//   (the chain's fade-in after a gap, one modulator overlap) or comes back mid-tone, at its peak (a
//   network outage): the band from 3 to 15 kHz, where a click shows, stays below -50 dB of the
//   programme across the return, the hold and the hand-back, sample by sample and in 5-ms RMS (the
//   steps of the delay are held to the same).
TEST_F(BackupPlayerTest, AStreamBackDuringTheFadeInHoldsTheLevelReachedAndCrossesIntoTheProgramme)
{
    struct Case {
        const char* name;
        std::size_t fadedIn; // samples of the fade-in before the return
        std::size_t programmeAfter;
        std::uint32_t frames = blockFrames; // per pull
    };
    // Returns at a share of the fade-in, in whole blocks.
    const auto at
        = [](double share) { return static_cast<std::size_t>(share * backupRate / blockFrames) * blockFrames; };
    const Case cases[] = {
        {"back at 0.1 of the fade-in at the shortest delay", at(0.1), 1'056},
        {"back at 0.2 of the fade-in at the shortest delay", at(0.2), 1'056},
        {"back at 0.3 of the fade-in at the shortest delay", at(0.3), 1'056},
        {"back at 0.5 of the fade-in at the shortest delay", at(0.5), 1'056},
        {"back a third into the fade-in, the programme a quarter second later", 64 * blockFrames, 48'000},
        {"back a third into the fade-in at the shortest delay, pulls of 4,096", 16 * 4'096, 1'056, 4'096},
        {"back at 0.1 of the fade-in at the shortest delay, pulls of 4,096", 5 * 4'096, 1'056, 4'096},
        {"back late in the fade-in at the shortest delay", 180 * blockFrames, 1'056},
        {"back early in the fade-in, the programme a second later", 4 * blockFrames, backupRate},
        {"back after the fade-in (the ordinary hand-back)", 200 * blockFrames, 48'000},
    };
    constexpr double pi = 3.141592653589793;
    constexpr double fadeStep = 1.0 / backupRate;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto flat = [](float v) { return [v](std::size_t) { return v; }; };
        const auto alternating = [](std::size_t j) { return j % 2 == 0 ? 0.25f : -0.25f; };
        const ReturnRun a = returnDuringFadeIn(
            std::vector<float>(48'000, 0.5f), c.frames, c.fadedIn, c.programmeAfter, flat(0.1f), alternating);
        const ReturnRun b = returnDuringFadeIn(
            std::vector<float>(48'000, -0.3f), c.frames, c.fadedIn, c.programmeAfter, flat(0.1f), alternating);
        ASSERT_EQ(a.out.size(), b.out.size());
        ASSERT_EQ(a.programmeAt, b.programmeAt);
        const std::size_t stoppedAt = a.returnAt + c.frames; // the first block after the stop
        const std::size_t crossAt = std::max(a.programmeAt, stoppedAt);
        // Per sample the backup's weight; the pilot's and the programme's per pair of samples
        // from the programme on (before it, the programme's is 0).
        std::vector<double> backup(a.out.size());
        std::vector<double> pilot(a.out.size());
        std::vector<double> programme(a.out.size(), 0.0);
        for (std::size_t k = 0; k < a.out.size(); ++k) {
            backup[k] = (a.out[k] - b.out[k]) / 0.8;
            pilot[k] = (a.out[k] - 0.5 * backup[k]) / 0.1;
        }
        for (std::size_t k = a.programmeAt; k + 1 < a.out.size(); k += 2) {
            const double first = a.out[k] - 0.5 * backup[k];
            const double second = a.out[k + 1] - 0.5 * backup[k + 1];
            pilot[k] = pilot[k + 1] = (first + second) / 2.0 / 0.1;
            programme[k] = programme[k + 1] = (first - second) / 2.0 / 0.25;
        }
        double worstSum = 0.0; // |backup + pilot - 1|
        double largestMove = 0.0; // of the backup's weight from one sample to the next
        double largestPairMove = 0.0; // of the pilot's or the programme's from one pair to the next
        double largestFall = 0.0; // of the pilot's share from the stop on
        double worstHold = 0.0; // the backup off the level it held at the stop, before the programme
        double worstLine = 0.0; // the programme off the hand-back's line, where it came after the stop
        double aboveThePilot = 0.0; // the programme's weight above the pilot's
        const double held = backup[stoppedAt];
        for (std::size_t k = 0; k + 1 < a.out.size(); ++k) {
            worstSum = std::max(worstSum, std::abs(backup[k] + pilot[k] - 1.0));
            if (k > 0)
                largestMove = std::max(largestMove, std::abs(backup[k] - backup[k - 1]));
            if (k >= a.programmeAt + 2 && (k - a.programmeAt) % 2 == 0)
                largestPairMove = std::max(largestPairMove,
                    std::max(std::abs(pilot[k] - pilot[k - 2]), std::abs(programme[k] - programme[k - 2])));
            if (k > stoppedAt)
                largestFall = std::max(largestFall, pilot[k - 1] - pilot[k]);
            if (k >= stoppedAt && k < crossAt)
                worstHold = std::max(worstHold, std::abs(backup[k] - held));
            aboveThePilot = std::max(aboveThePilot, programme[k] - pilot[k]);
            if (a.programmeAt >= stoppedAt && k >= a.programmeAt && (k - a.programmeAt) % 2 == 0) {
                // The pair's mean position on the line.
                const double line = std::min(1.0, (static_cast<double>(k - a.programmeAt) + 0.5) * fadeStep);
                worstLine = std::max(worstLine, std::abs(programme[k] - line));
            }
        }
        EXPECT_LT(worstSum, 1e-5);
        EXPECT_LE(largestMove, fadeStep + 1e-6) << "the backup's weight stepped";
        EXPECT_LE(largestPairMove, 2.0 * fadeStep + 1e-5) << "the pilot's or the programme's weight stepped";
        EXPECT_LT(programme[a.programmeAt], 2.0 * fadeStep + 1e-5) << "the programme entered above silence";
        EXPECT_LT(aboveThePilot, 1e-5);
        // A pair's programme weights differ by up to a fade step, which moves the pair's mean, and
        // so the pilot's measure, by 0.25 / 2 of it against the pilot's 0.1.
        EXPECT_LT(largestFall, 1.25 * fadeStep + 1e-6) << "the pilot the stream brought back fell towards the backup";
        EXPECT_LT(worstHold, 1e-5) << "the backup moved before the programme came";
        EXPECT_LT(worstLine, 1e-5);
        EXPECT_NEAR(programme[a.out.size() - 2], 1.0, 1e-5) << "handed back";
        EXPECT_NEAR(backup.back(), 0.0, 1e-6) << "handed back";
        EXPECT_FALSE(player->switchedOver());

        // The backup composite: 768 samples hold whole cycles of both its tone and its pilot.
        std::vector<float> composite(100 * 768);
        for (std::size_t i = 0; i < composite.size(); ++i)
            composite[i] = static_cast<float>(0.3 * std::sin(2.0 * pi * 750.0 * static_cast<double>(i) / backupRate)
                + 0.09 * std::sin(2.0 * pi * 19.0 * static_cast<double>(i % 192) / 192.0));
        constexpr double toneLevel = 0.4;
        constexpr double onset = 512.0;
        const auto streamPilot = [](std::size_t k) {
            return static_cast<float>(0.09 * std::sin(2.0 * pi * 19.0 * static_cast<double>(k % 192) / 192.0 + 1.0));
        };
        const auto tone = [](std::size_t j) {
            const double x = static_cast<double>(j);
            const double rise = x < onset ? 0.5 - 0.5 * std::cos(pi * (x + 0.5) / onset) : 1.0;
            return static_cast<float>(rise * toneLevel * std::sin(2.0 * pi * 1'210.0 * x / backupRate));
        };
        const auto midTone = [](std::size_t j) {
            return static_cast<float>(toneLevel * std::cos(2.0 * pi * 1'210.0 * static_cast<double>(j) / backupRate));
        };
        for (const bool mid : {false, true}) {
            SCOPED_TRACE(mid ? "the programme back mid-tone" : "the programme set in over 512 samples");
            const ReturnRun heard = returnDuringFadeIn(composite, c.frames, c.fadedIn, c.programmeAfter, streamPilot,
                mid ? std::function<float(std::size_t)>(midTone) : std::function<float(std::size_t)>(tone));
            const std::size_t from = heard.returnAt - 2'000;
            const std::size_t to = heard.programmeAt + 20'000;
            const double peak = zoztest::largestBandSample(heard.out, from, to);
            EXPECT_LT(20.0 * std::log10(peak / toneLevel), -50.0) << "dB of the programme, sample by sample";
            const double rms = zoztest::largestBandRms(heard.out, from, to, 960);
            EXPECT_LT(20.0 * std::log10(rms / (toneLevel / std::sqrt(2.0))), -50.0) << "dB of the programme, 5-ms RMS";
        }
    }
}

// A stop while the backup still rises, and a start while it still falls, turn the crossfade round
// from the level reached: the output never steps by more than the fade's own slope.
TEST_F(BackupPlayerTest, TurningACrossfadeRoundLeavesNoStep)
{
    settings.setPath(write("level.wav", std::vector<float>(48'000, 0.5f)));
    make();
    player->start();
    std::vector<float> all = pull(backupRate / 2, 0.0f);
    player->stop();
    auto more = pull(backupRate / 4, 0.0f);
    all.insert(all.end(), more.begin(), more.end());
    EXPECT_TRUE(player->switchedOver()); // still falling, file still open
    player->start();
    more = pull(backupRate, 0.0f);
    all.insert(all.end(), more.begin(), more.end());
    EXPECT_TRUE(player->switchedOver());
    EXPECT_EQ(all.back(), 0.5f);

    // The slope of a one-second fade from 0 to 0.5, plus float rounding.
    float largest = 0.0f;
    for (std::size_t i = 1; i < all.size(); ++i)
        largest = std::max(largest, std::abs(all[i] - all[i - 1]));
    EXPECT_LE(largest, 0.5f / static_cast<float>(backupRate) + 1e-7f);
    // The first turn came at a quarter of full level, where an abrupt switch back to the stream
    // would have stepped by 0.25.
    EXPECT_NEAR(all[backupRate / 2], 0.25f, 1e-5);
}

// A start goes on where the reader stopped or rewinds to the front, by the rewind time: 0 always,
// 24 hours never, otherwise once that long has passed since the file was closed.
TEST_F(BackupPlayerTest, RewindsByTheRewindTime)
{
    const std::size_t length = 400'000; // longer than a takeover reads
    settings.setPath(write("ramp.wav", ramp(length)));
    make();

    // Plays a takeover: returns the file frame the fade-in started at and checks that every
    // sample on the backup follows its predecessor in the file. A rewinding start lets a block or
    // two of the stream (0 here) through while the reader thread goes back to the front; the fade
    // starts at the first sample of the first block after that, with gain 0.
    auto takeover = [&] {
        player->start();
        const auto in = pull(backupRate + 16 * blockFrames, 0.0f);
        const auto nonZero = std::find_if(in.begin(), in.end(), [](float x) { return x != 0.0f; });
        EXPECT_NE(nonZero, in.end());
        const std::size_t fade = static_cast<std::size_t>(nonZero - in.begin()) - 1;
        EXPECT_EQ(fade % blockFrames, 0u);
        const float g = 512.0f / static_cast<float>(backupRate);
        const long first = (frameOf(in[fade + 512] / g) - 512 + static_cast<long>(length)) % static_cast<long>(length);
        for (std::size_t i = fade + backupRate + 1; i < in.size(); ++i)
            EXPECT_EQ(frameOf(in[i]), (frameOf(in[i - 1]) + 1) % static_cast<long>(length)) << i;
        player->stop();
        pull(backupRate + blockFrames, 0.0f);
        EXPECT_TRUE(waitUntil([&] { return !player->fileOpen(); }));
        return first;
    };

    // Going on: from the frame after the last one read. A chunk that the reader thread read while
    // the output was handed back may still wait in the ring and play first; it is the chunk just
    // before that frame, so the file still runs on without a jump.
    auto continues = [&](long first, std::int64_t next) {
        return first == next || first == next - static_cast<long>(BackupFilePlayer::chunkFrames);
    };
    settings.rewindSeconds = BackupSettings::neverRewind + 1; // 24 h: never
    EXPECT_EQ(takeover(), 0);
    std::int64_t next = player->filePosition();
    EXPECT_PRED2(continues, takeover(), next);

    settings.rewindSeconds = 0; // always
    EXPECT_NE(player->filePosition(), 0);
    EXPECT_EQ(takeover(), 0);

    settings.rewindSeconds = 3'600;
    next = player->filePosition();
    ticks = player->stopTime() + 3'599LL * platform::ticksPerSecond;
    EXPECT_PRED2(continues, takeover(), next);
    ticks = player->stopTime() + 3'600LL * platform::ticksPerSecond;
    EXPECT_EQ(takeover(), 0);
}

// The file loops without a gap; and through takeovers and hand-backs in quick succession, the
// ring emptied from the consumer side each time while the reader thread refills it, every sample
// on the backup is still the successor of the one before: no stale or torn sample slipped through.
TEST_F(BackupPlayerTest, LoopsWithoutAGapAndKeepsFileOrderThroughManyTakeovers)
{
    const std::size_t length = 1'500; // shorter than a read chunk and not a multiple of it
    settings.setPath(write("ramp.wav", ramp(length)));
    settings.rewindSeconds = 0;
    make();
    for (int round = 0; round < 12; ++round) {
        player->start();
        const auto in = pull(2 * backupRate, 0.0f);
        // On the backup a second after the first block that took part in the fade (a rewinding
        // start lets a block or two of the stream through first).
        const auto nonZero = std::find_if(in.begin(), in.end(), [](float x) { return x != 0.0f; });
        ASSERT_NE(nonZero, in.end());
        const std::size_t on = static_cast<std::size_t>(nonZero - in.begin()) + backupRate;
        for (std::size_t i = on; i < in.size(); ++i)
            ASSERT_EQ(frameOf(in[i]), (frameOf(in[i - 1]) + 1) % static_cast<long>(length)) << round << ", " << i;
        player->stop();
        pull(round % 2 == 0 ? backupRate + blockFrames : backupRate / 3, 0.0f); // hand back whole or turn round
        if (round % 2 == 1) {
            EXPECT_TRUE(player->switchedOver());
        }
    }
    EXPECT_EQ(player->ringShortfalls(), 0u);
}

// Every kind of unusable backup file gets one operator message naming the problem, refuses the
// takeover (reported once per loss episode) and leaves the stream as it is.
TEST_F(BackupPlayerTest, EveryKindOfBadFileIsReportedOnceAndLeavesTheStreamAlone)
{
    struct Case {
        std::string name;
        std::function<std::string()> make; // the path
        std::string message;
        bool libraryMissing = false;
    };
    zoztest::WavWriter fortyEight;
    fortyEight.sampleRate_hz = 48'000;
    zoztest::WavWriter stereo;
    stereo.channels = 2;
    const std::vector<Case> cases{
        {"missing", [&] { return folder / "nowhere.wav"; }, "Failed to open backup file: No such file or directory"},
        {"not a sound file",
            [&] {
                zoztest::WavWriter::writeBytes(folder / "text.wav", std::vector<std::uint8_t>(4'000, 'x'));
                return folder / "text.wav";
            },
            "Failed to open backup file: "},
        {"a folder", [&] { return folder.path(); }, "Failed to open backup file: "},
        {"wrong rate", [&] { return write("48k.wav", std::vector<float>(48'000, 0.1f), fortyEight); },
            "please provide a mono file at 192000 Hz samplerate (provided: 1 ch 48000 Hz)"},
        {"stereo", [&] { return write("stereo.wav", std::vector<float>(2'000, 0.1f), stereo); },
            "please provide a mono file at 192000 Hz samplerate (provided: 2 ch 192000 Hz)"},
        {"header cut short",
            [&] {
                auto bytes = zoztest::WavWriter{}.bytes(std::vector<float>(1'000, 0.1f));
                bytes.resize(30);
                zoztest::WavWriter::writeBytes(folder / "cut.wav", bytes);
                return folder / "cut.wav";
            },
            "Failed to open backup file: "},
        {"no audio", [&] { return write("empty.wav", {}); }, "Backup file contains no audio: "},
        {"library missing", [&] { return write("good.wav", std::vector<float>(2'000, 0.1f)); },
            "Failed to open backup file: Libsndfile not available", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZozuzoriInstanceConfig local;
        BackupSettings localSettings;
        localSettings.enabled = true;
        localSettings.setPath(c.make());
        BackupFilePlayer::Options options = fast();
        if (c.libraryMissing)
            options.loaderFactory
                = [] { return std::make_unique<platform::LibsndFileLoaderImplementation>("libsndfile-absent.so.9"); };
        BackupFilePlayer bad(local, localSettings, options);
        EXPECT_TRUE(bad.failed());

        std::vector<float> block(blockFrames);
        for (int attempt = 0; attempt < 50; ++attempt) {
            bad.start();
            std::fill(block.begin(), block.end(), 0.3f);
            bad.read(block.data(), blockFrames, 0, streamPilot);
            ASSERT_TRUE(std::all_of(block.begin(), block.end(), [](float x) { return x == 0.3f; }));
        }
        bad.releaseEvaluated(); // a whole block: the next episode reports again
        bad.start();
        EXPECT_FALSE(bad.playing());
        std::this_thread::sleep_for(200ms); // four watch passes: nothing changed, nothing re-checked

        int problem = 0;
        int refusals = 0;
        for (const StatusMessage& m : local.statusMessages.ringCopy()) {
            const std::string text = m.text;
            if (m.kind == STATUS_EMPTY)
                continue;
            if (text.find(c.message) != std::string::npos)
                ++problem;
            if (text.find("Backup player start requested, but cannot start") != std::string::npos)
                ++refusals;
        }
        EXPECT_EQ(problem, 1);
        EXPECT_EQ(refusals, 2);
    }
}

// A bad file fixed on disk is checked again and plays; a good file replaced by a bad one while it
// plays keeps playing to its loop point with one message, and the next takeover is refused.
TEST_F(BackupPlayerTest, FilesReplacedOnDiskAreCheckedAgainByTheWatchThread)
{
    const std::string path = folder / "backup.wav";
    zoztest::WavWriter stereo;
    stereo.channels = 2;
    stereo.write(path, std::vector<float>(2'000, 0.1f));
    settings.setPath(path);
    make();
    ASSERT_TRUE(player->failed());

    // Fixed: a good file moved over the bad one.
    auto checks = player->checksDone();
    zoztest::WavWriter{}.write(folder / "new.wav", ramp(96'000));
    std::filesystem::rename(folder / "new.wav", path);
    ASSERT_TRUE(waitUntil([&] { return player->checksDone() > checks; }));
    EXPECT_FALSE(player->failed());
    EXPECT_EQ(messages("Backup file changed on disk and checked: " + path), 1);
    player->start();
    auto in = pull(backupRate + blockFrames, 0.0f);
    EXPECT_TRUE(player->switchedOver());

    // Replaced by a bad file while on air: one message; the open file plays on to its loop point,
    // then the ring runs dry and the rest of each block keeps the stream.
    EXPECT_EQ(messages("(provided: 2 ch 192000 Hz)"), 1); // the first bad file's
    checks = player->checksDone();
    stereo.write(folder / "bad.wav", std::vector<float>(2'000, 0.1f));
    std::filesystem::rename(folder / "bad.wav", path);
    ASSERT_TRUE(waitUntil([&] { return player->checksDone() > checks; }));
    EXPECT_TRUE(player->failed());
    EXPECT_EQ(messages("(provided: 2 ch 192000 Hz)"), 2);
    checks = player->checksDone();
    in = pull(2 * backupRate, 0.25f);
    EXPECT_NE(frameOf(in[0]), -1);
    EXPECT_EQ(in.back(), 0.25f);
    // The reader thread closes the file once it has read it to its loop point.
    EXPECT_TRUE(waitUntil([&] { return !player->fileOpen(); }));
    EXPECT_EQ(player->checksDone(), checks);
    EXPECT_EQ(messages("(provided: 2 ch"), 2); // the reader thread did not report it again

    player->stop();
    pull(blockFrames, 0.25f);
    player->releaseEvaluated();
    player->start();
    EXPECT_FALSE(player->playing());
    EXPECT_EQ(messages("Backup player start requested, but cannot start"), 1);
}

// A good file moved over the one that plays is checked and takes over at the playing file's next
// loop point, where the content jumps anyway; the operator is told once.
TEST_F(BackupPlayerTest, AGoodFileReplacedWhilePlayingTakesOverAtTheLoopPoint)
{
    const std::string path = folder / "backup.wav";
    zoztest::WavWriter{}.write(path, ramp(48'000)); // a quarter of a second: it loops often
    settings.setPath(path);
    make();
    player->start();
    pull(backupRate + blockFrames, 0.0f);
    ASSERT_TRUE(player->switchedOver());

    const auto checks = player->checksDone();
    zoztest::WavWriter{}.write(folder / "new.wav", std::vector<float>(48'000, -0.75f));
    std::filesystem::rename(folder / "new.wav", path);
    ASSERT_TRUE(waitUntil([&] { return player->checksDone() > checks; }));
    EXPECT_FALSE(player->failed());
    const auto out = pull(backupRate, 0.0f);
    // The old file to a loop point, then the new one; never anything else.
    const auto first = std::find(out.begin(), out.end(), -0.75f);
    ASSERT_NE(first, out.end());
    for (auto it = out.begin(); it != first; ++it)
        ASSERT_GT(*it, 0.0f);
    EXPECT_EQ(frameOf(*(first - 1)), 47'999); // the old file's last frame came whole
    EXPECT_TRUE(std::all_of(first, out.end(), [](float x) { return x == -0.75f; }));
    EXPECT_EQ(messages("Backup file changed on disk and checked: " + path), 1);
    EXPECT_EQ(player->ringShortfalls(), 0u);
}

// A new path is taken over within a watch interval and checked once it has stood for more than
// one: several quick changes check only the last.
TEST_F(BackupPlayerTest, OnlyTheLastOfSeveralQuickPathChangesIsChecked)
{
    settings.setPath(write("good.wav", std::vector<float>(2'000, 0.1f)));
    zoztest::WavWriter fortyEight;
    fortyEight.sampleRate_hz = 48'000;
    const std::string last = write("48k.wav", std::vector<float>(1'000, 0.1f), fortyEight);
    BackupFilePlayer::Options options;
    options.watchInterval = 200ms;
    make(options);
    const auto checks = player->checksDone();
    const auto changed = std::chrono::steady_clock::now();
    settings.setPath(folder / "missing-1.wav");
    std::this_thread::sleep_for(10ms);
    settings.setPath(folder / "missing-2.wav");
    std::this_thread::sleep_for(10ms);
    settings.setPath(last);
    ASSERT_TRUE(waitUntil([&] { return player->checksDone() > checks; }));
    // Taken over at the next look (within 200 ms), checked more than 200 ms later.
    EXPECT_GE(std::chrono::steady_clock::now() - changed, 200ms);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(player->checksDone(), checks + 1);
    EXPECT_TRUE(player->failed());
    EXPECT_EQ(messages("No such file"), 0);
    EXPECT_EQ(messages("(provided: 1 ch 48000 Hz)"), 1);
}

// CPU time of the calling process's thread named `name`, in clock ticks.
long threadTicks(const std::string& name)
{
    DIR* tasks = ::opendir("/proc/self/task");
    long ticks = -1;
    while (dirent* e = tasks != nullptr ? ::readdir(tasks) : nullptr) {
        const std::string dir = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(dir + "/comm");
        std::string c;
        std::getline(comm, c);
        if (c != name)
            continue;
        std::ifstream stat(dir + "/stat");
        std::string line;
        std::getline(stat, line);
        // Fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string field;
        long utime = 0;
        long stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14)
                utime = std::stol(field);
            if (i == 15)
                stime = std::stol(field);
        }
        ticks = utime + stime;
    }
    if (tasks != nullptr)
        ::closedir(tasks);
    return ticks;
}

// Playing with a file that failed: the reader thread has nothing to read and must not spin, even
// with the sound card pulling (and waking it) every block.
TEST_F(BackupPlayerTest, TheReaderThreadWaitsRatherThanSpinsWithoutAUsableFile)
{
    const std::string path = write("level.wav", std::vector<float>(48'000, 0.5f));
    settings.setPath(path);
    make();
    player->start();
    pull(backupRate / 4, 0.0f);
    // The file becomes unusable under the playing player; the reader loses it at its loop point.
    zoztest::WavWriter{}.write(path, {});
    std::vector<float> block(blockFrames);
    auto soundcardFor = [&](std::chrono::milliseconds span) {
        const auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) {
            player->read(block.data(), blockFrames, 0, streamPilot);
            std::this_thread::sleep_for(5ms); // a block of 1,024 at 192 kHz
        }
    };
    for (int i = 0; i < 100 && !(player->failed() && !player->fileOpen()); ++i)
        soundcardFor(50ms);
    ASSERT_TRUE(player->failed());
    ASSERT_FALSE(player->fileOpen());
    EXPECT_TRUE(player->playing());
    const long before = threadTicks("BackupReader");
    ASSERT_GE(before, 0);
    soundcardFor(1'000ms);
    // A spinning thread would use about 100 ticks a second. One that waits is woken by each of
    // the 200 blocks and charged a tick whenever the clock's tick finds it running: under
    // AddressSanitizer on a busy machine, 5 ticks were seen. A quarter of a spinning thread is
    // the bound.
    EXPECT_LT(threadTicks("BackupReader") - before, 25);
}

} // namespace
