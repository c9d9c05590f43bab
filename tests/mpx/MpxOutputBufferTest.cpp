#include "mpx/MpxOutputBuffer.h"

#include "foundation/InstanceConfig.h"
#include "foundation/ZozuzoriStatus.h"
#include "mpx/MpxSettings.h"
#include "tests/mpx/MpxTestSupport.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/Sanitizers.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::int64_t fakeNow = 50'000'000'000;
std::int64_t fakeClock() noexcept
{
    return fakeNow;
}

class RecordingStatus : public ZozuzoriStatus {
public:
    explicit RecordingStatus(ZozuzoriInstanceConfig& config)
        : ZozuzoriStatus(config)
    {
    }
    void onOutputBufferFull() noexcept override { ++bufferFull; }
    void onSoundcardFellBehind(float delayMs) noexcept override
    {
        ++fellBehind;
        fellBehindMs = delayMs;
    }
    void onBufferOutOfRange(float fillMs, float capacityMs) noexcept override
    {
        outOfRange.push_back({fillMs, capacityMs});
    }
    int bufferFull = 0;
    int fellBehind = 0;
    float fellBehindMs = 0.0f;
    std::vector<std::pair<float, float>> outOfRange;
};

class MpxOutputBufferTest : public ::testing::Test {
protected:
    explicit MpxOutputBufferTest(const char* configuration = "")
        : config(configuration)
        , capture(zoztest::attachCapture(config.logger))
        , status(std::make_shared<RecordingStatus>(config))
    {
        fakeNow = 50'000'000'000;
        config.setStatusSink(status);
        buffer = std::make_unique<MpxOutputBuffer>(&config, &settings, fakeClock);
    }

    std::vector<std::string> log()
    {
        config.logger.shutdown();
        return capture->messages();
    }

