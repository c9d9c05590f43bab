#include "playout/StreamSyncedSoundcardOutput.h"
#include "foundation/InstanceConfig.h"
#include "mpx/MpxChain.h"
#include "playout/ZozuzoriPlayer.h"
#include "tests/playout/ShortChunk.h"
#include "tests/playout/SteppedOutput.h"
#include "tests/soundcard/ManualStream.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/ClickBand.h"
#include "tests/support/Sanitizers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using playouttest::expectSteadyPilot;
using playouttest::GapHandling;
using playouttest::MpxMaterial;
using playouttest::programme;
using playouttest::runStepped;
using playouttest::StageRig;
using playouttest::SteppedRun;
using playouttest::streamRate;
using zoztest::largestBandSample;

struct StreamRecordingHook : SampleHook {
    void process(const float*, std::uint32_t count) noexcept override { counts.push_back(count); }
    std::vector<std::uint32_t> counts;
};

TEST(StreamSyncedSoundcardOutputTest, BlocksArePlayedInChunksOf4096EachPostProcessed)
{
    StageRig rig;
    rig.settings.streamSyncEnabled = false; // unresampled: the pulls are the chunks
    auto mpxTap = std::make_shared<StreamRecordingHook>();
    auto outputTap = std::make_shared<StreamRecordingHook>();
    rig.settings.mpxSampleHook.store(mpxTap);
    rig.settings.outputSampleHook.store(outputTap);
    rig.prime(12'000);
    const std::uint64_t first = rig.ts - 12'000;

    const float* out = rig.block(10'000);
    // Each chunk: the player's pull reaches the MPX tap whole, the post-processing the output tap
    // in pieces of at most 2,048.
    EXPECT_EQ(mpxTap->counts, (std::vector<std::uint32_t>{4'096, 4'096, 1'808}));
    EXPECT_EQ(outputTap->counts, (std::vector<std::uint32_t>{2'048, 2'048, 2'048, 2'048, 1'808}));
    for (std::uint32_t i = 0; i < 10'000; ++i)
        ASSERT_EQ(out[i], programme(first + i)) << i;
    EXPECT_EQ(rig.stage->lastPosition(), static_cast<std::int64_t>(first + 8'192));
    EXPECT_TRUE(rig.stage->hasStreamData());
}

TEST(StreamSyncedSoundcardOutputTest, TheResultIsTheFirstChunksPositionOrMinusOne)
{
    StageRig rig;
    rig.settings.streamSyncEnabled = false;
    rig.prime(6'000);
    const std::uint64_t first = rig.ts - 6'000;
    const std::uint32_t position = rig.buffer.readPos.load();
    std::vector<float> out(5'000);
    EXPECT_EQ(rig.stage->process(nullptr, out.data(), 0), -1);
    EXPECT_EQ(rig.buffer.readPos.load(), position); // nothing pulled
    // A position is the stamp that follows the last sample handed out: nothing was before the
    // first block, whatever the stream's own positions.
    EXPECT_EQ(rig.stage->process(nullptr, out.data(), 5'000), 1);
    EXPECT_EQ(rig.stage->process(nullptr, out.data(), 500), static_cast<std::int64_t>(first + 5'000));
    // 500 samples left for a block of 4,096: short, so no stream position.
    EXPECT_EQ(rig.stage->process(nullptr, out.data(), 4'096), -1);
    EXPECT_FALSE(rig.stage->hasStreamData());
}

TEST(StreamSyncedSoundcardOutputTest, TimeJumpsStartTheCatchUp)
{
    constexpr std::uint32_t f = 1'024;
    constexpr std::int64_t none = -1; // a short block: the player gives no position
    constexpr std::uint64_t wrapBase = 0xffff'ffffull - 1'500;
    struct Case {
        const char* what;
        std::vector<std::int64_t> positions;
        int jumps;
    };
    const Case cases[] = {
        {"a continuing stream", {1'000, 2'024, 3'048, 4'072}, 0},
        {"one sample back", {1'000, 2'024, 2'023}, 1},
        {"as far ahead as allowed", {1'000, 1'000 + 2 * f + 192'000}, 0},
        {"one sample further", {1'000, 1'000 + 2 * f + 192'001}, 1},
        {"short blocks continue the position", {1'000, none, none, 4'072}, 0},
        {"short blocks then a jump", {1'000, none, 3'048 + 2 * f + 192'001}, 1},
        // The first position after construction has nothing to jump from.
        {"a first position far from 0", {500'000, 501'024}, 0},
        {"a first position far from 0, then a jump", {500'000, 900'000}, 1},
        // 32-bit stream positions wrap every 6.2 hours: a continuation, not a jump.
        {"the 32-bit wrap",
            {1'000, 2'024, static_cast<std::int64_t>(wrapBase), (wrapBase + f) & 0xffff'ffffu,
                (wrapBase + 2 * f) & 0xffff'ffffu},
            1},
    };
    for (const Case& c : cases) {
        StageRig rig;
        rig.settings.streamSyncEnabled = false;
        rig.prime(f);
        bool primed = true;
        for (const std::int64_t position : c.positions) {
            if (position >= 0) {
                if (!primed)
                    rig.write(f);
                rig.buffer.lastPlayedStamp = (static_cast<std::uint64_t>(position) - 1) & 0xffff'ffffu;
            }
            primed = false;
            rig.block(f);
        }
        const auto lines = rig.logged("Time jump seen in sound card callback; speeding up synchronization");
        EXPECT_EQ(static_cast<int>(lines.size()), c.jumps) << c.what;
        EXPECT_EQ(rig.stage->synchronizer().catchUpStrength > 0.0f, c.jumps > 0) << c.what;
    }
}

TEST(StreamSyncedSoundcardOutputTest, WithoutStreamSyncOrWithTheTestToneNothingIsResampled)
{
    for (const bool toneInsteadOfSyncOff : {false, true}) {
        StageRig rig;
        if (toneInsteadOfSyncOff)
            rig.settings.testToneOn = true;
        else
            rig.settings.streamSyncEnabled = false;
        rig.settings.outputVolume = 0.5f;
        rig.prime(4'096);
        const std::uint64_t first = rig.ts - 4'096;
        const float* out = rig.block(4'096);
        for (std::uint32_t i = 0; i < 4'096; ++i)
            ASSERT_EQ(out[i], 0.5f * programme(first + i)) << i;
        EXPECT_EQ(rig.settings.currentSpeedRatio.load(), 0.0f); // no control step ran
    }
    StageRig synced;
    synced.prime(8'192);
    synced.block(1'024);
    EXPECT_EQ(synced.settings.currentSpeedRatio.load(), 1.0f);
}

// The stage is installed as writing every sample of a block, so the stream no longer zeroes the
// block first: what the card's buffer held before must never reach the output. The post-processing
// clamps and zeroes whatever it finds, so a left-over sample cannot be told by its value; two
// identical rigs whose blocks start out differently must play the same.
TEST(StreamSyncedSoundcardOutputTest, WhatTheBlockHeldBeforeNeverReachesTheOutput)
{
    struct Case {
        const char* name;
        std::uint32_t primed; // samples in the ring before the block
        bool sync;
        bool tone;
        std::uint32_t frames;
    };
    const std::vector<Case> cases{
        {"empty ring, synchronised", 0, true, false, 1'024},
        {"empty ring, unsynchronised", 0, false, false, 1'024},
        {"ring runs dry within the block", 600, true, false, 1'024},
        {"ring runs dry, unsynchronised", 600, false, false, 1'024},
        {"full ring, synchronised, several chunks", 30'000, true, false, 10'000},
        {"full ring, test tone", 30'000, true, true, 5'000},
    };
    for (const Case& c : cases) {
        std::vector<std::vector<float>> played;
        for (const float held : {0.375f, -0.625f}) {
            StageRig rig;
            rig.settings.streamSyncEnabled = c.sync;
            rig.settings.testToneOn = c.tone;
            if (c.primed > 0)
                rig.prime(c.primed);
            std::vector<float> all;
            for (int block = 0; block < 3; ++block) {
                std::vector<float> out(c.frames, held);
                rig.stage->process(nullptr, out.data(), c.frames);
                all.insert(all.end(), out.begin(), out.end());
            }
            played.push_back(std::move(all));
        }
        ASSERT_EQ(played[0].size(), played[1].size());
        for (std::size_t i = 0; i < played[0].size(); ++i)
            ASSERT_EQ(played[0][i], played[1][i]) << c.name << ", sample " << i;
    }
}

TEST(StreamSyncedSoundcardOutputTest, AReopenedOrHiccupingCardRestartsTheSpeedMeasurement)
{
    StageRig rig;
    rig.prime(9'000);
    rig.block(256, true);
    EXPECT_EQ(rig.stage->soundcardSpeedMeter().warmUpLeft(), SpeedMeter<32'768>::warmUpIntervals - 1);
    rig.block(256);
    rig.block(256);
    EXPECT_EQ(rig.stage->soundcardSpeedMeter().warmUpLeft(), SpeedMeter<32'768>::warmUpIntervals - 3);
    rig.block(256, false, true);
    EXPECT_EQ(rig.stage->soundcardSpeedMeter().warmUpLeft(), SpeedMeter<32'768>::warmUpIntervals - 1);
    // A block of 0 frames is still an interval of the card.
    rig.stage->process(nullptr, const_cast<float*>(rig.stream.output().data()), 0);
    EXPECT_EQ(rig.stage->soundcardSpeedMeter().warmUpLeft(), SpeedMeter<32'768>::warmUpIntervals - 2);
    const std::vector<std::string> expected
        = {"Resetting soundcard speed counter (isFirstCallback: true, hasHadHickup: false)",
            "Resetting soundcard speed counter (isFirstCallback: false, hasHadHickup: true)"};
    EXPECT_EQ(rig.logged("Resetting soundcard speed counter"), expected);
}

TEST(StreamSyncedSoundcardOutputTest, AnUnmeasuredPacketSpeedRaisesNoWarning)
{
    StageRig rig;
    EXPECT_EQ(rig.player->packetSpeed(), -1.0); // nothing measured yet: not 0
    rig.prime(9'600);
    for (int k = 0; k < 200; ++k) {
        rig.write(1'024);
        rig.block(1'024, k == 0);
    }
    EXPECT_TRUE(rig.logged("too fast or too slow").empty());
}

TEST(StreamSyncedSoundcardOutputTest, PullsStayWithinThePullBufferAfterTheRingIsDisturbed)
{
    // Input appended to the resampler behind the stage's back makes the next requests negative
    // (too much held) or, once the ring's signed reading wraps, far larger than a pull can take.
    for (const std::uint32_t disturbance : {10'000u, 20'000u}) {
        StageRig rig(0.2f); // T = 38,400: room for what arrives while nothing is pulled
        rig.prime(38'400);
        rig.block(1'024, true);
        std::vector<float> noise(disturbance, 0.25f);
        rig.stage->synchronizer().resampler().resample().appendMono(noise.data(), disturbance);
        for (int k = 0; k < 40; ++k) {
            rig.write(1'024);
            const float* out = rig.block(1'024);
            for (std::uint32_t i = 0; i < 1'024; ++i)
                ASSERT_TRUE(std::isfinite(out[i])) << disturbance << " block " << k;
        }
        EXPECT_GT(rig.stage->boundedPulls(), 0u) << disturbance;
        // The requests settle again: one block's worth per block, every block a full pull.
        for (int k = 0; k < 20; ++k) {
            rig.write(1'024);
            const std::uint32_t before = rig.buffer.readPos.load();
            rig.block(1'024);
            const std::uint32_t m = rig.buffer.ringLength();
            const std::uint32_t pulled = (rig.buffer.readPos.load() + m - before) % m;
            EXPECT_NEAR(pulled, 1'024.0, 8.0) << disturbance << " block " << k;
        }
        EXPECT_TRUE(rig.stage->hasStreamData()) << disturbance;
    }
}

// After a disturbance of the resampler's ring the bounded pull can leave the ring short of a whole
// chunk: the frames the resampler cannot produce hold its last sample, neither the raw input left
// in the pull buffer nor silence, and the chunks after it play on as before.
TEST(StreamSyncedSoundcardOutputTest, AChunkTheResamplerCannotFillHoldsItsLastSample)
{
    struct Case {
        const char* what;
        std::uint32_t frames; // of the block that meets the short ring
        std::uint32_t left; // frames the ring holds beyond the kernel after the bounded pull
    };
    const Case cases[] = {
        {"part of a chunk", 1'024, 400},
        {"nothing of a chunk: the previous block's last sample is held", 1'024, 0},
        {"the first of two chunks", 5'000, 1'500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StageRig rig(0.2f); // T = 38,400: a bounded pull takes what the buffer holds
        rig.ts = 1'020'000; // programme() a ramp from 0.2 up, far from 0 and from its wrap
        rig.prime(38'400);
        std::vector<float> played;
        const auto play = [&](std::uint32_t frames) {
            rig.write(frames);
            const float* out = rig.block(frames, played.empty());
            played.insert(played.end(), out, out + frames);
        };
        for (int k = 0; k < 3; ++k)
            play(1'024);
        played.erase(played.begin(), played.end() - 1'024); // the kernel's ramp-in at the start

        playouttest::disturbRing(
            rig.stage->synchronizer().resampler().resample(), StreamSyncedSoundcardOutput::pullCapacity, c.left);
        const std::size_t disturbed = played.size();
        play(c.frames);
        EXPECT_EQ(rig.stage->boundedPulls(), 1u);
        for (int k = 0; k < 10; ++k)
            play(1'024);
        playouttest::expectLastFrameHeld(
            played, disturbed, disturbed + std::min(c.frames, StreamSyncedSoundcardOutput::chunkFrames), c.left, 1e-5f);
    }
}

TEST(StreamSyncedSoundcardOutputTest, UpdateSpeedRunsAControlStepWithoutPulling)
{
    StageRig rig;
    rig.prime(9'600);
    const std::uint32_t position = rig.buffer.readPos.load();
    EXPECT_EQ(rig.stage->updateSpeed(1'024), 1.0f);
    EXPECT_EQ(rig.buffer.readPos.load(), position);
    rig.stage->start();
    EXPECT_TRUE(rig.stage->started());
    rig.stage->stop();
    rig.stage->stop();
    EXPECT_FALSE(rig.stage->started());
    EXPECT_FALSE(rig.stage->running());
}

TEST(StreamSyncedSoundcardOutputTest, TheCallbackDoesNotAllocate)
{
    StageRig rig;
    auto hook = std::make_shared<StreamRecordingHook>();
    hook->counts.reserve(100'000);
    rig.settings.outputSampleHook.store(hook);
    rig.settings.outputTiltOn = true;
    rig.settings.outputTiltRc = 0.5f;
    rig.prime(9'600);
    rig.block(1'024, true); // warm-up: first block, first control step
    for (int k = 0; k < 100; ++k)
        rig.write(1'024);
    zoztest::AllocationScope scope;
    for (int k = 0; k < 100; ++k)
        rig.block(k % 3 == 0 ? 5'000 : 1'024, false, k == 50);
    EXPECT_EQ(scope.count(), 0u);
}

// A tap that holds the callback inside its first call until the test lets it go, and notes the
// thread its destructor runs on.
struct HoldingHook : SampleHook {
    ~HoldingHook() override { destroyedOn = std::this_thread::get_id(); }
    void process(const float*, std::uint32_t) noexcept override
    {
        calls.fetch_add(1);
        if (hold.exchange(false)) {
            inside = true;
            while (!letGo.load())
                std::this_thread::yield();
        }
    }
    std::atomic<bool> hold{false};
    std::atomic<bool> inside{false};
    std::atomic<bool> letGo{false};
    std::atomic<int> calls{0};
    std::thread::id& destroyedOn;
    explicit HoldingHook(std::thread::id& destroyed)
        : destroyedOn(destroyed)
    {
    }
};

TEST(StreamSyncedSoundcardOutputTest, ReplacingATapWhileTheCallbackUsesItFreesNothingOnTheCallbackThread)
{
    for (const bool mpxTap : {true, false}) {
        SCOPED_TRACE(mpxTap ? "MPX tap" : "output tap");
        StageRig rig;
        rig.settings.streamSyncEnabled = false;
        RetiringSlot<SampleHook>& slot = mpxTap ? rig.settings.mpxSampleHook : rig.settings.outputSampleHook;
        std::thread::id oldDestroyedOn;
        std::thread::id newDestroyedOn;
        auto old = std::make_shared<HoldingHook>(oldDestroyedOn);
        HoldingHook* oldRaw = old.get();
        slot.store(std::move(old)); // the slot holds the only reference
        rig.prime(9'600);
        rig.block(1'024, true); // warm-up outside the measured blocks

        oldRaw->hold = true;
        std::atomic<bool> done{false};
        std::uint64_t callbackReleases = 0;
        std::uint64_t callbackAllocations = 0;
        std::thread callback([&] {
            zoztest::AllocationScope scope;
            for (int k = 0; k < 8; ++k)
                rig.block(1'024);
            callbackReleases = scope.releases();
            callbackAllocations = scope.count();
            done = true;
        });
        while (!oldRaw->inside.load())
            std::this_thread::yield();
        // Replaced while the callback is inside the old tap: the old one must stay until that call
        // has returned, and must not be released by the callback when it returns.
        auto next = std::make_shared<HoldingHook>(newDestroyedOn);
        HoldingHook* nextRaw = next.get();
        slot.store(std::move(next));
        EXPECT_EQ(slot.retiredCount(), 1u);
        oldRaw->letGo = true;
        callback.join();
        ASSERT_TRUE(done.load());
        EXPECT_EQ(callbackReleases, 0u) << "the callback thread gave memory back";
        EXPECT_EQ(callbackAllocations, 0u);
        EXPECT_EQ(oldDestroyedOn, std::thread::id()) << "released by the callback's lease";
        EXPECT_GT(nextRaw->calls.load(), 0) << "the blocks after the replacement reach the new tap";

        EXPECT_EQ(slot.collect(), 0u);
        EXPECT_EQ(oldDestroyedOn, std::this_thread::get_id());
        slot.store(nullptr);
        EXPECT_EQ(newDestroyedOn, std::this_thread::get_id());
    }
}

// A sound card on a loaded machine misses periods: the writer goes on, the buffer holds that much
// more, and once its mean has stayed off the target for three seconds the stage cuts the surplus
// away. Each cut is a crossfade of the programme, not a splice: around it the band where a click
// would show holds no more than -50 dB of the programme, judged against the same material played
// without a step (the rest of the run, whose own floor in that band lies far lower), and the
// pilot runs through it without a step of phase or level.
TEST(StreamSyncedSoundcardOutputTest, CutsOfASurplusAfterMissedPeriodsAreCrossfadedWithoutAClick)
{
    ZOZ_SKIP_SINGLE_THREADED_SIMULATION_UNDER_TSAN();
    StageRig rig(0.5f);
    const int periods = 15 * 188; // 15 s
    // Misses of 20 periods (107 ms) at 3 s and of 10 periods at 9 s.
    const SteppedRun run = runStepped(
        rig, periods, [](int) { return false; },
        [](int p) { return (p >= 564 && p < 584) || (p >= 1'692 && p < 1'702); });
    ASSERT_EQ(run.steps.size(), 2u);
    EXPECT_EQ(rig.logged("Output buffer shortened by").size(), 2u);
    // The steps take what was missed, in whole repeats of the pilot's waveform (192 samples).
    for (const auto& [at, skipped] : run.steps) {
        SCOPED_TRACE(::testing::Message() << "step at " << static_cast<double>(at) / streamRate << " s");
        EXPECT_GT(at, 3 * streamRate);
        EXPECT_EQ(skipped % 192, 0);
    }
    EXPECT_NEAR(static_cast<double>(run.steps[0].second), 20'480.0, 1'500.0);
    EXPECT_NEAR(static_cast<double>(run.steps[1].second), 10'240.0, 1'500.0);

    const double clickLimit = MpxMaterial::toneLevel * std::pow(10.0, -50.0 / 20.0);
    const double floorLimit = MpxMaterial::toneLevel * std::pow(10.0, -65.0 / 20.0);
    // The same material without a step: a second before each step.
    for (const auto& [at, skipped] : run.steps) {
        SCOPED_TRACE(::testing::Message() << "step at " << static_cast<double>(at) / streamRate << " s");
        const double without = largestBandSample(run.out, at - streamRate, at - streamRate + 12'000);
        EXPECT_LT(without, floorLimit);
        const double across = largestBandSample(run.out, at - 2'000, at + 10'000);
        EXPECT_LT(across, clickLimit) << "floor " << without;
    }

    expectSteadyPilot(run.out, streamRate);
}

// The writer's own backstop: a miss of more than half the delay leaves the buffer above 1.5 times
// its target for longer than the delay, and the writer asks the reader to move back to the target
// before the rate loop's three seconds are up. That move too is a crossfade of the programme in
// whole pilot repeats: no click above -50 dB of the programme where a splice would show, judged
// against the same material without the move, and the pilot runs through it.
TEST(StreamSyncedSoundcardOutputTest, TheWritersMoveOfTheReadPositionIsCrossfadedWithoutAClick)
{
    ZOZ_SKIP_SINGLE_THREADED_SIMULATION_UNDER_TSAN();
    StageRig rig(0.1f); // T = 19,200
    rig.buffer.levelControl = true;
    const int periods = 250; // 1.3 s
    // A miss of 12 periods (64 ms, 0.64 T) at 0.53 s.
    const SteppedRun run = runStepped(
        rig, periods, [](int) { return false; }, [](int p) { return p >= 100 && p < 112; });
    ASSERT_EQ(run.steps.size(), 1u);
    const auto [at, skipped] = run.steps[0];
    EXPECT_EQ(rig.logged("Buffer out of range").size(), 1u);
    EXPECT_EQ(rig.capture->messagesContaining("Moving read position as requested by writer").size(), 1u);
    EXPECT_TRUE(rig.capture->messagesContaining("Output buffer shortened by").empty());
    EXPECT_TRUE(rig.capture->messagesContaining("MPX Output buffer full").empty());
    // The move takes the surplus, in whole repeats of the pilot's waveform, and leaves the fill at
    // the target (within the block the writer and the reader each move it by).
    EXPECT_EQ(skipped % 192, 0);
    EXPECT_NEAR(static_cast<double>(skipped), 12'288.0, 1'500.0);
    EXPECT_NEAR(static_cast<double>(rig.buffer.fillLevel()), 19'200.0, 1'500.0);

    const double clickLimit = MpxMaterial::toneLevel * std::pow(10.0, -50.0 / 20.0);
    const double floorLimit = MpxMaterial::toneLevel * std::pow(10.0, -65.0 / 20.0);
    // The same material without a move: before the miss, well after the stream's start.
    const double without = largestBandSample(run.out, 60'000, 72'000);
    EXPECT_LT(without, floorLimit);
    const double across = largestBandSample(run.out, at - 2'000, at + 10'000);
    EXPECT_LT(across, clickLimit) << "floor " << without;
    expectSteadyPilot(run.out, 60'000);
}

// Stream gaps are not a shortfall of the buffer: a quarter of the stream lost in gaps of 256 ms
// every second (the blocks after each written at their own positions) sinks the buffer's fill
// through every gap, but neither the stage nor the writer's level control lengthens or shortens
// the buffer for it.
TEST(StreamSyncedSoundcardOutputTest, StreamGapsTakeNoStepOfTheBuffer)
{
    ZOZ_SKIP_SINGLE_THREADED_SIMULATION_UNDER_TSAN();
    StageRig rig(0.5f);
    rig.buffer.levelControl = true;
    const SteppedRun run = runStepped(
        rig, 12 * 188, [](int p) { return p > 188 && p % 188 < 48; }, [](int) { return false; });
    EXPECT_TRUE(run.steps.empty());
    EXPECT_TRUE(rig.logged("Output buffer lengthened").empty());
    EXPECT_TRUE(rig.capture->messagesContaining("Output buffer shortened").empty());
    EXPECT_TRUE(rig.capture->messagesContaining("Buffer out of range").empty());
}

// Packets that wait for their recovery rows are no shortfall of the buffer. From a second into the
// stream on, the writer gets the stream's blocks in groups of 32 periods (16 packets of 10.6 ms,
// 0.17 s), each group once its last block came, as the receiver hands a block's packets on once
// their rows are checked: the ring's fill sinks by up to a group between two groups (85 ms on
// average), while the receiver holds the rest. Told what is held, neither the stage nor the
// writer's level control steps for it, and every period plays the stream; a shortfall of the same
// size that nobody holds (the "not told" case, which is what the control is there for) is stepped
// away once, after its three seconds.
TEST(StreamSyncedSoundcardOutputTest, PacketsWaitingForTheirRowsTakeNoStepOfTheBuffer)
{
    ZOZ_SKIP_SINGLE_THREADED_SIMULATION_UNDER_TSAN();
    constexpr std::uint32_t period = 1'024;
    constexpr int group = 32;
    constexpr int periods = 7 * 188;
    for (const bool told : {true, false}) {
        SCOPED_TRACE(told ? "told" : "not told");
        StageRig rig(0.25f);
        rig.buffer.levelControl = true;
        rig.buffer.pilotGain = MpxMaterial::pilotLevel;
        std::vector<float> mpx(period);
        std::vector<float> phase(period);
        std::vector<std::uint64_t> held; // positions of the blocks held back
        int steps = 0;
        for (int p = 0; p < periods; ++p) {
            soundcardtest::simulatedNanoseconds = rig.now;
            held.push_back(rig.ts);
            rig.ts += period;
            if (p < 188 || held.size() == group) {
                for (const std::uint64_t ts : held) {
                    for (std::uint32_t i = 0; i < period; ++i) {
                        mpx[i] = MpxMaterial::mpx(ts + i);
                        phase[i] = static_cast<float>(MpxMaterial::pilotPhase(ts + i));
                    }
                    rig.buffer.write(ts & 0xffff'ffffu, mpx.data(), phase.data(), period);
                }
                held.clear();
            }
            if (told)
                rig.buffer.heldForRows = static_cast<std::uint32_t>(held.size() * period);
            const std::uint32_t m = rig.buffer.ringLength();
            const std::uint32_t before = rig.buffer.readPos.load();
            rig.block(period, p == 0);
            const std::uint32_t pulled = (rig.buffer.readPos.load() + m - before) % m;
            if (p > 0 && std::abs(static_cast<double>(pulled) - period) > 64.0)
                ++steps;
        }
        EXPECT_EQ(steps == 0, told);
        EXPECT_EQ(rig.logged("Output buffer lengthened").size(), told ? 0u : 1u);
        EXPECT_TRUE(rig.capture->messagesContaining("Output buffer shortened").empty());
        EXPECT_TRUE(rig.capture->messagesContaining("Buffer out of range").empty());
    }
}

// A loss the stream cannot repair makes the receiver wait for the next reset packet: a gap of
// up to a second, after which a block that lies more than half the buffer later is placed anew,
// a buffer length ahead of what plays. Wherever it lands (after the stream before the gap, after
// the pilot the reader generates once the ring ran dry, or after a block placed anew before it),
// the pilot runs through the gap and the return without a step of phase or level, so that a
// receiver keeps its stereo decoder and RDS locked and its channels the right way round. The
// same holds for a gap across the wrap of the 32-bit stream positions (every 6.2 hours), whose
// block lands at its own position: 2^32 is no multiple of the ring's length.
TEST(StreamSyncedSoundcardOutputTest, ThePilotRunsThroughStreamGapsWithoutAStep)
{
    ZOZ_SKIP_SINGLE_THREADED_SIMULATION_UNDER_TSAN();
    struct Case {
        const char* name;
        std::function<bool(int)> gap; // periods of 1,024 samples, 188 a second
        std::size_t placements;
        GapHandling handling = GapHandling::asTheReceiver;
        std::uint64_t start = 1'000'000; // the stream position of the first period
        float delay = 0.5f;
        bool gps = false; // the GPS-locked stage, following the stream
    };
    // The wrap at period 340, within the gaps of the cases that cross it.
    constexpr std::uint64_t wrapAt340 = (std::uint64_t{1} << 32) - 340 * 1'024;
    const Case cases[] = {
        // 0.43 s: the ring still holds 0.07 s of the stream before the gap when the block after
        // it is placed, empty entries between.
        {"the stream before the gap still plays", [](int p) { return p >= 300 && p < 380; }, 1},
        // 0.64 s: the ring runs dry, and the reader generates the pilot.
        {"the ring runs dry", [](int p) { return p >= 300 && p < 420; }, 1},
        // Two gaps of 0.32 s, 0.05 s of stream between: the second block placed anew while the
        // pilot bridges the gap before the first.
        {"a second gap while the first is bridged",
            [](int p) { return (p >= 300 && p < 360) || (p >= 370 && p < 430); }, 2},
        // Gaps of 0.27 to 0.59 s, one every 1.02 s as the reset packets come.
        {"a loss in every reset interval",
            [](int p) { return p >= 250 && (p - 250) % 192 < 50 + (p - 250) / 192 * 20; }, 4},
        // 0.43 s across the wrap, the block after it at its own position beyond empty entries.
        {"across the wrap, the stream before the gap still plays", [](int p) { return p >= 300 && p < 380; }, 0,
            GapHandling::asTheReceiverAtOwnPosition, wrapAt340},
        // 0.64 s across the wrap: the ring runs dry, and the reader skips the pilot it generated
        // to meet the block at its own position (the sound card's run-dry report lets the
        // receiver jump the gap without placing anew).
        {"across the wrap, the ring runs dry", [](int p) { return p >= 300 && p < 420; }, 0,
            GapHandling::asTheReceiverAtOwnPosition, wrapAt340},
        {"across the wrap at the shortest delay", [](int p) { return p >= 300 && p < 380; }, 0,
            GapHandling::asTheReceiverAtOwnPosition, wrapAt340, 0.022f},
        {"across the wrap in GPS mode", [](int p) { return p >= 300 && p < 420; }, 0,
            GapHandling::asTheReceiverAtOwnPosition, wrapAt340, 0.5f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StageRig rig(c.delay, c.gps);
        rig.ts = c.start;
        const SteppedRun run = runStepped(
            rig, 5 * 188, c.gap, [](int) { return false; }, c.handling);
        // The stream's start and each gap's return placed anew.
        EXPECT_EQ(rig.logged("based on read position").size(), 1 + c.placements);
        expectSteadyPilot(run.out, streamRate);
    }
}

TEST(StreamSyncedSoundcardOutputTest, ACardAwayOrMissingDeadlinesIsSteppedBackToTheDelayNotLapped)
{
    ZOZ_SKIP_SINGLE_THREADED_SIMULATION_UNDER_TSAN();
    playouttest::expectMissedPeriodsSteppedBack(false);
}

} // namespace
