#include "playout/MpxOutputBufferReader.h"
#include "foundation/InstanceConfig.h"
#include "foundation/ZozuzoriStatus.h"
#include "mpx/MpxOutputBuffer.h"
#include "mpx/MpxSettings.h"
#include "tests/support/CapturingLogSink.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr double readerRate = 192'000.0;
constexpr double pilotStep = 19'000.0 / readerRate; // cycles per sample
constexpr float pilotGain = 0.1f;

// The generated pilot as it should sound: the stream's pilot gain, a true sine.
double pilot(double phase)
{
    return pilotGain * std::sin(2.0 * std::numbers::pi * phase);
}

struct SilenceReport {
    float ms;
    std::uint64_t position;
};

struct RecordingStatus : ZozuzoriStatus {
    using ZozuzoriStatus::ZozuzoriStatus;
    void addSilence(float ms, std::uint64_t position, std::int32_t) noexcept override
    {
        silence.push_back({ms, position});
    }
    std::vector<SilenceReport> silence;
};

class MpxOutputBufferReaderTest : public testing::Test {
protected:
    MpxOutputBufferReaderTest()
    {
        settings.bufferSeconds = 0.01f; // T = 1,920: ring length 3,856
        buffer->levelControl = false; // the tests ask for moves themselves
        buffer->pilotGain = pilotGain;
        config.setStatusSink(status);
    }

    // Stream samples from `ts` on: programme value ts / 10^6, pilot phase continuing
    // `phaseAtZero` at 19 kHz, as a sender's modulator would store them.
    void write(std::uint64_t ts, std::uint32_t count)
    {
        std::vector<float> mpx(count);
        std::vector<float> phase(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            mpx[i] = programme(ts + i);
            phase[i] = static_cast<float>(phaseAt(ts + i));
        }
        buffer->write(ts, mpx.data(), phase.data(), count);
    }
    static float programme(std::uint64_t ts) { return static_cast<float>(ts % 1'000'000) * 1e-6f; }
    double phaseAt(std::uint64_t ts) const
    {
        const double p = phaseAtZero + static_cast<double>(ts) * pilotStep;
        return p - std::floor(p);
    }

    // Writes a first block and puts the read position at its start (the writer places a new
    // stream one buffer length ahead).
    void prime(std::uint64_t ts, std::uint32_t count)
    {
        write(ts, count);
        const std::uint32_t m = buffer->ringLength();
        buffer->readPos = (buffer->lastWritePosition() + m - count) % m;
    }

    std::vector<float> read(std::uint32_t count, std::uint32_t& n, std::uint64_t& stamp)
    {
        std::vector<float> block(count, 99.0f);
        n = reader.read(block.data(), count, stamp);
        return block;
    }
    std::vector<float> read(std::uint32_t count, std::uint32_t& n)
    {
        std::uint64_t stamp = 0;
        return read(count, n, stamp);
    }

    std::vector<std::string> logged(const std::string& part)
    {
        config.logger.shutdown();
        return capture->messagesContaining(part);
    }

    double phaseAtZero = 0.3;
    ZozuzoriInstanceConfig config;
    std::shared_ptr<zoztest::CapturingLogSink> capture = zoztest::attachCapture(config.logger);
    std::shared_ptr<RecordingStatus> status = std::make_shared<RecordingStatus>(config);
    MpxSettings settings;
    std::unique_ptr<MpxOutputBuffer> buffer = std::make_unique<MpxOutputBuffer>(&config, &settings);
    MpxOutputBufferReader reader{config, *buffer};
};

TEST_F(MpxOutputBufferReaderTest, AnEmptyRingPlaysThePilotAtTheGainItHasSoFar)
{
    buffer->pilotGain = 0.0f; // no reset packet yet
    std::uint32_t n = 1;
    std::uint64_t stamp = 0;
    const std::vector<float> block = read(256, n, stamp);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(stamp, 1u);
    for (float x : block)
        ASSERT_EQ(x, 0.0f);
    EXPECT_TRUE(buffer->playingGenerated.load());
    EXPECT_EQ(buffer->generatedSamples.load(), 256u);
    EXPECT_EQ(buffer->lastPlayedStamp.load(), 256u);
    EXPECT_EQ(config.timingHistory.outputState.load(), 2);
    read(256, n);
    EXPECT_EQ(buffer->generatedSamples.load(), 512u);
    EXPECT_EQ(logged("Too little samples").size(), 1u); // once, when the ring ran dry
}

