#include "playout/StreamSyncedSoundcardOutput.h"
#include "foundation/InstanceConfig.h"
#include "mpx/MpxChain.h"
#include "playout/ZozuzoriPlayer.h"
#include "tests/playout/ShortChunk.h"
#include "tests/soundcard/ManualStream.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/CapturingLogSink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using soundcardtest::ManualStream;

constexpr std::uint32_t streamRate = 192'000;

float programme(std::uint64_t ts)
{
    return static_cast<float>(ts % 100'000) * 1e-5f;
}

// A stage on a stream without a device, fed by the test through the player's output buffer.
struct StageRig {
    explicit StageRig(float bufferSeconds = 0.05f)
    {
        player->chain().settings().bufferSeconds = bufferSeconds; // T = 9,600 at 0.05 s
        stage.reset(new StreamSyncedSoundcardOutput(&stream, player, &config));
        // The tests place the read position themselves; the writer's own level control would
        // move it on the real clock.
        buffer.levelControl = false;
    }

    // Stream samples continuing the test's stream position.
    void write(std::uint32_t count)
    {
        std::vector<float> mpx(count);
        std::vector<float> phase(count, 0.0f);
        for (std::uint32_t i = 0; i < count; ++i)
            mpx[i] = programme(ts + i);
        buffer.write(ts & 0xffff'ffffu, mpx.data(), phase.data(), count);
        ts += count;
    }
    // Writes and puts the read position at the start of what was written.
    void prime(std::uint32_t count)
    {
        write(count);
        const std::uint32_t m = buffer.ringLength();
        buffer.readPos = (buffer.lastWritePosition() + m - count) % m;
    }

    const float* block(std::uint32_t frames, bool opened = false, bool hiccup = false)
    {
        now += static_cast<std::int64_t>(1e9 * frames / streamRate);
        return stream.block(frames, now, opened, hiccup);
    }

    std::vector<std::string> logged(const std::string& part)
    {
        config.logger.shutdown();
        return capture->messagesContaining(part);
    }

    ZozuzoriInstanceConfig config;
    std::shared_ptr<zoztest::CapturingLogSink> capture = zoztest::attachCapture(config.logger);
    std::shared_ptr<ZozuzoriPlayer> player = std::make_shared<ZozuzoriPlayer>(config);
    MpxOutputBuffer& buffer = player->outputBuffer();
    SoundcardOutputSettings& settings = player->outputSettings();
    ManualStream stream{1, streamRate, 16'384};
    std::unique_ptr<StreamSyncedSoundcardOutput> stage;
    std::uint64_t ts = 1'000'000;
    std::int64_t now = 0;
};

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

} // namespace