    // A block of `count` samples: MPX values that carry their stream position, phases in [0, 1).
    void write(std::uint64_t ts, std::uint32_t count)
    {
        std::vector<float> mpx(count);
        std::vector<float> phase(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            mpx[i] = static_cast<float>((ts + i) % 1'000) / 1'000.0f;
            phase[i] = static_cast<float>((ts + i) % 10) / 10.0f;
        }
        buffer->write(ts, mpx.data(), phase.data(), count);
    }

    // The next block in stream order, with the reader placed so that the fill afterwards is `fill`.
    void writeWithFill(std::uint32_t fill, std::uint32_t count = 100)
    {
        const std::uint32_t m = buffer->ringLength();
        buffer->readPos.store(
            static_cast<std::uint32_t>((std::uint64_t{buffer->lastWritePosition()} + count + 4ull * m - fill) % m));
        write(next, count);
        next += count;
    }

    ZozuzoriInstanceConfig config;
    MpxSettings settings;
    std::shared_ptr<zoztest::CapturingLogSink> capture;
    std::shared_ptr<RecordingStatus> status;
    std::unique_ptr<MpxOutputBuffer> buffer;
    std::uint64_t next = 0;
};

// The writer delivers in bursts about one block long, so the middle of the first block is placed
// T ahead of the reader: the fill then swings around T rather than above it.
TEST_F(MpxOutputBufferTest, theMiddleOfTheFirstBlockLandsOneTargetAheadOfTheReader)
{
    // T = 192,000 at 192 kHz and 1 s, m = 384,016: from the empty ring both offsets are far
    // ("inserting silence", the present position T - 1,020 behind).
    EXPECT_EQ(buffer->targetLevel(), 192'000u);
    EXPECT_EQ(buffer->ringLength(), 384'016u);
    write(5'000'000, 2'040);
    EXPECT_EQ(buffer->lastWritePosition(), 192'000u + 1'020u);
    const MpxOutputBuffer::Entry first = buffer->entry(190'980);
    EXPECT_EQ(first.stamp, 5'000'000u);
    EXPECT_EQ(first.mpx, 0.0f);
    EXPECT_EQ(buffer->entry(190'979).stamp, MpxOutputBuffer::emptyStamp);
    EXPECT_TRUE(buffer->offsetChanged.load());
    // Blocks that follow in order add no line.
    write(5'002'040, 2'040);
    write(5'004'080, 2'040);
    EXPECT_EQ(buffer->entry(190'980 + 6'119).stamp, 5'006'119u);
    // 5,000,000 lies at 7,792 in the ring: the offset is 384,016 + 190,980 - 7,792 (mod m).
    EXPECT_EQ(buffer->writeOffset(), 183'188u);
    EXPECT_EQ(log(),
        (std::vector<std::string>{
            "Write position offset changed to 183188 based on read position (inserting silence, behind "
            "190980 samples)."}));
}

TEST_F(MpxOutputBufferTest, aGapInTheStreamLeavesEmptyEntries)
{
    write(1'000, 500);
    const std::uint32_t end = buffer->lastWritePosition();
    capture->clear();
    write(1'600, 500); // 100 samples later than expected
    EXPECT_EQ(buffer->lastWritePosition(), end + 600);
    for (std::uint32_t i = 0; i < 100; ++i)
        ASSERT_EQ(buffer->entry(end + i).stamp, MpxOutputBuffer::emptyStamp);
    EXPECT_EQ(buffer->entry(end + 100).stamp, 1'600u);
    const auto messages = log();
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                  "Received TS 1600, last written 1500, moving write pos by 100 samples (but really by 100)"),
        messages.end());
}

// The write record tells the reader which writes did not continue the stream where the previous
// block ended, so that the fill's dips in front of them count as the stream's and not the sound
// card's: a gap, a move, a new ring; never a block that continues, not even across the wrap of
// the stream positions.
TEST_F(MpxOutputBufferTest, theWriteRecordCountsTheWritesThatDidNotContinueTheStream)
{
    struct Case {
        const char* what;
        std::uint64_t firstTs;
        std::uint64_t secondTs;
        bool move;
        float secondBufferSeconds;
        bool continued;
    };
    const Case cases[] = {
        {"the next block", 1'000, 1'100, false, 1.0f, true},
        {"the next block across the wrap", 0xffff'ffffull - 49, 50, false, 1.0f, true},
        {"a gap of the stream", 1'000, 1'500, false, 1.0f, false},
        {"a move", 1'000, 900'000, true, 1.0f, false},
        {"a new buffer length", 1'000, 1'100, false, 0.5f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        settings.bufferSeconds = 1.0f;
        buffer = std::make_unique<MpxOutputBuffer>(&config, &settings, fakeClock);
        EXPECT_EQ(buffer->writeRecord(), 0u);
        write(c.firstTs, 100);
        // The first block is placed: one write, not a continuation.
        EXPECT_EQ(buffer->writeRecord(), 1 + MpxOutputBuffer::discontinuedWrite);
        buffer->moveWritePos.store(c.move);
        settings.bufferSeconds = c.secondBufferSeconds;
        write(c.secondTs, 100);
        EXPECT_EQ(buffer->writeRecord(), 2 + (c.continued ? 1 : 2) * MpxOutputBuffer::discontinuedWrite);
    }
}

// The worked placement: T = 192,000, m = 384,016, the reader at 10,000, the writer at 212,000, the
// receiver moved to stream position 1,000,000 (231,968 in the ring). The new offset would put the
// block of 100 samples 10,050 before the present position (its middle T ahead of the reader): too
// far to keep (more than 192,000 / 32), so the block moves there and the 10,050 entries it skips
// back over are cleared first.
TEST_F(MpxOutputBufferTest, aMoveBeforeThePresentPositionClearsWhatItWillOverwrite)
{
    buffer->readPos.store(15'000); // the first block's middle 192,000 ahead: 202,000 to 212,000
    write(0, 10'000);
    ASSERT_EQ(buffer->lastWritePosition(), 212'000u);
    buffer->readPos.store(10'000);
    capture->clear();
    buffer->moveWritePos.store(true);
    write(1'000'000, 100);
    EXPECT_EQ(buffer->writeOffset(), 353'998u);
    EXPECT_FALSE(buffer->moveWritePos.load());
    EXPECT_EQ(buffer->entry(201'950).stamp, 1'000'000u);
    EXPECT_EQ(buffer->entry(202'049).stamp, 1'000'099u);
    for (std::uint32_t i = 202'050; i < 212'000; ++i)
        ASSERT_EQ(buffer->entry(i).stamp, MpxOutputBuffer::emptyStamp) << i;
    EXPECT_EQ(buffer->lastWritePosition(), 202'050u);
    const auto messages = log();
    const auto placed = std::find(messages.begin(), messages.end(),
        "Write position offset changed to 353998 based on read position (overwriting previous data, ahead 10050 "
        "samples).");
    ASSERT_NE(placed, messages.end());
    ASSERT_NE(placed + 1, messages.end());
    EXPECT_EQ(placed[1], "Clearing 10050 samples from buffer that will be overwritten");
}

TEST_F(MpxOutputBufferTest, aMoveCloseAfterThePresentPositionKeepsTheOffset)
{
    buffer->readPos.store(4'995); // the first block's middle 192,000 ahead: 196,990 to 197,000
    write(0, 10);
    ASSERT_EQ(buffer->lastWritePosition(), 197'000u);
    buffer->readPos.store(10'000);
    capture->clear();
    buffer->moveWritePos.store(true);
    write(1'000'000, 100);
    EXPECT_EQ(buffer->writeOffset(), 349'048u);
    EXPECT_EQ(buffer->entry(197'000).stamp, 1'000'000u);
    const auto messages = log();
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                  "Write position offset changed to 349048 to continue at existing position (behind 4950 samples)."),
        messages.end());
}

// A move (a sender that restarted, a gap too long to keep) lands the new stream where the pilot
// played up to it runs on into the new block's first phase: the reader plays pilot alone through
// the few entries the block was moved by, and the pilot has no step on air. Whether the block
// continues after what is stored, lands amid it (it can only go later then), or lands far beyond
// it (a gap of the stream longer than half the buffer while the stream before it still plays: the
// reader bridges the empty entries between with pilot running on from the last sample written;
// the block goes the nearer way, earlier or later, so that the delay the placement aims at stays
// the same on average).
TEST_F(MpxOutputBufferTest, aBlockPlacedAnewContinuesThePilotsPhase)
{
    struct Case {
        const char* what;
        std::uint32_t readBefore, oldCount, readAtMove;
        std::uint32_t emptyBefore; // entries between the last stored sample and the unmoved landing
    };
    const Case cases[] = {
        {"continuing after the stored samples", 4'995, 10, 10'000, 0},
        {"landing amid the stored samples", 15'000, 10'000, 12'000, 0},
        // The old stream's middle placed T = 192,000 ahead of the reader ends at 197,000; the new
        // block's middle lands T ahead of the reader at the move, at 291,950.
        {"landing beyond the stored samples", 0, 10'000, 100'000, 94'950},
    };
    const double step = buffer->pilotStep;
    constexpr int phases = 48;
    for (const Case& c : cases) {
        std::int64_t shiftSum = 0;
        for (int k = 0; k < phases; ++k) {
            const auto newPhase = static_cast<float>(k) / phases;
            SCOPED_TRACE(::testing::Message() << c.what << ", first phase " << newPhase);
            buffer = std::make_unique<MpxOutputBuffer>(&config, &settings, fakeClock);
            auto writeStream = [&](std::uint64_t ts, std::uint32_t count, double firstPhase) {
                std::vector<float> mpx(count, 0.1f);
                std::vector<float> phase(count);
                for (std::uint32_t i = 0; i < count; ++i) {
                    const double x = firstPhase + i * step;
                    phase[i] = static_cast<float>(x - std::floor(x));
                }
                buffer->write(ts, mpx.data(), phase.data(), count);
            };
            buffer->readPos.store(c.readBefore);
            writeStream(0, c.oldCount, 0.0);
            buffer->readPos.store(c.readAtMove);
            buffer->moveWritePos.store(true);
            writeStream(1'000'000, 100, newPhase);

            const std::uint32_t m = buffer->ringLength();
            const std::uint32_t end = buffer->lastWritePosition();
            const std::uint32_t landing = (end + m - 100) % m;
            ASSERT_EQ(buffer->entry(landing).stamp, 1'000'000u);
            // Back over the empty entries to the last stored sample before the block.
            std::uint32_t gap = 0;
            while (gap < m && buffer->entry((landing + m - 1 - gap) % m).stamp == MpxOutputBuffer::emptyStamp)
                ++gap;
            const std::int64_t shift = std::int64_t{gap} - c.emptyBefore;
            // Some shift within a pilot repeat (192 samples) meets the phase; the nearest one is
            // taken, later only where the block lands on stored samples.
            ASSERT_GE(shift, c.emptyBefore == 0 ? 0 : -96);
            ASSERT_LT(shift, c.emptyBefore == 0 ? 192 : 96);
            shiftSum += shift;
            const MpxOutputBuffer::Entry before = buffer->entry((landing + m - 1 - gap) % m);
            ASSERT_LT(before.stamp, c.oldCount) << "a sample of the stream before the move";
            // The pilot run on through the gap meets the block's phase within 1/384 of a cycle (a
            // degree): at 192 kHz the advance is 19/192 of a cycle; plus the float rounding of the
            // stored phases.
            const double reached = static_cast<double>(before.pilotPhase) + (gap + 1) * step;
            EXPECT_LE(std::abs(std::remainder(reached - newPhase, 1.0)), 1.0 / 384 + 1e-6) << "gap " << gap;
            // The reader steers onto the block where it lies now.
            EXPECT_EQ(buffer->placedEntry.load() & 0xffff'ffffu, landing);
        }
        // Beyond the stored samples the move keeps the delay the placement aimed at, on average
        // over the block's first phases (a shift only ever later would add half a millisecond).
        if (c.emptyBefore > 0) {
            SCOPED_TRACE(c.what);
            EXPECT_LE(std::abs(static_cast<double>(shiftSum) / phases), 4.0);
        }
    }
}

// The level controls look at the fill before each read of the card's callbacks, which a card with
// a long period makes in chunks (a period of 4,096 frames pulled as four of 1,024); the stream
// comes at its own pace meanwhile, so the moment within the card's period at which a block is
// placed decides how far the stream runs ahead before the card reads next (by up to a period).
// A block placed anew lands where that measure averages T wherever in the period the placement
// falls: eight moments across the period, for periods of 1,024 and 4,096 frames, the card
// reading in time on the buffer's clock. The stream comes in blocks of 256 samples, each written
// at its first sample's time: at a read the fill stands at one phase of the blocks' own sawtooth,
// within half a block of its mean (the block's middle is what is placed), and a sample of
// rounding between the clock's nanoseconds and samples.
TEST_F(MpxOutputBufferTest, aBlockPlacedAnewLandsWhereTheLevelControlsMeasureTheTargetWhereverInTheCardsPeriod)
{
    constexpr double rate = 192'000.0;
    constexpr std::uint32_t chunk = 1'024;
    constexpr std::uint32_t block = 256;
    settings.bufferSeconds = 0.1f;
    for (const std::uint32_t period : {1'024u, 4'096u}) {
        for (std::uint32_t eighth = 0; eighth < 8; ++eighth) {
            SCOPED_TRACE(testing::Message() << "period " << period << ", placed " << eighth << "/8 into it");
            MpxOutputBuffer b(&config, &settings, fakeClock);
            b.levelControl = false;
            const std::uint32_t target = b.targetLevel();
            const std::uint32_t m = b.ringLength();
            const std::int64_t base = 50'000'000'000;
            const auto at = [&](std::uint64_t sample) {
                fakeNow = base + std::llround(static_cast<double>(sample) * 1e9 / rate);
            };
            const std::uint64_t start = 10 * period + eighth * period / 8; // the stream's first block
            const std::uint64_t end = start + 4 * target;
            std::uint64_t nextRead = 0;
            std::uint64_t nextWrite = start;
            std::uint64_t ts = 1'000'000;
            double sum = 0.0;
            double weight = 0.0;
            std::vector<float> mpx(block, 0.1f);
            std::vector<float> phase(block, 0.0f);
            while (nextRead < end) {
                if (nextRead <= nextWrite) {
                    // A callback: its chunks read one after another at once, each after the
                    // controls looked at the fill; from a buffer length after the start on they count.
                    at(nextRead);
                    for (std::uint32_t j = 0; j < period / chunk; ++j) {
                        if (nextRead >= start + target) {
                            sum += static_cast<double>(b.fillLevel()) * chunk;
                            weight += chunk;
                        }
                        b.noteRead(chunk);
                        const std::uint32_t r = b.readPos.load();
                        for (std::uint32_t i = 0; i < chunk; ++i)
                            b.markEmpty((r + i) % m);
                        b.readPos.store((r + chunk) % m);
                    }
                    nextRead += period;
                } else {
                    at(nextWrite);
                    b.write(ts, mpx.data(), phase.data(), block);
                    ts += block;
                    nextWrite += block;
                }
            }
            ASSERT_GT(weight, 0.0);
            EXPECT_LE(std::abs(sum / weight - target), block / 2.0 + 1.0);
        }
    }
}

// Overwriting entries not yet played: one warning per run of overwriting blocks, and one operator
// report per ring length of overwriting blocks in a row.
TEST_F(MpxOutputBufferTest, overwritingIsReportedOncePerRingLength)
{
    settings.bufferSeconds = 0.022f; // T = 4,224, m = 8,464
    ASSERT_EQ(buffer->ringLength(), 8'464u);
    write(0, 1'000);
    for (int i = 0; i < 9; ++i)
        write(0, 1'000); // the same positions again
    EXPECT_EQ(status->bufferFull, 1); // after 9 x 1,000 > 8,464
    for (int i = 0; i < 8; ++i)
        write(0, 1'000);
    EXPECT_EQ(status->bufferFull, 1);
    write(2'000, 1'000); // into empty entries, short of the reader: the count starts again
    for (int i = 0; i < 8; ++i)
        write(0, 1'000);
    EXPECT_EQ(status->bufferFull, 1);
    const auto messages = log();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "MPX Output buffer full, output stream overwritten"), 2);
}

// A reader that stays away (its sound card stopped, or missing its deadlines for longer than the
// delay) is run into by the writer once its fill and the next block reach the whole ring. The
// writer neither laps it nor waits for the level control: it asks the reader, whatever the level
// control says, to go on where a placement would put it, the newest block's middle T ahead (a jump
// whatever the distance, which says nothing any more), and empties everything older than that, so that its later blocks
// land on empty entries. While the reader still stays away, the place it is sent to moves on with every block; a stream
// placed anew meanwhile lands ahead of where it stands, as any placement does. Reported once for each run-in.
TEST_F(MpxOutputBufferTest, aBlockThatRunsIntoTheReaderSendsItBehindTheNewestBlock)
{
    settings.bufferSeconds = 0.022f; // T = 4,224, m = 8,464
    buffer->levelControl = false;
    const std::uint32_t target = buffer->targetLevel();
    const std::uint32_t m = buffer->ringLength();
    const std::uint32_t kept = target + 500; // as placed: the middle of the newest block T ahead
    buffer->noteRead(1'000); // a sound card played, then stopped reading
    const auto newestOnly = [&] {
        // Exactly the newest entries up to where the reader is sent hold data, in stream order.
        const std::uint32_t end = buffer->lastWritePosition();
        for (std::uint32_t i = 0; i < m; ++i) {
            const std::uint32_t index = (end + i) % m; // from the oldest on
            const bool data = i >= m - kept;
            const std::uint64_t stamp = buffer->entry(index).stamp;
            if (data != (stamp != MpxOutputBuffer::emptyStamp))
                return false;
            if (data && stamp != next - (m - i))
                return false;
        }
        return true;
    };
    for (int i = 0; i < 4; ++i) {
        write(next, 1'000);
        next += 1'000;
    }
    ASSERT_GE(buffer->fillLevel() + 1'000, m); // the next block reaches the reader
    EXPECT_FALSE(buffer->moveReadPos.load());
    capture->clear();
    write(next, 1'000); // runs into the reader at index 0
    next += 1'000;
    EXPECT_TRUE(buffer->moveReadPos.load());
    EXPECT_TRUE(buffer->readerOverrun.load());
    EXPECT_EQ(buffer->requestedReadPos.load(), (buffer->lastWritePosition() + m - kept) % m);
    EXPECT_TRUE(newestOnly());
    EXPECT_EQ(status->fellBehind, 1);

    for (int i = 0; i < 12; ++i) { // the reader still away: more than a ring's length
        write(next, 1'000);
        next += 1'000;
        ASSERT_EQ(buffer->requestedReadPos.load(), (buffer->lastWritePosition() + m - kept) % m) << i;
        ASSERT_TRUE(newestOnly()) << i;
    }
    EXPECT_EQ(status->fellBehind, 1);
    // A stream placed anew meanwhile lands ahead of where the reader stands, as any placement:
    // the place the run-in sent it to belonged to the stream before.
    buffer->moveWritePos = true;
    write(900'000, 1'000);
    EXPECT_FALSE(buffer->moveReadPos.load());
    EXPECT_FALSE(buffer->readerOverrun.load());
    next = 901'000;
    for (int i = 0; i < 12; ++i) { // runs into it again
        write(next, 1'000);
        next += 1'000;
    }
    ASSERT_TRUE(buffer->readerOverrun.load());
    EXPECT_TRUE(newestOnly());
    EXPECT_EQ(status->fellBehind, 2);
    EXPECT_FLOAT_EQ(status->fellBehindMs, 22.0f);
    EXPECT_EQ(status->bufferFull, 0); // no run of overwriting blocks: the entries ahead were emptied
    // The reader went: blocks go on without a request.
    buffer->readPos = buffer->requestedReadPos.load();
    buffer->readerOverrun = false;
    buffer->moveReadPos = false;
    write(next, 1'000);
    EXPECT_FALSE(buffer->moveReadPos.load());
    EXPECT_EQ(buffer->fillLevel(), kept + 1'000);
    const auto messages = log();
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                  "MPX Output buffer full: the sound card fell a whole buffer behind, it goes on 22 ms behind the "
                  "stream"),
        2);
}

// At a start with no sound card, nothing reads the ring and the stream runs into the place no
// reader left: that is no card falling behind, and no message says so; once a card has played,
// a run-in is one.
TEST_F(MpxOutputBufferTest, aRingThatFillsBeforeAnyCardPlaysBlamesNoCard)
{
    settings.bufferSeconds = 0.022f; // T = 4,224, m = 8,464
    buffer->levelControl = false;
    const auto runIn = [&] {
        for (int i = 0; i < 12 && !buffer->readerOverrun.load(); ++i) {
            write(next, 1'000);
            next += 1'000;
        }
        return buffer->readerOverrun.load();
    };
    ASSERT_TRUE(runIn());
    EXPECT_EQ(status->fellBehind, 0);

    // A card comes and plays, then stops reading.
    buffer->readPos = buffer->requestedReadPos.load();
    buffer->readerOverrun = false;
    buffer->moveReadPos = false;
    buffer->noteRead(1'000);
    ASSERT_TRUE(runIn());
    EXPECT_EQ(status->fellBehind, 1);
    const auto messages = log();
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                  "MPX Output buffer full before any sound card played it: the output waits 22 ms behind the stream"),
        1);
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                  "MPX Output buffer full: the sound card fell a whole buffer behind, it goes on 22 ms behind the "
                  "stream"),
        1);
}

// Stream positions wrap at 2^32, which is no multiple of the ring length: a stream that goes on
// across the wrap goes on in the ring without a break, and a block after a gap across the wrap
// lands as far after the last one as the gap is long, as a gap anywhere else does.
TEST_F(MpxOutputBufferTest, theRingStaysContinuousAcrossTheWrapOfStreamPositions)
{
    write(4'294'966'296u, 500);
    write(4'294'966'796u, 500);
    const std::uint32_t end = buffer->lastWritePosition();
    capture->clear();
    write(0, 500); // 4,294,967,296 modulo 2^32
    EXPECT_EQ(buffer->lastWritePosition(), end + 500);
    EXPECT_EQ(buffer->entry(end - 1).stamp, 4'294'967'295u);
    EXPECT_EQ(buffer->entry(end).stamp, 0u);
    const auto messages = log();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                  [](const std::string& m) { return m.rfind("packetWritePos", 0) == 0; }),
        0);

    // 1,200 samples lost across the next wrap (T = 192,000: no placement).
    MpxOutputBuffer again(&config, &settings, fakeClock);
    buffer.reset();
    std::vector<float> samples(500, 0.25f);
    std::vector<float> phases(500, 0.5f);
    again.write(4'294'966'296u, samples.data(), phases.data(), 500);
    const std::uint32_t before = again.lastWritePosition();
    again.write(700, samples.data(), phases.data(), 500); // 4,294,967,996 modulo 2^32
    const std::uint32_t m = again.ringLength();
    EXPECT_EQ(again.lastWritePosition(), (before + 1'200 + 500) % m);
    EXPECT_EQ(again.entry((before + 1'200) % m).stamp, 700u);
    for (std::uint32_t i = 0; i < 1'200; ++i) {
        ASSERT_EQ(again.entry((before + i) % m).stamp, MpxOutputBuffer::emptyStamp) << i;
    }
}

TEST_F(MpxOutputBufferTest, clearEmptiesEveryEntryAndKeepsThePositions)
{
    write(0, 3'000);
    const std::uint32_t end = buffer->lastWritePosition();
    buffer->clear();
    for (std::uint32_t i = end - 3'000; i < end; ++i)
        ASSERT_EQ(buffer->entry(i).stamp, MpxOutputBuffer::emptyStamp);
    EXPECT_EQ(buffer->lastWritePosition(), end);
}

// The storage is 92 MB, of which a 1 s buffer uses 6 MB: a stop of the receiver, which clears the
// buffer, must not make the rest resident. What a longer buffer wrote earlier is cleared as well.
TEST_F(MpxOutputBufferTest, clearEmptiesWhatAnyEarlierRingWroteAndTouchesNothingElse)
{
    settings.bufferSeconds = 2.0f;
    write(0, 3'000);
    const std::uint32_t end = buffer->lastWritePosition();
    ASSERT_GT(end, 192'016u + 3'000u) << "the block lies beyond the 0.5 s ring";
    settings.bufferSeconds = 0.5f;
    write(3'000, 100);
    const auto residentKiB = [] {
        std::ifstream statm("/proc/self/statm");
        long size = 0;
        long resident = 0;
        statm >> size >> resident;
        return resident * ::sysconf(_SC_PAGESIZE) / 1'024;
    };
    const long before = residentKiB();
    buffer->clear();
    const long grown = residentKiB() - before;
    // At most the 2 s ring's 768,016 entries of 16 bytes (12 MB), not the storage's 92 MB.
    if (zoztest::residentMemoryIsTheProgramsOwn)
        EXPECT_LT(grown, 16 * 1'024);
    for (std::uint32_t i = end - 3'000; i < end; ++i)
        ASSERT_EQ(buffer->entry(i).stamp, MpxOutputBuffer::emptyStamp) << i;
}

TEST_F(MpxOutputBufferTest, samplesThatAreNotNumbersAreStoredAsSilence)
{
    const float mpx[3] = {0.5f, NAN, INFINITY};
    const float phase[3] = {0.1f, 0.2f, NAN};
    buffer->write(0, mpx, phase, 3);
    const std::uint32_t at = buffer->lastWritePosition() - 3;
    EXPECT_EQ(buffer->entry(at).mpx, 0.5f);
    EXPECT_EQ(buffer->entry(at + 1).mpx, 0.0f);
    EXPECT_EQ(buffer->entry(at + 2).mpx, 0.0f);
    EXPECT_EQ(buffer->entry(at + 2).pilotPhase, 0.0f);
}

TEST_F(MpxOutputBufferTest, theTargetStaysWithinTheStorage)
{
    settings.bufferSeconds = 100.0f;
    EXPECT_EQ(buffer->targetLevel(), MpxOutputBuffer::maxTarget);
    EXPECT_LE(buffer->ringLength(), MpxOutputBuffer::storageEntries);
    settings.bufferSeconds = NAN;
    EXPECT_EQ(buffer->targetLevel(), 1u);
    settings.bufferSeconds = -3.0f;
    EXPECT_EQ(buffer->targetLevel(), 1u);
    EXPECT_EQ(buffer->ringLength(), 18u);
}

// Level control with T = 192,000: above 1.5 T or below 0.5 T the fill is out of range; only inside
// (0.6 T, 1.4 T) is it good again.
class MpxLevelControlTest : public MpxOutputBufferTest { };

TEST_F(MpxLevelControlTest, bandsDecideTheState)
{
    // Each case on a fresh buffer, the log read once at the end of each.
    struct Case {
        std::vector<std::uint32_t> fills;
        bool checkLow;
        int notOptimalLines;
        int okLines;
    };
    const Case cases[] = {
        {{288'000}, true, 0, 0},
        {{288'001}, true, 1, 0},
        {{288'001, 268'800}, true, 2, 0},
        {{288'001, 268'799}, true, 1, 1},
        {{96'000}, true, 0, 0},
        {{95'999}, true, 1, 0},
        {{95'999}, false, 0, 0},
        {{0}, true, 1, 0},
    };
    for (const Case& c : cases) {
        ZozuzoriInstanceConfig cfg;
        auto cap = zoztest::attachCapture(cfg.logger);
        MpxSettings s;
        s.checkLowLevel = c.checkLow;
        MpxOutputBuffer b(&cfg, &s, fakeClock);
        std::vector<float> samples(100, 0.1f);
        b.write(0, samples.data(), samples.data(), 100);
        std::uint64_t ts = 100;
        for (std::uint32_t fill : c.fills) {
            const std::uint32_t m = b.ringLength();
            b.readPos.store(
                static_cast<std::uint32_t>((std::uint64_t{b.lastWritePosition()} + 100 + 4ull * m - fill) % m));
            b.write(ts, samples.data(), samples.data(), 100);
            ts += 100;
        }
        cfg.logger.shutdown();
        const auto messages = cap->messages();
        const auto count = [&](const char* prefix) {
            return std::count_if(
                messages.begin(), messages.end(), [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
        };
        EXPECT_EQ(count("Buffer level not optimal: "), c.notOptimalLines) << c.fills.back();
        EXPECT_EQ(count("Buffer ok again: "), c.okLines) << c.fills.back();
    }
}

// Out of range for longer than the buffer length: the reader is asked to jump so that exactly T
// samples are buffered, the operator is told, and no second request goes out while one is pending.
TEST_F(MpxLevelControlTest, aFillOutOfRangeForTooLongMovesTheReader)
{
    write(0, 100);
    next = 100;
    writeWithFill(300'000); // the state starts now
    fakeNow += 900'000'000;
    writeWithFill(300'000); // 0.9 s: not yet
    EXPECT_FALSE(buffer->moveReadPos.load());
    fakeNow += 200'000'000;
    writeWithFill(307'200); // 1.1 s
    EXPECT_TRUE(buffer->moveReadPos.load());
    EXPECT_FALSE(buffer->offsetChanged.load());
    const std::uint32_t m = buffer->ringLength();
    EXPECT_EQ(buffer->requestedReadPos.load(), (m + buffer->lastWritePosition() - 192'000u) % m);
    ASSERT_EQ(status->outOfRange.size(), 1u);
    EXPECT_FLOAT_EQ(status->outOfRange[0].first, 1'600.0f);
    EXPECT_FLOAT_EQ(status->outOfRange[0].second, 1'000.0f);
    // Still out of range and the request still pending: the state restarts, no second request.
    fakeNow += 5'000'000'000;
    writeWithFill(307'200);
    fakeNow += 5'000'000'000;
    writeWithFill(307'200);
    EXPECT_EQ(status->outOfRange.size(), 1u);
    const auto messages = log();
    EXPECT_EQ(
        std::count(messages.begin(), messages.end(), "Buffer out of range (160.00% / 1600ms full) - resetting"), 1);
}

// The control corrects only what the sound card's reading did to the fill. A write after a gap of
// the stream finds the fill lowered by the writer's wait for packets that never came, or raised by
// the pilot that a reader run dry has still to skip; a write after a gap the modulator bridged
// with silence likewise. However long such writes find the fill out of range, they neither start
// the out-of-range state nor move the reader; the first write that continues the stream starts it,
// and the move then takes the full delay from there.
TEST_F(MpxLevelControlTest, writesAfterAGapOfTheStreamNeitherStartNorActOnTheState)
{
    struct Case {
        const char* what;
        std::uint32_t fill;
        bool bridged; // else a gap of 1,000 samples before each write
    };
    const Case cases[] = {
        {"above the range after gaps", 300'000, false},
        {"below the range after gaps", 50'000, false},
        {"above the range after bridged gaps", 300'000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        buffer = std::make_unique<MpxOutputBuffer>(&config, &settings, fakeClock);
        status->outOfRange.clear();
        write(0, 100);
        next = 100;
        for (int k = 0; k < 10; ++k) { // 3 s, three buffer lengths
            if (c.bridged) {
                buffer->noteBridgedGap();
                writeWithFill(c.fill);
            } else {
                const std::uint32_t m = buffer->ringLength();
                next += 1'000;
                buffer->readPos.store(static_cast<std::uint32_t>(
                    (std::uint64_t{buffer->lastWritePosition()} + 1'000 + 100 + 4ull * m - c.fill) % m));
                write(next, 100);
                next += 100;
            }
            ASSERT_EQ(buffer->fillLevel(), c.fill);
            fakeNow += 300'000'000;
        }
        EXPECT_FALSE(buffer->moveReadPos.load());
        EXPECT_TRUE(status->outOfRange.empty());
        writeWithFill(c.fill); // continues the stream: the state starts now
        fakeNow += 900'000'000;
        writeWithFill(c.fill);
        EXPECT_FALSE(buffer->moveReadPos.load());
        fakeNow += 200'000'000;
        writeWithFill(c.fill);
        EXPECT_TRUE(buffer->moveReadPos.load());
        EXPECT_EQ(status->outOfRange.size(), 1u);
    }
}

TEST_F(MpxLevelControlTest, theFillingStatisticRunsEvery8192WritesEvenWithoutControl)
{
    buffer->levelControl = false;
    write(0, 1);
    next = 1;
    for (int i = 1; i < 8'192; ++i)
        writeWithFill(96'000, 1); // half the target, far out of range: ignored without control
    const auto messages = log();
    std::vector<std::string> filling;
    for (const auto& m : messages)
        if (m.rfind("Buffer filling: ", 0) == 0)
            filling.push_back(m);
    ASSERT_EQ(filling.size(), 1u);
    // 8,191 writes at 50 % and the first at 192,001 / 192,000.
    EXPECT_NEAR(std::stod(filling[0].substr(16)), (8'191 * 50.0 + 100.0 * 192'001.0 / 192'000.0) / 8'192, 1e-3);
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                  [](const std::string& m) { return m.rfind("Buffer level not optimal", 0) == 0; }),
        0);
}

// One writer and one reader without a lock: a reader that follows the published write position,
// plays the entries below it and marks them empty sees every stamp in order and never half an
// entry (run under ThreadSanitizer as well).
TEST_F(MpxOutputBufferTest, aReaderThreadSeesEveryPublishedEntryWhole)
{
    settings.bufferSeconds = 0.05f; // T = 9,600: the ring wraps many times
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> played{0};
    std::atomic<bool> inOrder{true};
    std::thread reader([&] {
        std::uint64_t expected = 0;
        bool started = false;
        while (!done.load() || buffer->readPos.load() != buffer->lastWritePosition()) {
            const std::uint32_t m = buffer->ringLength();
            std::uint32_t r = buffer->readPos.load();
            const std::uint32_t w = buffer->lastWritePosition();
            while (r != w) {
                const MpxOutputBuffer::Entry e = buffer->entry(r);
                if (e.stamp != MpxOutputBuffer::emptyStamp) {
                    if (started && e.stamp != expected)
                        inOrder = false;
                    // The sample carries its own position, as the writer below stores it.
                    if (e.mpx != static_cast<float>(e.stamp % 1'000) / 1'000.0f)
                        inOrder = false;
                    expected = e.stamp + 1;
                    started = true;
                    ++played;
                }
                buffer->markEmpty(r);
                r = (r + 1) % m;
            }
            buffer->readPos.store(r);
        }
    });
    // The writer keeps a little ahead of the reader, as the sound card's pace makes it in use.
    std::uint64_t ts = 0;
    for (int b = 0; b < 400; ++b) {
        while (buffer->fillLevel() > 6'000)
            std::this_thread::yield();
        write(ts, 100);
        ts += 100;
    }
    done = true;
    reader.join();
    EXPECT_TRUE(inOrder.load());
    EXPECT_EQ(played.load(), 40'000u);
}

class MpxOutputBuffer176kTest : public MpxOutputBufferTest {
protected:
    MpxOutputBuffer176kTest()
        : MpxOutputBufferTest("176400")
    {
    }
};

// At the shortest delay setting the ring at 176.4 kHz (T = 3,880, m = 7,776) is shorter than the
// longest block: the block's end is kept, and it does not overwrite its own head.
TEST_F(MpxOutputBuffer176kTest, aBlockLongerThanTheRingKeepsItsEnd)
{
    settings.bufferSeconds = 0.022f;
    ASSERT_EQ(buffer->ringLength(), 7'776u);
    write(100'000, 8'192);
    const std::uint32_t end = buffer->lastWritePosition();
    const MpxOutputBuffer::Entry last = buffer->entry((end + 7'776 - 1) % 7'776);
    EXPECT_EQ(last.stamp, 100'000u + 8'191u);
    const MpxOutputBuffer::Entry oldest = buffer->entry((end + 7'776 - 7'775) % 7'776);
    EXPECT_EQ(oldest.stamp, 100'000u + 8'192u - 7'775u);
    EXPECT_EQ(buffer->entry(end % 7'776).stamp, MpxOutputBuffer::emptyStamp);
}

} // namespace