TEST_F(MpxOutputBufferReaderTest, RunningDryFadesTheLastSamplesIntoThePilotInPhase)
{
    struct Case {
        std::uint32_t stored;
        std::uint32_t asked;
        std::uint32_t fade; // at most 100 samples
    };
    for (const Case c : {Case{40, 256, 40}, Case{1'000, 1'256, 100}}) {
        auto rig = std::make_unique<MpxOutputBuffer>(&config, &settings);
        rig->levelControl = false;
        rig->pilotGain = pilotGain;
        buffer.swap(rig);
        MpxOutputBufferReader fresh(config, *buffer);
        const std::uint64_t ts = 5'000;
        prime(ts, c.stored);

        std::vector<float> block(c.asked);
        std::uint64_t stamp = 0;
        ASSERT_EQ(fresh.read(block.data(), c.asked, stamp), c.stored);
        const std::uint64_t last = ts + c.stored - 1;
        for (std::uint32_t j = 0; j + c.fade < c.stored; ++j)
            ASSERT_EQ(block[j], programme(ts + j)) << "stored " << c.stored << " sample " << j;
        for (std::uint32_t i = 1; i <= c.fade; ++i) {
            // The last stored sample keeps 1/F of its value, the one F back all of it; the pilot
            // under them is the writer's, at each sample's own phase.
            const double w = static_cast<double>(i) / c.fade;
            const std::uint64_t at = last - (i - 1);
            const double expected = programme(at) * w + (1.0 - w) * pilot(phaseAt(at));
            ASSERT_NEAR(block[c.stored - i], expected, 2e-6) << "stored " << c.stored << " fade " << i;
        }
        // The pilot carries on from the last stored sample without a phase step. Table
        // interpolation: below (2 pi / 4,096)^2 / 8 = 3e-7 of the amplitude.
        for (std::uint32_t j = c.stored; j < c.asked; ++j)
            ASSERT_NEAR(block[j], pilot(phaseAt(ts + j)), 1e-6) << "stored " << c.stored << " sample " << j;
        EXPECT_EQ(buffer->lastPlayedStamp.load(), ts + c.asked - 1);

        // Still dry: whole blocks of pilot, no second fade.
        std::vector<float> next(256);
        ASSERT_EQ(fresh.read(next.data(), 256, stamp), 0u);
        EXPECT_EQ(stamp, ts + c.asked);
        for (std::uint32_t j = 0; j < 256; ++j)
            ASSERT_NEAR(next[j], pilot(phaseAt(ts + c.asked + j)), 1e-6) << j;
    }
}

