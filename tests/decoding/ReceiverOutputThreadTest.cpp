#include "codec/Timestamp.h"
#include "mpx/MpxChain.h"
#include "platform/Clock.h"
#include "tests/reception/CodecDatagrams.h"
#include "tests/reception/ReceptionTestSupport.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/ReceiverRig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using zoztest::Datagram;

class ReceiverOutputThreadTest : public testing::Test {
protected:
    static constexpr int k = 4; // data packets per block

    ReceiverOutputThreadTest() { config.setStatusSink(status); }

    std::unique_ptr<zoztest::ReceiverRig> make()
    {
        ReceptionSettings settings;
        settings.wireLogLinesPerSecond = 1'000'000;
        settings.idleChecks = false; // the test hands the datagrams over on its own thread
        auto r = zoztest::ReceiverRig::make(config, texts, settings, &chain);
        r->receiver->redundancy().decoderDelaySeconds = 5.0f;
        return r;
    }

    // Feeds the data packets of `blocks` recovery groups to the receiver, as its packet thread
    // would, and with `rows` each group's recovery row after them; returns the data packets fed.
    static std::uint64_t feed(
        zoztest::ReceiverRig& rig, zoztest::CodecDatagramStream& source, int blocks, bool rows = false)
    {
        std::uint64_t fed = 0;
        for (int b = 0; b < blocks; ++b) {
            const zoztest::SentBlock block = source.nextBlock();
            for (Datagram d : block.data) {
                d[1] |= 0x02; // the sender's pilot is on
                std::int64_t arrival = 0;
                rig.receiver->onDatagram(d, arrival, 0, false);
                ++fed;
            }
            for (const Datagram& d : rows ? block.recovery : std::vector<Datagram>{}) {
                std::int64_t arrival = 0;
                rig.receiver->onDatagram(d, arrival, 0, false);
            }
        }
        return fed;
    }

    void settleLog()
    {
        if (!capture->settle(config.logger))
            ADD_FAILURE() << "the logger did not take a marker";
    }

    static bool waitFor(const std::function<bool()>& done)
    {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!done() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        return done();
    }

    // Amplitude of the component at `hz` in the `count` entries that end just before the
    // buffer's write index.
    double amplitudeAt(double hz, std::uint32_t count)
    {
        MpxOutputBuffer& buffer = chain.outputBuffer();
        const std::uint32_t m = buffer.ringLength();
        const std::uint32_t end = buffer.lastWritePosition();
        std::complex<double> sum{};
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t index = (end + m - count + i) % m;
            const MpxOutputBuffer::Entry e = buffer.entry(index);
            EXPECT_NE(e.stamp, MpxOutputBuffer::emptyStamp);
            const double w = 2.0 * std::numbers::pi * hz * i / config.sampleRate;
            sum += static_cast<double>(e.mpx) * std::complex<double>(std::cos(w), -std::sin(w));
        }
        return 2.0 * std::abs(sum) / count;
    }

    ZozuzoriInstanceConfig config;
    std::shared_ptr<zoztest::CapturingLogSink> capture = zoztest::attachCapture(config.logger);
    std::shared_ptr<zoztest::RecordingStatus> status = std::make_shared<zoztest::RecordingStatus>(config);
    StreamKeyTexts texts;
    MpxChain chain{config};
};

