#include "playout/MpxOutputBufferReader.h"
#include "foundation/InstanceConfig.h"
#include "foundation/ZozuzoriStatus.h"
#include "mpx/MpxOutputBuffer.h"
#include "mpx/MpxSettings.h"
#include "tests/support/CapturingLogSink.h"

#include <gtest/gtest.h>

#include <algorithm>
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
    float backupMs;
};

struct RecordingStatus : ZozuzoriStatus {
    using ZozuzoriStatus::ZozuzoriStatus;
    void addSilence(float ms, std::uint64_t position, float backupMs) noexcept override
    {
        silence.push_back({ms, position, backupMs});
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

// The output opens before any stream: it plays silence, as the pilot's gain is not known yet. The
// first stream's reset packet brings the gain while the ring is still dry, and the pilot must set
// in over a crossfade, not as a step from nothing to full level in one sample (which a transmitter
// radiates as a click across the band, the first 50 ms with the pilot only in their last part).
// A later stream of another pilot level is reached the same way.
TEST_F(MpxOutputBufferReaderTest, ANewPilotGainSetsInOverACrossfadeWithoutAStep)
{
    const auto peak = [](const std::vector<float>& x, std::size_t from, std::size_t n) {
        float p = 0.0f;
        for (std::size_t i = from; i < from + n; ++i)
            p = std::max(p, std::abs(x[i]));
        return p;
    };
    buffer->pilotGain = 0.0f; // no reset packet yet
    std::uint32_t n = 1;
    for (float x : read(1'024, n))
        ASSERT_EQ(x, 0.0f);
    const std::size_t ms = 192;
    float previous = 0.0f; // the last sample played
    struct Change {
        float from, to;
    };
    for (const Change c : {Change{0.0f, 0.1f}, Change{0.1f, 0.05f}}) {
        SCOPED_TRACE(testing::Message() << "pilot gain " << c.from << " to " << c.to);
        buffer->pilotGain = c.to; // the stream's reset packet
        std::vector<float> out;
        for (int k = 0; k < 8; ++k) {
            const std::vector<float> block = read(1'024, n);
            EXPECT_EQ(n, 0u);
            out.insert(out.end(), block.begin(), block.end());
        }
        // The first millisecond stays near the old level, a fifth of the way at most ...
        const float firstMs = peak(out, 0, ms);
        EXPECT_LE(std::abs(firstMs - c.from), 0.2f * std::abs(c.to - c.from)) << firstMs;
        // ... every sample moves as little as the pilot itself lets it (no step) ...
        float largestMove = std::abs(out[0] - previous);
        for (std::size_t i = 1; i < out.size(); ++i)
            largestMove = std::max(largestMove, std::abs(out[i] - out[i - 1]));
        previous = out.back();
        const float slope = static_cast<float>(2.0 * std::numbers::pi * pilotStep) * std::max(c.from, c.to);
        EXPECT_LE(largestMove, 1.02f * slope);
        // ... and the new level stands from the crossfade's end on (5 ms).
        EXPECT_NEAR(peak(out, 6 * ms, ms), c.to, 0.01f * c.to);
        EXPECT_NEAR(peak(out, out.size() - ms, ms), c.to, 0.01f * c.to);
    }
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

// The pilot alone under the last block read (what the backup player lets a returning programme
// rise over): the writer's pilot at each sample's own phase, under the stream's samples, under the
// pilot generated through a gap and under the stream coming back after it, for the whole block or
// any piece of it.
TEST_F(MpxOutputBufferReaderTest, ThePilotOfTheLastBlockIsTheStreamsOwnUnderEverySample)
{
    const std::uint64_t ts = 70'000;
    prime(ts, 256);
    std::uint32_t n = 0;
    std::vector<float> alone(600);
    // Table interpolation: below (2 pi / 4,096)^2 / 8 = 3e-7 of the amplitude.
    const auto check = [&](std::uint64_t firstStamp, std::uint32_t from, std::uint32_t count, const char* what) {
        reader.pilotOf(alone.data(), from, count);
        for (std::uint32_t j = 0; j < count; ++j)
            ASSERT_NEAR(alone[j], pilot(phaseAt(firstStamp + from + j)), 1e-6) << what << " sample " << j;
    };
    read(200, n);
    ASSERT_EQ(n, 200u);
    check(ts, 0, 200, "the stream");
    read(600, n); // 56 of the stream, then the ring runs dry
    ASSERT_EQ(n, 56u);
    check(ts + 200, 0, 600, "the stream and the pilot after it");
    read(400, n);
    check(ts + 800, 0, 400, "the pilot through the gap");
    // The stream continues where it stopped; what the pilot stood in for is skipped.
    write(ts + 256, 3'000);
    read(256, n);
    ASSERT_EQ(n, 256u);
    check(ts + 1'200, 0, 256, "the stream back");
    check(ts + 1'200, 100, 156, "a piece of it");
}

// A new sender's pilot phase is reached by the modulator's pilot loop, which spreads its correction
// over each block (at most 2 Hz off 19 kHz, about 4 degrees a block of 1,024): the entries' phases
// are then not a nominal step apart. The pilot alone under a read is still the one each entry
// carries, whatever the reads' lengths against the blocks', so that a programme rising over it
// from silence (the backup's return) meets no step of the pilot at a read's edge.
TEST_F(MpxOutputBufferReaderTest, ThePilotOfTheLastBlockFollowsTheLoopsCorrectionSampleBySample)
{
    const std::uint64_t ts = 90'000;
    constexpr std::uint32_t block = 1'024;
    // Blocks slewing ahead and back, each continuing the last's phase, as the loop writes them.
    const double corrections[] = {2.0 / readerRate, 2.0 / readerRate, -1.5 / readerRate};
    std::vector<double> phases;
    double phase = 0.3;
    for (int b = 0; b < 3; ++b) {
        std::vector<float> mpx(block);
        std::vector<float> written(block);
        for (std::uint32_t i = 0; i < block; ++i) {
            const double p = phase - std::floor(phase);
            phases.push_back(p);
            written[i] = static_cast<float>(p);
            mpx[i] = static_cast<float>(pilot(p)) + programme(ts + b * block + i);
            phase += pilotStep + corrections[b];
        }
        buffer->write(ts + b * block, mpx.data(), written.data(), block);
        if (b == 0) {
            const std::uint32_t m = buffer->ringLength();
            buffer->readPos = (buffer->lastWritePosition() + m - block) % m;
        }
    }
    std::uint32_t n = 0;
    std::size_t at = 0;
    std::vector<float> alone(1'300);
    for (const std::uint32_t count : {700u, 1'300u, 1'000u}) {
        SCOPED_TRACE(count);
        read(count, n);
        ASSERT_EQ(n, count);
        reader.pilotOf(alone.data(), 0, count);
        // Table interpolation: below (2 pi / 4,096)^2 / 8 = 3e-7 of the amplitude.
        for (std::uint32_t j = 0; j < count; ++j)
            ASSERT_NEAR(alone[j], pilot(phases[at + j]), 1e-6) << "sample " << j;
        at += count;
    }
}

// The pilot that plays from the start until the stream's first programme (after a restart of the
// program, the wait for the first reset packet and one delay) is the start-up fill, not a loss of
// the stream: no silence is reported for it. An outage after it is a loss and is reported; and so
// is the start-up fill after the output was stopped and started again (the buffer cleared), the
// stream's new start, not reported.
TEST_F(MpxOutputBufferReaderTest, TheStartUpFillIsNoLossButAnOutageAfterItIs)
{
    // Periods of 500 samples, the writer keeping the stream's pace while the stream flows.
    std::uint64_t ts = 70'000;
    std::uint32_t n = 0;
    const auto periods = [&](int count, bool streaming) {
        for (int p = 0; p < count; ++p) {
            if (streaming)
                write(ts, 500);
            ts += 500;
            read(500, n);
        }
    };
    periods(4, false); // the card plays before the stream has come
    periods(20, true); // placed a buffer length ahead: pilot, then the programme
    ASSERT_FALSE(buffer->playingGenerated.load());
    EXPECT_TRUE(status->silence.empty()) << status->silence[0].ms << " ms reported";

    periods(10, false); // an outage: the ring runs dry
    ASSERT_TRUE(buffer->playingGenerated.load());
    periods(20, true); // back at its own position
    ASSERT_FALSE(buffer->playingGenerated.load());
    ASSERT_EQ(status->silence.size(), 1u);
    EXPECT_GT(status->silence[0].ms, 0.0f);

    // The output stopped and started again: the buffer is cleared, the card plays pilot until the
    // stream is placed anew.
    buffer->clear();
    periods(6, false);
    ASSERT_TRUE(buffer->playingGenerated.load());
    buffer->moveWritePos = true;
    ts = 900'000;
    periods(20, true);
    ASSERT_FALSE(buffer->playingGenerated.load());
    EXPECT_EQ(status->silence.size(), 1u);
}

// The silence report says how much of the gap the backup file played over: only the blocks read
// while it played count, not those before it took over nor after it let go.
TEST_F(MpxOutputBufferReaderTest, TheSilenceReportSaysWhatTheBackupPlayedOver)
{
    const std::uint64_t ts = 70'000;
    prime(ts, 256);
    std::uint32_t n = 0;
    read(256, n);
    read(600, n); // dry, before the backup takes over
    reader.setBackupPlaying(true);
    read(400, n);
    read(300, n);
    reader.setBackupPlaying(false);
    read(100, n); // handed back, still dry
    write(ts + 256, 3'000);
    read(256, n);
    ASSERT_EQ(status->silence.size(), 1u);
    EXPECT_FLOAT_EQ(status->silence[0].ms, 1'400.0f * 1'000.0f / 192'000.0f);
    EXPECT_FLOAT_EQ(status->silence[0].backupMs, 700.0f * 1'000.0f / 192'000.0f);

    // The next gap, without the backup, starts counting afresh.
    read(3'000, n); // the rest of the stream, then dry
    write(ts + 256 + 3'000, 5'000);
    read(256, n);
    ASSERT_EQ(status->silence.size(), 2u);
    EXPECT_GT(status->silence[1].ms, 0.0f);
    EXPECT_EQ(status->silence[1].backupMs, 0.0f);
}

// What was generated before the writer placed the stream anew belongs to no report, also when the
// stream came back into the ring before the move and its first programme plays after it: no
// report of the few holes left, nor one of no silence at all (the operator would read "0.000
// seconds of silence" for a loss that did not happen), whether the move is the level control's or
// the one after the sound card fell a whole buffer behind.
TEST_F(MpxOutputBufferReaderTest, ASilenceForgottenAtAPlacementIsNotReportedWhenTheProgrammeComes)
{
    for (const bool overrun : {false, true}) {
        SCOPED_TRACE(overrun ? "the card fell behind" : "the level control's move");
        MpxOutputBuffer fresh(&config, &settings);
        fresh.levelControl = false;
        fresh.pilotGain = pilotGain;
        MpxOutputBufferReader r(config, fresh);
        status->silence.clear();
        const std::uint64_t ts = 40'000;
        std::vector<float> mpx(2'000, 0.25f);
        std::vector<float> phase(2'000, 0.0f);
        fresh.write(ts, mpx.data(), phase.data(), 500);
        const std::uint32_t m = fresh.ringLength();
        fresh.readPos = (fresh.lastWritePosition() + m - 500) % m;
        std::vector<float> block(300);
        std::uint64_t stamp = 0;
        r.read(block.data(), 256, stamp);
        r.read(block.data(), 244, stamp);
        r.read(block.data(), 300, stamp); // dry
        ASSERT_TRUE(fresh.playingGenerated.load());
        // The same stream after a gap: the ring holds its holes, then its samples.
        fresh.write(ts + 1'500, mpx.data(), phase.data(), 2'000);
        ASSERT_EQ(r.read(block.data(), 256, stamp), 256u); // holes only
        ASSERT_FALSE(fresh.playingGenerated.load());
        // The writer places it anew and asks the reader to its first samples.
        fresh.offsetChanged = true;
        fresh.requestedReadPos = (fresh.lastWritePosition() + m - 2'000) % m;
        fresh.readerOverrun = overrun;
        fresh.moveReadPos = true;
        for (int i = 0; i < 4; ++i)
            r.read(block.data(), 256, stamp);
        EXPECT_EQ(block[255], 0.25f); // the programme plays
        for (const SilenceReport& report : status->silence)
            ADD_FAILURE() << report.ms << " ms of silence reported";
    }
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

// The writer's move (a buffer out of range) asked for a distance of 5.5 pilot repeats, where the
// two sides of its crossfade would carry the pilot half a cycle apart and cancel it. The move is
// made in whole repeats instead, so the pilot plays through the crossfade and on without a step
// in phase or level.
TEST_F(MpxOutputBufferReaderTest, AWriterMoveOfPartRepeatsIsMadeInWholeOnesAndThePilotRunsThrough)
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

class MpxOutputBufferReaderDryMoveTest : public MpxOutputBufferReaderTest, public testing::WithParamInterface<bool> { };

// While the ring is dry only the pilot plays, so the writer's move is a jump: the read position
// goes where the writer asked (in whole pilot repeats: 200 becomes 192), the entries jumped over
// are emptied as if played, and the data there starts as after any dry-out, without the reader
// also skipping the pilot it generated meanwhile. The silence is reported, unless the writer
// placed the stream anew before the move: what was generated before a placement belongs to no
// report.
TEST_P(MpxOutputBufferReaderDryMoveTest, AMoveWhileGeneratingJumpsWithoutAlsoSkippingTheGeneratedSamples)
{
    const bool placedAnew = GetParam();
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
    buffer->offsetChanged = placedAnew;
    buffer->moveReadPos = true;
    const std::vector<float> moved = read(50, n);
    EXPECT_EQ(n, 50u);
    EXPECT_EQ(buffer->readPos.load(), (at + 192 + 50) % m);
    EXPECT_FALSE(buffer->playingGenerated.load());
    EXPECT_FALSE(buffer->moveReadPos.load());
    EXPECT_FALSE(buffer->offsetChanged.load());
    for (std::uint32_t j = 0; j < 50; ++j)
        ASSERT_EQ(moved[j], programme(ts + 500 + 192 + j)) << j;
    for (std::uint32_t i = 0; i < 192; ++i)
        ASSERT_EQ(buffer->entry((at + i) % m).stamp, MpxOutputBuffer::emptyStamp) << i;
    const std::vector<float> next = read(10, n);
    for (std::uint32_t j = 0; j < 10; ++j)
        ASSERT_EQ(next[j], programme(ts + 500 + 192 + 50 + j)) << j;
    if (placedAnew) {
        EXPECT_TRUE(status->silence.empty());
    } else {
        ASSERT_EQ(status->silence.size(), 1u);
        EXPECT_NEAR(status->silence[0].ms, 300.0 * 1'000.0 / readerRate, 1e-3);
    }
    EXPECT_EQ(logged("Moving read position as requested by writer").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(AfterAPlacement, MpxOutputBufferReaderDryMoveTest, testing::Bool(),
    [](const testing::TestParamInfo<bool>& info) { return info.param ? "placedAnew" : "sameStream"; });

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

// The shares of a step's crossfade, solved from what was played: out = (1 - w) from + w to.
// Checks that the share of `to` rises steadily from nothing to all (or falls from all to nothing)
// and returns its largest change from one sample to the next: a splice is the whole
// change in one sample, a crossfade of a few milliseconds spreads it over hundreds.
double checkCrossfade(
    const std::vector<float>& out, const std::vector<double>& from, const std::vector<double>& to, bool rising)
{
    double last = rising ? 0.0 : 1.0;
    double lastAt = -1.0;
    double largest = 0.0;
    for (std::size_t j = 0; j < out.size(); ++j) {
        const double span = to[j] - from[j];
        // Where the two sides nearly meet, the share is not determined; the sample still lies
        // between them.
        const double lo = std::min(from[j], to[j]) - 1e-6;
        const double hi = std::max(from[j], to[j]) + 1e-6;
        EXPECT_TRUE(out[j] >= lo && out[j] <= hi) << "sample " << j;
        if (std::abs(span) < 1e-4)
            continue;
        const double w = (out[j] - from[j]) / span;
        EXPECT_GE(w, -1e-3) << j;
        EXPECT_LE(w, 1.0 + 1e-3) << j;
        EXPECT_TRUE(rising ? w >= last - 1e-3 : w <= last + 1e-3) << "sample " << j << ": " << w << " after " << last;
        largest = std::max(largest, std::abs(w - last) / (static_cast<double>(j) - lastAt));
        last = w;
        lastAt = static_cast<double>(j);
    }
    EXPECT_NEAR(last, rising ? 1.0 : 0.0, 0.01);
    return largest;
}

// A step of the delay is asked for by the output stage's rate loop, or by the writer's move of the
// read position when the buffer stayed out of range: either is made the same way.
enum class StepAsker { rateLoop, writer };

class MpxOutputBufferReaderStepTest : public MpxOutputBufferReaderTest, public testing::WithParamInterface<StepAsker> {
protected:
    // A step of `frames` samples (above 0 ahead) at the next read.
    void askStep(std::int32_t frames)
    {
        if (GetParam() == StepAsker::rateLoop) {
            reader.requestStep(frames);
            return;
        }
        const std::int64_t m = buffer->ringLength();
        buffer->requestedReadPos = static_cast<std::uint32_t>((buffer->readPos.load() + m + frames) % m);
        buffer->moveReadPos = true;
    }
};

INSTANTIATE_TEST_SUITE_P(AskedBy, MpxOutputBufferReaderStepTest,
    testing::Values(StepAsker::rateLoop, StepAsker::writer), [](const testing::TestParamInfo<StepAsker>& info) {
        return info.param == StepAsker::rateLoop ? "rateLoop" : "writer";
    });

// A step ahead skips the samples asked for: the stream crossfades over a few milliseconds from
// where it stood into where it lands and then plays on from there, sample for sample. A step the
// ring cannot hold with its crossfade and the next block is dropped.
TEST_P(MpxOutputBufferReaderStepTest, AStepAheadCrossfadesFromWhereTheStreamStoodIntoWhereItLands)
{
    settings.bufferSeconds = 0.05f; // room for the step and its crossfade
    const std::uint64_t ts = 40'000;
    prime(ts, 6'000);
    const std::uint32_t m = buffer->ringLength();
    std::uint32_t n = 0;
    std::uint64_t stamp = 0;
    read(256, n, stamp);
    const std::uint32_t start = buffer->readPos.load();

    constexpr std::uint32_t skip = 384; // two repeats of the pilot's waveform
    askStep(skip);
    std::vector<float> out;
    for (int b = 0; b < 6; ++b) {
        const std::vector<float> block = read(256, n, stamp);
        ASSERT_EQ(n, 256u);
        if (b == 0) {
            EXPECT_EQ(stamp, ts + 256 + skip); // the stream's positions go on from where it landed
        }
        out.insert(out.end(), block.begin(), block.end());
    }
    for (std::uint32_t i = 0; i < skip; ++i)
        ASSERT_EQ(buffer->entry((start + i) % m).stamp, MpxOutputBuffer::emptyStamp) << i;

    // 5 ms at 192 kHz; the share never moves by more than the last sample's 1/300 (a raised
    // cosine moves at most pi / 2 / 960).
    constexpr std::size_t fade = 960;
    std::vector<double> from(fade);
    std::vector<double> to(fade);
    for (std::size_t j = 0; j < fade; ++j) {
        from[j] = programme(ts + 256 + j);
        to[j] = programme(ts + 256 + skip + j);
    }
    const std::vector<float> crossfade(out.begin(), out.begin() + fade);
    EXPECT_LT(checkCrossfade(crossfade, from, to, true), 1.0 / 300.0);
    for (std::size_t j = fade; j < out.size(); ++j)
        ASSERT_EQ(out[j], programme(ts + 256 + skip + j)) << j;

    // A step that leaves too little for its crossfade and the next block is dropped (in whole
    // repeats, as the writer's move is made).
    const std::uint32_t left = buffer->fillLevel();
    const std::uint32_t tooFar = (left - 900 + 191) / 192 * 192;
    askStep(static_cast<std::int32_t>(tooFar));
    const std::vector<float> next = read(256, n, stamp);
    for (std::uint32_t j = 0; j < 256; ++j)
        ASSERT_EQ(next[j], programme(ts + 256 + skip + out.size() + j)) << j;
    EXPECT_FALSE(buffer->moveReadPos.load());
    EXPECT_EQ(logged("Step of " + std::to_string(tooFar) + " samples dropped").size(), 1u);
    EXPECT_EQ(capture->messagesContaining("Moving read position as requested by writer").size(),
        GetParam() == StepAsker::writer ? 2u : 0u);
}

// A step back: the programme fades into the pilot over a few milliseconds, the pilot plays the
// samples asked for while the stream stands, in phase with it, and the programme fades in again
// where it stood, as it does at a start; the blocks count as whole.
TEST_P(MpxOutputBufferReaderStepTest, AStepBackFadesThroughThePilotAndTheStreamGoesOnWhereItStood)
{
    settings.bufferSeconds = 0.05f;
    const std::uint64_t ts = 40'000;
    prime(ts, 6'000);
    std::uint32_t n = 0;
    std::uint64_t stamp = 0;
    read(256, n, stamp);

    constexpr std::uint32_t inserted = 384;
    constexpr std::size_t fade = 960;
    askStep(-static_cast<std::int32_t>(inserted));
    std::vector<float> out;
    std::vector<std::uint64_t> stamps;
    for (int b = 0; b < 12; ++b) {
        const std::vector<float> block = read(256, n, stamp);
        ASSERT_EQ(n, 256u);
        stamps.push_back(stamp);
        out.insert(out.end(), block.begin(), block.end());
    }
    // The stream's positions stand still through the inserted pilot.
    EXPECT_EQ(stamps[0], ts + 256);
    EXPECT_EQ(stamps[4], ts + 256 + fade); // a block of pilot alone
    EXPECT_EQ(stamps[5], ts + 256 + fade);
    EXPECT_EQ(stamps[6], ts + 256 + 6 * 256 - inserted);

    // Out, then the pilot alone, then in: the programme at position p plays at output sample p
    // before the step and p + inserted after it.
    std::vector<double> programmeSide(fade);
    std::vector<double> pilotSide(fade);
    for (std::size_t j = 0; j < fade; ++j) {
        programmeSide[j] = programme(ts + 256 + j);
        pilotSide[j] = pilot(phaseAt(ts + 256 + j));
    }
    EXPECT_LT(checkCrossfade(std::vector<float>(out.begin(), out.begin() + fade), programmeSide, pilotSide, true),
        1.0 / 300.0);
    for (std::size_t j = fade; j < fade + inserted; ++j)
        ASSERT_NEAR(out[j], pilot(phaseAt(ts + 256 + j)), 1e-6) << j;
    // 384 samples are 38 whole pilot cycles: the stream's own phase continues the pilot's.
    EXPECT_NEAR(phaseAt(ts + 256 + fade), phaseAt(ts + 256 + fade + inserted), 1e-9);
    for (std::size_t j = 0; j < fade; ++j) {
        programmeSide[j] = programme(ts + 256 + fade + j);
        pilotSide[j] = pilot(phaseAt(ts + 256 + fade + j));
    }
    const auto in = out.begin() + static_cast<std::ptrdiff_t>(fade + inserted);
    EXPECT_LT(checkCrossfade(std::vector<float>(in, in + fade), pilotSide, programmeSide, true), 1.0 / 300.0);
    for (std::size_t j = 2 * fade + inserted; j < out.size(); ++j)
        ASSERT_EQ(out[j], programme(ts + 256 + j - inserted)) << j;
    EXPECT_FALSE(buffer->playingGenerated.load());
    EXPECT_FALSE(buffer->moveReadPos.load());
}

// The writer's move waits for an insertion of pilot under way to end, and is then made from where
// the stream stands: it aims at a place in the ring, which the pilot played meanwhile does not
// move. A step of the rate loop asked for at the read that makes the move is dropped: the move
// sets the delay by itself.
TEST_F(MpxOutputBufferReaderTest, AWritersMoveWaitsForAnInsertionUnderWayAndOutranksARateStep)
{
    settings.bufferSeconds = 0.05f;
    const std::uint64_t ts = 40'000;
    prime(ts, 6'000);
    const std::uint32_t m = buffer->ringLength();
    const std::uint32_t start = buffer->readPos.load();
    std::uint32_t n = 0;
    std::uint64_t stamp = 0;
    // 960 samples fade out, 384 of pilot, then the fade in: the sixth block of 256 ends the pilot.
    reader.requestStep(-384);
    read(256, n, stamp);
    constexpr std::uint32_t ahead = 768; // four repeats of the pilot's waveform
    const std::uint32_t standing = 960 + 192; // where the stream stands once the pilot has played
    buffer->requestedReadPos = (start + standing + ahead) % m;
    buffer->moveReadPos = true;
    for (int b = 1; b < 6; ++b) {
        read(256, n, stamp);
        ASSERT_TRUE(buffer->moveReadPos.load()) << b;
    }
    ASSERT_EQ(buffer->readPos.load(), (start + standing) % m);
    reader.requestStep(192);
    read(256, n, stamp);
    EXPECT_FALSE(buffer->moveReadPos.load());
    EXPECT_EQ(stamp, ts + standing + ahead);
    EXPECT_EQ(buffer->readPos.load(), (start + standing + ahead + 256) % m);
    EXPECT_EQ(logged("Step of 192 samples dropped: the writer moved the read position").size(), 1u);
    EXPECT_EQ(capture->messagesContaining("Skipped 768 samples").size(), 1u);
}

// The fill the output stage steers by: the reader reads 256 samples a period and the writer
// writes a block of 1,024 every fourth period, as a stream does. A stream gap (blocks that never
// come, the block after them written at its own position) sinks the fill for as long as the gap
// lasts, though the sound card did nothing to the level: the control fill stands through it. A
// sound card that misses periods (the writer goes on) raises the level for good, and the control
// fill follows at the next write; a step of the delay moves it at once.
TEST_F(MpxOutputBufferReaderTest, TheControlFillFollowsTheSoundCardButNotTheStreamsGaps)
{
    settings.bufferSeconds = 0.1f; // T = 19,200
    constexpr std::uint32_t period = 256;
    constexpr std::uint32_t blockLength = 1'024;
    std::uint64_t ts = 100'000;
    prime(ts, 19'200);
    ts += 19'200;
    std::uint32_t n = 0;
    // The sawtooth of one write spans a block: the mean between two writes lies half a block
    // below the fill just after one, and a tick's fill within a block of the mean.
    auto period_ = [&](int tick, bool write, bool readCard = true) {
        std::uint32_t control = 0;
        if (readCard) {
            control = reader.controlFill(period);
            read(period, n);
        }
        if (write && tick % 4 == 3) {
            MpxOutputBufferReaderTest::write(ts, blockLength);
            ts += blockLength;
        }
        return control;
    };
    double settled = 0.0;
    for (int tick = 0; tick < 200; ++tick) {
        const std::uint32_t control = period_(tick, true);
        if (tick >= 100)
            settled += control / 100.0;
    }
    EXPECT_NEAR(settled, 19'200.0 - blockLength / 2.0, blockLength);

    // A gap of 40 periods (53 ms): the raw fill sinks by up to 10,240, the control fill stands.
    std::uint32_t lowestRaw = ~0u;
    for (int tick = 200; tick < 240; ++tick) {
        lowestRaw = std::min(lowestRaw, buffer->fillLevel());
        EXPECT_NEAR(period_(tick, false), settled, blockLength) << tick;
    }
    EXPECT_LT(lowestRaw, settled - 9'000.0);
    ts += 40 * period; // the block after the gap, at its own position
    for (int tick = 240; tick < 300; ++tick)
        EXPECT_NEAR(period_(tick, true), settled, blockLength) << tick;

    // The sound card misses 16 periods: 4,096 more samples are buffered from then on.
    for (int tick = 300; tick < 316; ++tick)
        period_(tick, true, false);
    // The stretch from the card's return to the next write is the first to show the new level.
    for (int tick = 316; tick < 320; ++tick)
        period_(tick, true);
    for (int tick = 320; tick < 400; ++tick)
        EXPECT_NEAR(period_(tick, true), settled + 16 * period, blockLength) << tick;

    // A step ahead takes the surplus away again, and the control fill with it.
    reader.requestStep(16 * period);
    period_(400, true);
    for (int tick = 401; tick < 500; ++tick)
        EXPECT_NEAR(period_(tick, true), settled, blockLength) << tick;

    // Periods read without a control fill (an output stage on another clock) leave nothing
    // standing: the next control fill is the fill as it is.
    for (int tick = 500; tick < 510; ++tick) {
        read(period, n);
        if (tick % 4 == 3) {
            MpxOutputBufferReaderTest::write(ts, blockLength);
            ts += blockLength;
        }
    }
    const std::uint32_t now = buffer->fillLevel();
    EXPECT_EQ(reader.controlFill(period), now);
}

// A stream placed anew is measured afresh: what stood before described the stream before it, and
// the stretch after the placement holds the stream's first block, which went through at once,
// while the socket end hands the later ones over in groups whose newest block has waited too
// (here pairs of blocks, the newest of each two blocks old): the first stretch stands a block
// above the level the stream keeps afterwards. Until a stretch between two writes that continue
// the stream has been seen, the control fill is the raw fill and says that it stands for nothing
// (the level controls judge no step by it); after that every standing value is the level kept.
TEST_F(MpxOutputBufferReaderTest, AStreamPlacedAnewIsMeasuredAfreshAfterItsFirstBlock)
{
    settings.bufferSeconds = 0.1f; // T = 19,200
    constexpr std::uint32_t period = 256;
    constexpr std::uint32_t blockLength = 1'024; // four periods
    std::uint64_t ts = 100'000;
    prime(ts, 19'200);
    ts += 19'200;
    std::uint32_t n = 0;
    for (int tick = 0; tick < 200; ++tick) {
        reader.controlFill(period);
        read(period, n);
        if (tick % 4 == 3) {
            write(ts, blockLength);
            ts += blockLength;
        }
    }
    ASSERT_TRUE(reader.controlFillStands());

    // Placed anew: its first block at once, then pairs every eight periods, each written eight
    // periods after its newer block's time.
    buffer->moveWritePos = true;
    ts = 900'000;
    write(ts, blockLength);
    ts += blockLength;
    std::vector<std::pair<std::uint32_t, bool>> after; // the control fill and whether it stands
    for (int tick = 0; tick < 240; ++tick) {
        if (tick >= 16 && tick % 8 == 0) {
            for (int b = 0; b < 2; ++b) {
                write(ts, blockLength);
                ts += blockLength;
            }
        }
        const std::uint32_t control = reader.controlFill(period);
        after.emplace_back(control, reader.controlFillStands());
        read(period, n);
    }
    // The level the stream keeps: the mean of the last hundred standing values.
    double kept = 0.0;
    for (std::size_t k = after.size() - 100; k < after.size(); ++k) {
        ASSERT_TRUE(after[k].second) << k;
        kept += after[k].first / 100.0;
    }
    int notStanding = 0;
    for (std::size_t k = 0; k < after.size(); ++k) {
        if (!after[k].second) {
            ++notStanding;
            continue;
        }
        EXPECT_NEAR(after[k].first, kept, blockLength / 2.0) << "period " << k << " after the placement";
    }
    // Raw until the end of the stretch from the first pair to the second, the first that began at
    // a write continuing the stream.
    EXPECT_EQ(notStanding, 24);
}

} // namespace

namespace {

// What plays before a stream starts at position 0: the pilot alone for a while (the decoder idled
// before the sender started), or another stream at positions from 0 on, which the sender's
// restart leaves behind.
struct BeforeTheStream {
    const char* what;
    std::uint32_t seconds;
    bool stream;
};

class MpxOutputBufferReaderHistoryTest : public MpxOutputBufferReaderTest,
                                         public testing::WithParamInterface<BeforeTheStream> {
protected:
    static constexpr std::uint32_t period = 1'024; // the sound card's
    static constexpr std::uint32_t blockLength = 1'920; // the writer's

    // The receiver records each packet's position in the timing history, then the writer stores
    // it; the sound card reads in between.
    void play(std::uint64_t& ts, std::uint32_t samples)
    {
        std::uint32_t n = 0;
        for (std::uint32_t done = 0; done < samples; done += period) {
            // The writer keeps about one buffer length stored, as it does with the sound card's
            // clock locked to the stream's.
            while (buffer->fillLevel() < buffer->targetLevel()) {
                config.timingHistory.recordPacket(ts, false, false);
                write(ts, blockLength);
                ts += blockLength;
            }
            read(period, n);
        }
    }
    void idle(std::uint32_t samples)
    {
        std::uint32_t n = 0;
        for (std::uint32_t done = 0; done < samples; done += period)
            read(period, n);
    }
    // Buckets marked received, and marked as played silence.
    std::pair<int, int> counts() const
    {
        int received = 0;
        int silence = 0;
        for (std::int32_t i = 0; i < PacketTimingHistory::bucketCount; ++i) {
            const TimingBucket::Value b = config.timingHistory.bucket(i).load();
            received += b.received ? 1 : 0;
            silence += b.playedSilence ? 1 : 0;
        }
        return {received, silence};
    }
};

TEST_P(MpxOutputBufferReaderHistoryTest, TheTimingHistoryFollowsAStreamThatStartsBehindWhatPlayedBefore)
{
    const BeforeTheStream c = GetParam();
    const std::uint32_t rate = config.sampleRate;
    const auto width = static_cast<std::uint32_t>(config.timingHistory.width);
    const std::uint32_t before = c.seconds * rate;
    std::uint64_t ts = 0;
    if (c.stream) {
        play(ts, before);
        ASSERT_EQ(counts().second, 0);
        buffer->moveWritePos = true; // the sender restarted: the receiver moves to its positions
    } else {
        idle(before);
        ASSERT_EQ(counts().second, static_cast<int>(std::min(1'024u, (before + width - 1) / width)));
    }

    // Two seconds of the new stream from position 0, behind the positions played before.
    ts = 0;
    play(ts, 2 * rate);
    const int periods = static_cast<int>(2 * rate / width);
    const auto [received, silence] = counts();
    // Each period played shows its packet; the periods before them keep what they showed, the
    // oldest leaving the display as new ones come.
    EXPECT_GE(received, periods - 1) << c.what; // the first one, partly the pilot before it
    if (c.stream) {
        EXPECT_EQ(silence, 0) << c.what;
    } else if (before < static_cast<std::uint32_t>(config.timingHistory.window)) {
        const int idlePeriods = static_cast<int>(std::min(1'024u, (before + width - 1) / width));
        EXPECT_NEAR(silence, std::min(idlePeriods, 1'024 - received), 3) << c.what;
    } else {
        // Positions further back than the history reaches count as far ahead: a display
        // emptied, as after any jump of a whole display ahead.
        EXPECT_EQ(silence, 0) << c.what;
    }

    // Half a second without packets afterwards shows as silence in the newest periods (less the
    // buffer length still played from the ring).
    idle(rate / 2);
    const PacketTimingHistory& history = config.timingHistory;
    const std::int32_t newest = history.current();
    for (std::int32_t k = 0; k < static_cast<std::int32_t>(rate / 2 / width) - 3; ++k) {
        const std::int32_t i = (newest - k + PacketTimingHistory::bucketCount) % PacketTimingHistory::bucketCount;
        EXPECT_TRUE(history.bucket(i).load().playedSilence) << c.what << ": " << k << " periods back";
    }
}

INSTANTIATE_TEST_SUITE_P(Before, MpxOutputBufferReaderHistoryTest,
    testing::Values(BeforeTheStream{"the pilot alone for 5 s", 5, false},
        BeforeTheStream{"the pilot alone for 12 s", 12, false}, BeforeTheStream{"the pilot alone for 25 s", 25, false},
        BeforeTheStream{"the pilot alone for 45 s", 45, false},
        BeforeTheStream{"a stream for 20 s, its sender restarted", 20, true}),
    [](const testing::TestParamInfo<BeforeTheStream>& info) {
        return std::string(info.param.stream ? "Stream" : "Pilot") + std::to_string(info.param.seconds) + "s";
    });

} // namespace