TEST_F(MpxOutputBufferReaderTest, ReturningDataSkipsWhatThePilotStoodInForAndReportsTheSilence)
{
    const std::uint64_t ts = 70'000;
    prime(ts, 256);
    std::uint32_t n = 0;
    read(256, n);
    ASSERT_EQ(n, 256u);
    read(600, n); // dry: 1,000 samples of pilot in two blocks
    read(400, n);
    ASSERT_EQ(buffer->generatedSamples.load(), 1'000u);
    EXPECT_TRUE(status->silence.empty());

    // The stream continues where it stopped; the first 1,000 of its samples are late.
    write(ts + 256, 3'000);
    std::uint64_t stamp = 0;
    const std::vector<float> block = read(256, n, stamp);
    EXPECT_EQ(n, 256u);
    for (std::uint32_t j = 0; j < 256; ++j)
        ASSERT_EQ(block[j], programme(ts + 256 + 1'000 + j)) << j;
    EXPECT_FALSE(buffer->playingGenerated.load());
    EXPECT_EQ(buffer->generatedSamples.load(), 0u);
    ASSERT_EQ(status->silence.size(), 1u);
    EXPECT_FLOAT_EQ(status->silence[0].ms, 1'000.0f * 1'000.0f / 192'000.0f);
    EXPECT_EQ(status->silence[0].position, ts + 256 + 1'000 + 255);
    EXPECT_EQ(buffer->silenceSamples.load(), 0u);
    EXPECT_EQ(logged("Setting readpos to").size(), 1u);
}

TEST_F(MpxOutputBufferReaderTest, AHoleIsBridgedWithPilotFromTheEntryBeforeIt)
{
    const std::uint64_t ts = 9'000;
    prime(ts, 100);
    write(ts + 103, 100); // three samples of the stream never arrived
    std::uint32_t n = 0;
    std::uint64_t stamp = 0;
    const std::vector<float> block = read(203, n, stamp);
    EXPECT_EQ(n, 203u);
    for (std::uint32_t j = 0; j < 203; ++j) {
        if (j >= 100 && j < 103)
            ASSERT_NEAR(block[j], pilot(phaseAt(ts + j)), 1e-6) << j;
        else
            ASSERT_EQ(block[j], programme(ts + j)) << j;
    }
    EXPECT_FALSE(buffer->playingGenerated.load()); // no fade, no change of state
    EXPECT_EQ(buffer->lastPlayedStamp.load(), ts + 202);
    ASSERT_EQ(status->silence.size(), 1u);
    EXPECT_FLOAT_EQ(status->silence[0].ms, 3'000.0f / 192'000.0f);
    EXPECT_EQ(status->silence[0].position, ts + 202);
    read(10, n, stamp);
    EXPECT_EQ(stamp, ts + 203);
}

// The reader takes the ring in runs of data up to its end: a hole just before the end and one
// just after it are bridged with pilot like any other, the data around them plays unchanged, and
// every entry played is left empty.
TEST_F(MpxOutputBufferReaderTest, HolesAtTheRingsEndAreBridgedAndEveryPlayedEntryEmptied)
{
    const std::uint64_t ts = 70'000;
    prime(ts, 1'000);
    const std::uint32_t m = buffer->ringLength();
    const std::uint32_t start = buffer->readPos.load();
    // Stream sample ts + k sits at entry (start + k) mod m: holes at the last entry and at entry 1.
    std::uint64_t lastEntry = (std::uint64_t{m} - 1 + m - start) % m;
    if (lastEntry < 1'000)
        lastEntry += m;
    const std::uint64_t holes[] = {lastEntry, lastEntry + 2};
    const auto isHole = [&](std::uint64_t k) { return k == holes[0] || k == holes[1]; };

    std::uint64_t written = 1'000;
    std::uint64_t played = 0;
    std::uint32_t bridged = 0;
    while (played < lastEntry + 500) {
        // The writer stays 1,000 samples ahead; a hole splits its block in two.
        for (std::uint64_t k = written; k < written + 500;) {
            std::uint64_t end = k;
            while (end < written + 500 && !isHole(end))
                ++end;
            if (end > k)
                write(ts + k, static_cast<std::uint32_t>(end - k));
            k = end + (end < written + 500 ? 1 : 0);
        }
        written += 500;
        std::uint32_t n = 0;
        const std::vector<float> block = read(500, n);
        ASSERT_EQ(n, 500u);
        for (std::uint32_t j = 0; j < 500; ++j) {
            const std::uint64_t k = played + j;
            if (isHole(k)) {
                ASSERT_NEAR(block[j], pilot(phaseAt(ts + k)), 1e-6) << k;
                ++bridged;
            } else {
                ASSERT_EQ(block[j], programme(ts + k)) << k;
            }
            ASSERT_EQ(buffer->entry(static_cast<std::uint32_t>((start + k) % m)).stamp, MpxOutputBuffer::emptyStamp)
                << k;
        }
        played += 500;
    }
    EXPECT_EQ(bridged, 2u);
    EXPECT_EQ(buffer->lastPlayedStamp.load(), ts + played - 1);
    EXPECT_FALSE(buffer->playingGenerated.load());
}

TEST_F(MpxOutputBufferReaderTest, AWriterMovePlaysOneBlockOfPilotThenTheDataThatWaited)
{
    const std::uint64_t ts = 300'000;
    prime(ts, 1'000);
    std::uint32_t n = 0;
    read(100, n);
    const std::uint32_t m = buffer->ringLength();
    const std::uint32_t from = buffer->readPos.load();
    // The writer asks for a jump 300 samples on, after changing its write offset.
    buffer->requestedReadPos = (from + 300) % m;
    buffer->offsetChanged = true;
    buffer->silenceSamples = 77;
    buffer->moveReadPos = true;

    const std::vector<float> moved = read(100, n);
    EXPECT_EQ(n, 100u);
    for (std::uint32_t j = 0; j < 100; ++j)
        ASSERT_NEAR(moved[j], pilot(phaseAt(ts + 100 + j)), 1e-6) << j; // emptied entries: pilot
    EXPECT_FALSE(buffer->moveReadPos.load());
    EXPECT_FALSE(buffer->offsetChanged.load());

    // What waited one block after the old position follows.
    const std::vector<float> next = read(100, n);
    EXPECT_EQ(n, 100u);
    for (std::uint32_t j = 0; j < 100; ++j)
        ASSERT_EQ(next[j], programme(ts + 200 + j)) << j;
    // The silence around the writer's new placement belongs to no report.
    EXPECT_TRUE(status->silence.empty());
    EXPECT_EQ(logged("Moving read position as requested by writer").size(), 1u);
}

// The writer's move (a buffer out of range) asked for a distance of 5.5 pilot repeats: the stream
// it goes on writing meets the moved data one move distance on, where the stream's own pilot
// would step by half a cycle. The move is made in whole repeats instead, so the pilot plays
// through the generated block, the moved data and the junction without a step in phase.
TEST_F(MpxOutputBufferReaderTest, AWriterMoveKeepsThePilotsPhaseWhereTheStreamMeetsTheMovedData)
{
    const std::uint64_t ts = 50'000;
    const std::uint32_t target = buffer->targetLevel();
    const std::uint32_t distance = 1'056; // 5.5 x 192
    std::uint64_t written = ts;
    // Pure pilot as the stream's MPX, in blocks of 480.
    const auto writePilot = [&](std::uint32_t count) {
        std::vector<float> mpx(count);
        std::vector<float> phase(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            phase[i] = static_cast<float>(phaseAt(written + i));
            mpx[i] = static_cast<float>(pilot(phaseAt(written + i)));
        }
        buffer->write(written, mpx.data(), phase.data(), count);
        written += count;
    };
    writePilot(480);
    const std::uint32_t m = buffer->ringLength();
    buffer->readPos = (buffer->lastWritePosition() + m - 480) % m;
    // The stream plays a block; the writer is then the target and the move distance ahead.
    std::vector<float> played;
    std::uint32_t n = 0;
    played = read(480, n);
    ASSERT_EQ(n, 480u);
    const std::uint64_t ahead = std::uint64_t{480} + target + distance;
    while (written - ts < ahead)
        writePilot(static_cast<std::uint32_t>(std::min<std::uint64_t>(480, ts + ahead - written)));
    buffer->requestedReadPos = (buffer->lastWritePosition() + m - target) % m;
    buffer->moveReadPos = true;

    // Played through the move and well past the junction, one buffer length later, with the
    // writer staying as far ahead.
    while (played.size() < 3 * target) {
        const std::vector<float> block = read(96, n);
        ASSERT_EQ(n, 96u);
        played.insert(played.end(), block.begin(), block.end());
        writePilot(96);
    }
    EXPECT_FALSE(buffer->moveReadPos.load());
    // One continuous pilot from the first sample on: the phase of sample k is the first one's plus
    // k steps.
    for (std::size_t k = 0; k < played.size(); ++k)
        ASSERT_NEAR(played[k], pilot(phaseAt(ts + k)), 1e-5) << k;
}

TEST_F(MpxOutputBufferReaderTest, AMoveWhileGeneratingDoesNotAlsoSkipTheGeneratedSamples)
{
    const std::uint64_t ts = 40'000;
    prime(ts, 500);
    std::uint32_t n = 0;
    read(500, n);
    read(300, n); // dry
    ASSERT_TRUE(buffer->playingGenerated.load());
    write(ts + 500, 1'000);
    const std::uint32_t m = buffer->ringLength();
    const std::uint32_t at = buffer->readPos.load();
    buffer->requestedReadPos = (at + 200) % m;
    buffer->moveReadPos = true;
    read(50, n);
    // The move (in whole pilot repeats: 200 becomes 192), not the move plus 300.
    EXPECT_EQ(buffer->readPos.load(), (at + 192 + 50) % m);
    EXPECT_FALSE(buffer->playingGenerated.load());
    const std::vector<float> next = read(10, n);
    for (std::uint32_t j = 0; j < 10; ++j)
        ASSERT_EQ(next[j], programme(ts + 500 + 50 + j)) << j;
}

TEST_F(MpxOutputBufferReaderTest, BlockStampWrapsAt32Bits)
{
    buffer->lastPlayedStamp = 0xffff'ffffu;
    std::uint32_t n = 0;
    std::uint64_t stamp = 7;
    read(16, n, stamp);
    EXPECT_EQ(stamp, 0u);
    EXPECT_EQ(buffer->lastPlayedStamp.load(), 15u);
}

TEST_F(MpxOutputBufferReaderTest, ARingMadeShorterUnderTheReaderIsReadWithinItsNewLength)
{
    prime(100'000, 1'000);
    const std::uint32_t oldPosition = buffer->readPos.load();
    ASSERT_GT(oldPosition, 1'000u);
    settings.bufferSeconds = 0.001f; // T = 192: ring length 400, below both positions
    const std::uint32_t m = buffer->ringLength();
    ASSERT_EQ(m, 400u);
    std::uint32_t n = 0;
    const std::vector<float> block = read(256, n);
    EXPECT_LE(n, 256u);
    EXPECT_LT(buffer->readPos.load(), m);
    // Nothing beyond the new ring was read or emptied: that is the writer's to move.
    EXPECT_NE(buffer->entry(oldPosition).stamp, MpxOutputBuffer::emptyStamp);
    for (float x : block)
        ASSERT_TRUE(std::isfinite(x) && x != 99.0f);
}

// A stream placed anew while the reader plays generated pilot (here its first block) starts with
// a pilot phase of its own. The generated pilot glides onto it over the samples still to play
// before the block, so the stream's first sample continues the generated pilot without a step;
// the glide spreads the phase difference evenly rather than in a burst. The positions the reader
// reports for that pilot lead into the block's.
TEST_F(MpxOutputBufferReaderTest, GeneratedPilotGlidesOntoThePhaseAndPositionsOfAStreamPlacedAnew)
{
    std::uint32_t n = 0;
    read(1'000, n); // an empty ring: the pilot from phase 0
    ASSERT_TRUE(buffer->playingGenerated.load());
    const std::uint64_t ts = 40'000;
    write(ts, 1'500); // its middle placed one buffer length (1,920) ahead; its phase continues 0.3 at ts 0
    double previous = reader.pilotPhase();
    double largestExtra = 0.0; // per sample, beyond the pilot's own advance
    std::uint32_t generated = 0;
    std::uint64_t previousStamp = 0;
    for (std::uint32_t i = 0; i < 4'000; ++i) {
        std::uint64_t stamp = 0;
        const std::vector<float> sample = read(1, n, stamp);
        // The pilot before the block carries the stream positions before it: the positions the
        // sound card plays run into the stream's without a jump (which would start a catch-up).
        if (i > 0) {
            ASSERT_EQ(stamp, previousStamp + 1) << "after " << generated << " generated samples";
        }
        previousStamp = stamp;
        if (sample[0] == programme(ts)) {
            EXPECT_EQ(stamp, ts);
            // The stream's first sample: the generated pilot arrived at its phase.
            double difference = phaseAt(ts) - (previous + pilotStep);
            difference -= std::round(difference);
            EXPECT_NEAR(difference, 0.0, 1e-6) << "after " << generated << " generated samples";
            // The block starts 1,920 - 750 samples ahead; up to half a cycle to make up over them.
            EXPECT_GE(generated, 1'170u);
            EXPECT_LT(largestExtra, 0.5 / 1'170.0);
            return;
        }
        double extra = reader.pilotPhase() - (previous + pilotStep);
        extra -= std::round(extra);
        largestExtra = std::max(largestExtra, std::abs(extra));
        previous = reader.pilotPhase();
        ++generated;
    }
    FAIL() << "the stream's first sample never played";
}

} // namespace

namespace {

// A step ahead skips the samples asked for: the block's last 100 samples cross into those just
// before the landing point, the next block continues after it, and the skipped entries are empty.
// A step the ring cannot hold is dropped.
TEST_F(MpxOutputBufferReaderTest, AStepAheadSkipsWithACrossfadeIntoTheSamplesAfterIt)
{
    const std::uint64_t ts = 40'000;
    prime(ts, 3'000);
    const std::uint32_t start = buffer->readPos.load();
    reader.requestStep(384);
    std::uint32_t n = 0;
    std::uint64_t stamp = 0;
    const std::vector<float> block = read(256, n, stamp);
    ASSERT_EQ(n, 256u);
    for (std::uint32_t j = 0; j < 156; ++j)
        ASSERT_EQ(block[j], programme(ts + j)) << j;
    for (std::uint32_t i = 0; i < 100; ++i) {
        const float w = static_cast<float>(i + 1) / 101.0f;
        const float expected = (1.0f - w) * programme(ts + 156 + i) + w * programme(ts + 384 + 156 + i);
        ASSERT_NEAR(block[156 + i], expected, 1e-7) << i;
    }
    const std::uint32_t m = buffer->ringLength();
    EXPECT_EQ(buffer->readPos.load(), (start + 256 + 384) % m);
    for (std::uint32_t i = 0; i < 384; ++i)
        ASSERT_EQ(buffer->entry((start + 256 + i) % m).stamp, MpxOutputBuffer::emptyStamp) << i;

    const std::vector<float> next = read(256, n, stamp);
    EXPECT_EQ(stamp, ts + 256 + 384);
    for (std::uint32_t j = 0; j < 256; ++j)
        ASSERT_EQ(next[j], programme(ts + 256 + 384 + j)) << j;

    // 2,104 samples are left ahead: a step of 2,000 more than a block would need is dropped.
    reader.requestStep(2'000);
    const std::vector<float> third = read(256, n, stamp);
    for (std::uint32_t j = 0; j < 256; ++j)
        ASSERT_EQ(third[j], programme(ts + 512 + 384 + j)) << j;
    EXPECT_EQ(logged("Step of 2000 samples dropped").size(), 1u);
}

// A step back fades the block's end into the pilot, plays the pilot for the samples asked for,
// in phase with the stream, and then the stream from where it stood; the blocks count as whole.
TEST_F(MpxOutputBufferReaderTest, AStepBackPlaysPilotInPhaseThenTheStreamWhereItStood)
{
    const std::uint64_t ts = 40'000;
    prime(ts, 3'000);
    reader.requestStep(-384);
    std::uint32_t n = 0;
    std::uint64_t stamp = 0;
    const std::vector<float> first = read(256, n, stamp);
    ASSERT_EQ(n, 256u);
    for (std::uint32_t j = 0; j < 156; ++j)
        ASSERT_EQ(first[j], programme(ts + j)) << j;
    for (std::uint32_t i = 1; i <= 100; ++i) {
        const double w = i / 100.0;
        const std::uint64_t at = ts + 256 - i;
        ASSERT_NEAR(first[256 - i], programme(at) * w + (1.0 - w) * pilot(phaseAt(at)), 2e-6) << i;
    }

    const std::vector<float> second = read(256, n, stamp);
    EXPECT_EQ(n, 256u);
    EXPECT_EQ(stamp, ts + 256); // the stream stands
    for (std::uint32_t j = 0; j < 256; ++j)
        ASSERT_NEAR(second[j], pilot(phaseAt(ts + 256 + j)), 1e-6) << j;

    const std::vector<float> third = read(256, n, stamp);
    EXPECT_EQ(n, 256u);
    for (std::uint32_t j = 0; j < 128; ++j)
        ASSERT_NEAR(third[j], pilot(phaseAt(ts + 512 + j)), 1e-6) << j;
    // 384 samples are 38 whole pilot cycles: the stream's phase here is the pilot's.
    EXPECT_NEAR(phaseAt(ts + 256), phaseAt(ts + 256 + 384), 1e-9);
    for (std::uint32_t j = 128; j < 256; ++j)
        ASSERT_EQ(third[j], programme(ts + 256 + (j - 128))) << j;
    EXPECT_FALSE(buffer->playingGenerated.load());
}

} // namespace