TEST_F(ReceiverOutputThreadTest, DecodedBlocksReachTheOutputBufferWithThePilot)
{
    auto rig = make();
    rig->start();
    EXPECT_FALSE(rig->output->hasBufferedOutput());
    zoztest::CodecDatagramStream source(1'000'000, k, 1, 8);
    const std::uint64_t duration = source.duration();

    std::uint64_t fed = feed(*rig, source, 10);
    ASSERT_TRUE(waitFor([&] { return rig->output->outputBlockCount() == fed; }));
    const std::uint32_t firstFill = chain.outputBuffer().fillLevel();
    EXPECT_GT(firstFill, 0u);
    EXPECT_TRUE(rig->output->hasBufferedOutput());

    fed += feed(*rig, source, 10);
    ASSERT_TRUE(waitFor([&] { return rig->output->outputBlockCount() == fed; }));
    // No reader plays the buffer, so every block adds its length.
    EXPECT_GE(chain.outputBuffer().fillLevel(), firstFill + 9 * k * duration);
    EXPECT_EQ(rig->output->writePosition(), 1'000'000 + fed * duration);
    EXPECT_EQ(rig->output->discardedBlockCount(), 0u);

    const float pilot = rig->decoding->blockDecoder().status().streamPilotGain.load();
    ASSERT_GT(pilot, 0.05f);
    EXPECT_FLOAT_EQ(chain.modulator8192().pilotGain.load(), pilot);
    EXPECT_FLOAT_EQ(chain.outputBuffer().pilotGain.load(), pilot);
    // The test stream carries the same pilot phase in every packet, which no real sender does, so
    // the modulator re-steers its pilot at each block and part of the pilot's energy spreads to
    // neighbouring bins: the level itself is checked by the modulator's own tests. Here the 19 kHz
    // component must be there and stand out from its neighbourhood.
    const double at19 = amplitudeAt(19'000.0, 16'384);
    EXPECT_GT(at19, 0.2 * pilot);
    EXPECT_GT(at19, 3.0 * amplitudeAt(18'900.0, 16'384));
    EXPECT_GT(at19, 3.0 * amplitudeAt(19'100.0, 16'384));
    EXPECT_GT(at19, 3.0 * amplitudeAt(16'500.0, 16'384));
    rig->stop();
}

TEST_F(ReceiverOutputThreadTest, ABlockBeforeTheWritePositionIsDiscardedNotReplayed)
{
    auto rig = make();
    rig->start();
    zoztest::CodecDatagramStream source(2'000'000, k, 1, 8);
    const std::uint64_t duration = source.duration();
    std::uint64_t fed = feed(*rig, source, 3);
    ASSERT_TRUE(waitFor([&] { return rig->output->outputBlockCount() == fed; }));
    const std::uint64_t expected = rig->output->writePosition();
    ASSERT_EQ(expected, 2'000'000 + fed * duration);

    // A block whose place was played already, at the top of the queue: this thread is the
    // decoder's thread, so it may store one itself.
    DecodedBlockRecord stale;
    stale.timestamp = 2'000'000 + duration;
    stale.sampleCount = static_cast<std::uint32_t>(duration);
    stale.endTimestamp = stale.timestamp + duration;
    ASSERT_TRUE(rig->decoding->decodedAudio().append(stale));
    fed += feed(*rig, source, 2);
    ASSERT_TRUE(waitFor([&] { return rig->output->outputBlockCount() == fed; }));
    rig->stop();

    EXPECT_EQ(rig->output->discardedBlockCount(), 1u);
    EXPECT_EQ(rig->output->writePosition(), 2'000'000 + fed * duration);
    config.logger.shutdown();
    EXPECT_EQ(capture->messagesContaining("Discarding late block").size(), 1u);
    EXPECT_EQ(capture
                  ->messagesContaining("Discarding late block " + std::to_string(stale.timestamp) + ", expected "
                      + std::to_string(expected))
                  .size(),
        1u);
    EXPECT_TRUE(capture->messagesContaining("Buffer empty: had to jump").empty());
    EXPECT_EQ(rig->decoding->decodedAudio().recordCount(), 0u);
}

// A block that is neither received nor rebuilt costs the stream time until decoding can resume
// at the next reset packet, nothing more: the output thread does not wait for the sound card to
// run dry (none reads here), it leaves the gap in place once the block is overdue, the write
// offset of the output buffer stays, and every block after the reset packet reaches the buffer.
TEST_F(ReceiverOutputThreadTest, ALostBlockLeavesAGapWithoutWaitingForTheSoundCard)
{
    auto rig = make();
    rig->start();
    constexpr int resetEvery = 8;
    zoztest::CodecDatagramStream source(3'000'000, k, 1, resetEvery);
    const std::uint64_t duration = source.duration();
    std::uint64_t sent = 0;
    // `blocks` recovery groups, without the packet at `lose` in each reset interval (-1: none).
    const auto send = [&](int blocks, int lose) {
        for (int b = 0; b < blocks; ++b)
            for (Datagram d : source.nextBlock().data) {
                const std::uint64_t index = sent++;
                if (static_cast<int>(index % resetEvery) == lose)
                    continue;
                d[1] |= 0x02;
                std::int64_t arrival = platform::monotonicNanoseconds();
                rig->receiver->onDatagram(d, arrival, 0, false);
            }
    };
    send(4, -1); // 16 packets: 2 reset intervals
    ASSERT_TRUE(waitFor([&] { return rig->output->outputBlockCount() == sent; }));
    const std::uint32_t offset = chain.outputBuffer().writeOffset();

    // The third packet of the next reset interval is lost: that packet and the five after it
    // cannot be decoded (they need its samples), the reset packet after them can.
    send(2, 2);
    send(2, -1);
    const std::uint64_t undecodable = resetEvery - 2;
    ASSERT_TRUE(waitFor([&] { return rig->output->outputBlockCount() == sent - undecodable; }));
    EXPECT_EQ(rig->output->writePosition(), 3'000'000 + sent * duration);
    EXPECT_EQ(rig->output->skippedGapCount(), 1u);
    EXPECT_EQ(chain.outputBuffer().writeOffset(), offset);
    // The gap is in the output buffer as empty entries (the sound card plays pilot through them),
    // and the blocks on both sides of it are there.
    MpxOutputBuffer& buffer = chain.outputBuffer();
    const std::uint32_t m = buffer.ringLength();
    const std::uint64_t gapStart = 3'000'000 + (16 + 2) * duration;
    const std::uint64_t gapEnd = 3'000'000 + 24 * duration;
    const auto at = [&](std::uint64_t p) { return buffer.entry(static_cast<std::uint32_t>((p + offset) % m)); };
    EXPECT_EQ(at(gapStart - 9'000).stamp, gapStart - 9'000);
    EXPECT_EQ(at(gapEnd - 1).stamp, MpxOutputBuffer::emptyStamp);
    EXPECT_EQ(at(gapEnd + 9'000).stamp, gapEnd + 9'000);
    rig->stop();
    config.logger.shutdown();
    EXPECT_TRUE(capture->messagesContaining("Buffer empty: had to jump").empty());
    EXPECT_EQ(capture->messagesContaining("Write position offset changed").size(), 1u); // the first block
    EXPECT_EQ(capture->messagesContaining("lost (").size(), 1u);
}

// A jump ahead within the range but longer than half the buffer (here 5 s against 1 s) is not
// left as a gap, which the ring could not hold ahead of the sound card: the buffer places the
// block after it anew, and the stream plays on from there.
TEST_F(ReceiverOutputThreadTest, AGapLongerThanHalfTheBufferPlacesTheBlockAnew)
{
    auto rig = make();
    rig->start();
    zoztest::CodecDatagramStream old(11'000'000, k, 1, 8);
    const std::uint64_t duration = old.duration();
    std::uint64_t fed = feed(*rig, old, 4);
    ASSERT_TRUE(waitFor([&] { return rig->output->outputBlockCount() == fed; }));
    const std::uint64_t ahead = 11'000'000 + fed * duration + 5 * 192'000;
    zoztest::CodecDatagramStream later(static_cast<std::uint32_t>(ahead), k, 1, 8);
    const std::uint64_t laterFed = feed(*rig, later, 4);
    ASSERT_TRUE(waitFor([&] { return rig->output->outputBlockCount() == fed + laterFed; }));
    EXPECT_EQ(rig->output->writePosition(), ahead + laterFed * duration);
    EXPECT_EQ(rig->output->skippedGapCount(), 1u);
    EXPECT_EQ(rig->receiver->counters().senderRestarts.load(), 0u);
    rig->stop();
    config.logger.shutdown();
    EXPECT_EQ(capture->messagesContaining("Write position offset changed").size(), 2u);
    EXPECT_TRUE(capture->messagesContaining("Buffer empty: had to jump").empty());
}

// At the start the stream's reset packet may be overtaken by the packets after it: the stream
// then starts at the reset packet, with those packets, instead of a reset interval later.
TEST_F(ReceiverOutputThreadTest, ALateFirstResetPacketStartsTheStream)
{
    auto rig = make();
    rig->start();
    zoztest::CodecDatagramStream source(13'000'000, k, 1, 8);
    const std::uint64_t duration = source.duration();
    zoztest::SentBlock first = source.nextBlock();
    const auto send = [&](Datagram d) {
        d[1] |= 0x02;
        std::int64_t arrival = platform::monotonicNanoseconds();
        rig->receiver->onDatagram(d, arrival, 0, false);
    };
    for (std::size_t i = 1; i < first.data.size(); ++i)
        send(first.data[i]);
    send(first.data[0]); // the reset packet, last
    std::uint64_t fed = first.data.size();
    fed += feed(*rig, source, 1);
    ASSERT_TRUE(waitFor([&] { return rig->output->outputBlockCount() == fed; }))
        << rig->output->outputBlockCount() << " of " << fed;
    EXPECT_EQ(rig->output->writePosition(), 13'000'000 + fed * duration);
    EXPECT_EQ(rig->receiver->counters().latePackets.load(), 0u);
    rig->stop();
}

// A sender that restarts on a new timeline, whichever way its timestamps moved (also across the
// 2^32 wrap, further than the range windows, and by no more than milliseconds behind, where its
// reset packet and the packets after it land among the old timeline's places, with or without
// recovery rows that vouch for those places), is followed after its reset packet and three
// packets on, with one info line, and the packets that confirmed the restart are played too.
TEST_F(ReceiverOutputThreadTest, ARestartedSenderIsFollowedOnItsNewTimeline)
{
    const std::int64_t second = 192'000;
    struct Case {
        const char* name;
        std::uint32_t before; // first timestamp of the old timeline
        std::int64_t shift; // of the new one against where the old one would go on
        bool rows = false; // the recovery rows are sent
    };
    for (const Case c : {Case{"back 1 s", 5'000'000, -second}, Case{"back 5 s", 5'000'000, -5 * second},
             Case{"back 14 s", 5'000'000, -14 * second}, Case{"ahead 20 s", 5'000'000, 20 * second},
             Case{"back across the wrap", 400'000, -14 * second},
             Case{"ahead across the wrap", 4'294'000'000u, 20 * second}, Case{"back 1 ms", 5'000'000, -192},
             Case{"back 5 ms, with rows", 5'000'000, -960, true}, Case{"back 50 ms", 5'000'000, -9'600},
             Case{"back 50 ms, with rows", 5'000'000, -9'600, true}}) {
        SCOPED_TRACE(c.name);
        auto rig = make();
        rig->start();
        zoztest::CodecDatagramStream old(c.before, k, 1, 8);
        const std::uint64_t duration = old.duration();
        std::uint64_t fed = feed(*rig, old, 4, c.rows);
        ASSERT_TRUE(waitFor([&] { return rig->output->outputBlockCount() == fed; }));

        settleLog();

        const auto restart
            = static_cast<std::uint32_t>(c.before + fed * duration + static_cast<std::uint64_t>(c.shift));
        zoztest::CodecDatagramStream fresh(restart, k, 1, 8);
        const std::uint64_t freshFed = feed(*rig, fresh, 4, c.rows);
        // Every packet of the new timeline is decoded and played, the confirming ones included.
        ASSERT_TRUE(waitFor([&] { return rig->output->outputBlockCount() == fed + freshFed; }))
            << rig->output->outputBlockCount() << " of " << fed + freshFed;
        EXPECT_EQ(rig->output->writePosition(), (restart + freshFed * duration) & 0xffff'ffffu);
        EXPECT_EQ(rig->receiver->counters().senderRestarts.load(), 1u);
        rig->stop();
    }
    config.logger.shutdown();
    EXPECT_EQ(capture->messagesContaining("Sender restarted").size(), 10u);
}

// One packet whose header is implausible (a reset packet far off the stream, as a damaged header
// makes it) and late reset packets of the stream itself move nothing: the stream plays on.
TEST_F(ReceiverOutputThreadTest, ASingleImplausiblePacketDoesNotMoveTheReceiver)
{
    auto rig = make();
    rig->start();
    zoztest::CodecDatagramStream source(7'000'000, k, 1, 8);
    std::uint64_t fed = feed(*rig, source, 4);
    ASSERT_TRUE(waitFor([&] { return rig->output->outputBlockCount() == fed; }));

    zoztest::CodecDatagramStream bogus(123'456'789, k, 1, 8);
    Datagram reset = bogus.nextBlock().data.front();
    std::int64_t arrival = 0;
    rig->receiver->onDatagram(reset, arrival, 0, false);
    zoztest::CodecDatagramStream behind(7'000'000 - 3 * 192'000, k, 1, 8);
    Datagram lateReset = behind.nextBlock().data.front();
    rig->receiver->onDatagram(lateReset, arrival, 0, false);
    fed += feed(*rig, source, 4);
    ASSERT_TRUE(waitFor([&] { return rig->output->outputBlockCount() == fed; }));
    EXPECT_EQ(rig->output->writePosition(), 7'000'000 + fed * source.duration());
    EXPECT_EQ(rig->receiver->counters().senderRestarts.load(), 0u);
    EXPECT_EQ(rig->receiver->counters().rangeMoves.load(), 1u); // the start
    rig->stop();
}

// A data packet whose end was cut off passes the header checks but cannot be decoded: it counts
// as lost, the recovery row rebuilds it, and the stream plays on without a gap; a truncated
// reset packet alike.
TEST_F(ReceiverOutputThreadTest, ATruncatedPacketIsRebuiltFromTheRecoveryRows)
{
    for (const std::size_t damaged : {std::size_t{1}, std::size_t{0}}) {
        SCOPED_TRACE(damaged == 0 ? "reset packet" : "data packet");
        auto rig = make();
        rig->start();
        zoztest::CodecDatagramStream source(9'000'000, k, 1, 2 * k);
        std::uint64_t fed = feed(*rig, source, 2);
        ASSERT_TRUE(waitFor([&] { return rig->output->outputBlockCount() == fed; }));

        zoztest::SentBlock block = source.nextBlock();
        for (std::size_t i = 0; i < block.data.size(); ++i) {
            Datagram d = block.data[i];
            d[1] |= 0x02;
            if (i == damaged)
                d.resize(d.size() - 40);
            std::int64_t arrival = platform::monotonicNanoseconds();
            rig->receiver->onDatagram(d, arrival, 0, false);
        }
        for (const Datagram& r : block.recovery) {
            std::int64_t arrival = platform::monotonicNanoseconds();
            rig->receiver->onDatagram(r, arrival, 0, false);
        }
        fed += block.data.size();
        fed += feed(*rig, source, 1);
        // The last block's rows never come: the packets that wait for them go on once the stream
        // pauses, as the packet thread's idle check finds.
        rig->receiver->onIdle();
        ASSERT_TRUE(waitFor([&] { return rig->output->outputBlockCount() == fed; }))
            << rig->output->outputBlockCount() << " of " << fed << ", damaged "
            << rig->receiver->counters().damagedPackets.load() << ", rebuilt "
            << rig->receiver->counters().recoveredPackets.load() << ", invalid headers "
            << rig->receiver->counters().invalidHeaders.load() << ", queued " << rig->decoding->queuedPacketCount()
            << ", filed " << rig->receiver->counters().recoveryPackets.load() << " "
            << rig->receiver->counters().recoveryOutOfRange.load() << " "
            << rig->receiver->counters().invalidRecoveryHeaders.load() << " dup "
            << rig->receiver->counters().duplicates.load();
        EXPECT_EQ(rig->receiver->counters().damagedPackets.load(), 1u);
        EXPECT_EQ(rig->receiver->counters().recoveredPackets.load(), 1u);
        EXPECT_EQ(rig->output->skippedGapCount(), 0u);
        EXPECT_EQ(rig->output->writePosition(), 9'000'000 + fed * source.duration());
        rig->stop();
    }
}

// Two packets in a row cut short: the second cannot be decoded before the first and waits, but
// what can be checked without the first shows it damaged at once. Taken as intact meanwhile, it
// would sit among its block's rows and every packet rebuilt from them would be garbage; refused,
// both are rebuilt from the two recovery rows and the stream plays on without a gap.
TEST_F(ReceiverOutputThreadTest, ADamagedPacketWaitingForItsPredecessorIsNotTakenForIntact)
{
    auto rig = make();
    rig->start();
    zoztest::CodecDatagramStream source(11'000'000, k, 2, 2 * k);
    std::uint64_t fed = feed(*rig, source, 2);
    ASSERT_TRUE(waitFor([&] { return rig->output->outputBlockCount() == fed; }));

    zoztest::SentBlock block = source.nextBlock();
    ASSERT_EQ(block.recovery.size(), 2u);
    for (std::size_t i = 0; i < block.data.size(); ++i) {
        // The rows were computed over the packets as sent: this block keeps its pilot flag clear.
        Datagram d = block.data[i];
        if (i == 1 || i == 2)
            d.resize(d.size() - 40);
        std::int64_t arrival = platform::monotonicNanoseconds();
        rig->receiver->onDatagram(d, arrival, 0, false);
    }
    for (const Datagram& r : block.recovery) {
        std::int64_t arrival = platform::monotonicNanoseconds();
        rig->receiver->onDatagram(r, arrival, 0, false);
    }
    fed += block.data.size();
    fed += feed(*rig, source, 1);
    rig->receiver->onIdle(); // the last block's rows never come (see above)
    ASSERT_TRUE(waitFor([&] { return rig->output->outputBlockCount() == fed; }))
        << rig->output->outputBlockCount() << " of " << fed << ", damaged "
        << rig->receiver->counters().damagedPackets.load() << ", rebuilt "
        << rig->receiver->counters().recoveredPackets.load();
    EXPECT_EQ(rig->receiver->counters().damagedPackets.load(), 2u);
    EXPECT_EQ(rig->receiver->counters().recoveredPackets.load(), 2u);
    EXPECT_EQ(rig->output->skippedGapCount(), 0u);
    EXPECT_EQ(rig->output->writePosition(), 11'000'000 + fed * source.duration());
    rig->stop();
}

TEST_F(ReceiverOutputThreadTest, StartsAndStopsManyTimesWhileBlocksFlow)
{
    auto rig = make();
    std::atomic<bool> running{true};
    std::thread soundCard([&] {
        for (std::uint64_t t = 0; running; t += 512) {
            rig->output->onReadPosition(3'000'000 + t, 0, t % 1024 == 0);
            std::this_thread::sleep_for(100us);
        }
    });
    // Every packet a reset packet, so that each start decodes at once.
    zoztest::CodecDatagramStream source(3'000'000, k, 1, 1);
    std::uint64_t fed = 0;
    for (int cycle = 0; cycle < 20; ++cycle) {
        rig->start();
        const std::uint64_t before = rig->output->outputBlockCount();
        fed += feed(*rig, source, 1);
        EXPECT_TRUE(waitFor([&] { return rig->output->outputBlockCount() > before; })) << "cycle " << cycle;
        rig->stop();
        EXPECT_EQ(rig->decoding->decodedAudio().recordCount(), 0u);
        EXPECT_FALSE(rig->receiver->running());
    }
    running = false;
    soundCard.join();
    EXPECT_LE(rig->output->outputBlockCount(), fed);
    EXPECT_GE(rig->output->outputBlockCount(), 20u);
}

} // namespace
