// Damaged datagrams through the receiving road as the program builds it (transport receiver with
// its recovery rows, decoding receiver, decoded-audio ring): a stream of decodable packets with two
// recovery rows per block of four, sent once as it is and once with a block damaged on the way.
// Whatever the damage, as long as the block's rows are enough to rebuild what was damaged, the
// decoded blocks are those of the clean stream to the last bit.

#include "codec/Timestamp.h"
#include "tests/reception/CodecDatagrams.h"
#include "tests/reception/ReceptionTestSupport.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/ReceiverRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using zoztest::Datagram;
using Store = std::map<std::uint32_t, zoztest::StoredBlock>;

constexpr int k = 4;
constexpr std::uint32_t firstTimestamp = 5'000'000;
constexpr int blocks = 6;
constexpr int damagedBlock = 3; // begins with a reset packet (one every two blocks)
constexpr std::size_t dataHeaderBytes = 8; // a version 2 data header without time fields
constexpr std::size_t resetBlock = 41;

struct Sent {
    std::vector<zoztest::SentBlock> blocks;
};

Sent send(int m)
{
    zoztest::CodecDatagramStream source(firstTimestamp, k, m, 2 * k);
    Sent sent;
    for (int b = 0; b < blocks; ++b)
        sent.blocks.push_back(source.nextBlock());
    return sent;
}

// A receiver on the test's clock, its watchdog asleep and every wire report logged.
ReceptionSettings rigSettings(zoztest::FakeClock& clock)
{
    ReceptionSettings settings;
    settings.clock = [&clock] { return clock(); };
    settings.timerTick = std::chrono::hours(1);
    settings.wireLogLinesPerSecond = 1'000'000;
    return settings;
}

struct Received {
    Store store;
    std::uint64_t damaged = 0;
    std::uint64_t rebuilt = 0;
    std::uint64_t damagedRows = 0;
    std::uint64_t verified = 0;
    std::uint64_t disagreeing = 0;
    std::vector<std::string> log;
};

// Feeds the blocks in order, each block's data packets and then its rows, as a sender sends
// them, and plays the output side after each block.
Received receive(const Sent& sent)
{
    ZozuzoriInstanceConfig config;
    auto capture = zoztest::attachCapture(config.logger);
    StreamKeyTexts texts;
    zoztest::FakeClock clock;
    auto rig = zoztest::ReceiverRig::make(config, texts, rigSettings(clock));
    Received run;
    for (const zoztest::SentBlock& block : sent.blocks) {
        for (const Datagram& d : block.data) {
            std::int64_t arrival = clock();
            rig->receiver->onDatagram(d, arrival, 8854, false);
            clock.advanceSeconds(0.0106);
        }
        for (const Datagram& r : block.recovery) {
            std::int64_t arrival = clock();
            rig->receiver->onDatagram(r, arrival, 8854, false);
        }
        zoztest::drain(*rig, run.store);
    }
    rig->receiver->onIdle(); // the stream ends: nothing waits for rows any more
    zoztest::drain(*rig, run.store);
    const ReceptionCounters& c = rig->receiver->counters();
    run.damaged = c.damagedPackets.load();
    run.rebuilt = c.recoveredPackets.load();
    const RedundancyManager& rows = rig->receiver->redundancy();
    run.damagedRows = rows.damagedRows.load();
    run.verified = rows.verifiedBlocks.load();
    run.disagreeing = rows.disagreeingBlocks.load();
    EXPECT_TRUE(capture->settle(config.logger));
    run.log = capture->messages();
    return run;
}

// The stream with the damaged block lost on the way, packets and rows: what a lost block plays.
Sent withBlockLost(const Sent& sent)
{
    Sent lost = sent;
    lost.blocks[damagedBlock].data.clear();
    lost.blocks[damagedBlock].recovery.clear();
    return lost;
}

void flip(Datagram& d, std::size_t byte, int bit = 0)
{
    d.at(byte) ^= static_cast<std::uint8_t>(1u << bit);
}

// A clean stream whose every block carries its rows: every block is checked and found whole, and
// nothing is counted damaged or rebuilt. This is what keeps the checks from refusing good packets.
TEST(DamagedDatagramTest, ACleanStreamIsCheckedAndNothingIsRefused)
{
    const Received clean = receive(send(2));
    EXPECT_EQ(clean.store.size(), static_cast<std::size_t>(blocks * k));
    EXPECT_EQ(clean.damaged, 0u);
    EXPECT_EQ(clean.rebuilt, 0u);
    EXPECT_EQ(clean.damagedRows, 0u);
    EXPECT_EQ(clean.disagreeing, 0u);
    // The first block is decoded before any row has come; every later one waits for its rows.
    EXPECT_GE(clean.verified, static_cast<std::uint64_t>(blocks - 1));
}

// Damage on the way that decoding finds (a cut-off end), and damage it cannot find (a flipped bit
// in the pilot phase word, which any value fills, in a duration that gives the same number of
// codec samples, or in the coded data or the back-end state where it still decodes): the block's
// two rows show which packet is damaged, it counts as lost, and the rows rebuild it. A reset packet
// cut short together with the packet after it is rebuilt with it.
TEST(DamagedDatagramTest, ABlockWithEnoughIntactRowsDecodesAsIfNothingWasDamaged)
{
    struct Case {
        const char* name;
        std::function<void(zoztest::SentBlock&)> damage;
        std::uint64_t damagedPackets; // counted as damaged and rebuilt
    };
    const std::vector<Case> cases{
        {"reset packet and the packet after it cut short in their coded data",
            [](zoztest::SentBlock& b) {
                b.data[0].resize(b.data[0].size() - 40);
                b.data[1].resize(b.data[1].size() - 30);
            },
            2},
        {"reset packet cut inside its reset block, the packet after it cut short",
            [](zoztest::SentBlock& b) {
                b.data[0].resize(dataHeaderBytes + 20);
                b.data[1].resize(b.data[1].size() - 30);
            },
            2},
        {"the packet after the reset packet cut short, then the reset packet",
            [](zoztest::SentBlock& b) {
                b.data[1].resize(b.data[1].size() / 2);
                b.data[0].resize(b.data[0].size() - 10);
            },
            2},
        {"a flipped bit in a packet's pilot phase word",
            [](zoztest::SentBlock& b) { flip(b.data[2], dataHeaderBytes, 5); }, 1},
        // 2,042 samples decode as the same 408 codec samples: only the stream's place moves.
        {"a flipped bit in a packet's duration field",
            [](zoztest::SentBlock& b) { flip(b.data[1], dataHeaderBytes - 1, 1); }, 1},
        {"a flipped bit in the reset packet's back-end state",
            [](zoztest::SentBlock& b) { flip(b.data[0], dataHeaderBytes + 20, 3); }, 1},
        {"a flipped bit in a packet's coded data",
            [](zoztest::SentBlock& b) { flip(b.data[3], b.data[3].size() - 20, 6); }, 1},
        {"a flipped bit in a data packet and a packet lost",
            [](zoztest::SentBlock& b) {
                flip(b.data[1], b.data[1].size() - 9, 1);
                b.data.erase(b.data.begin() + 3);
            },
            1},
    };
    const Sent sent = send(2);
    const Received clean = receive(sent);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sent damaged = sent;
        c.damage(damaged.blocks[damagedBlock]);
        const Received run = receive(damaged);
        ASSERT_EQ(run.store.size(), clean.store.size());
        for (const auto& [t, block] : clean.store) {
            const auto got = run.store.find(t);
            ASSERT_NE(got, run.store.end()) << "block " << t << " missing";
            EXPECT_TRUE(got->second == block) << "block " << t << " differs";
        }
        EXPECT_EQ(run.damaged, c.damagedPackets);
        EXPECT_GE(run.rebuilt, c.damagedPackets);
        EXPECT_EQ(run.disagreeing, 0u);
    }
}

// Rows that prove a block damaged but cannot tell which packet: two packets damaged in a block of
// two rows, one packet in a block of one row (which finds the damage but cannot place it), or the
// one row itself. Damage that decoding cannot find (a pilot phase word, the coded data) would play
// as noise until the next reset packet; instead the block counts as lost (its packets are dropped,
// none is rebuilt from the rows that disagree), so nothing wrong is stored, only the damaged
// block's packets are missing, the operator is told once, and the block before and the reset
// packet after are untouched. (A damaged row that cannot be placed costs its block as well: the
// decoder cannot tell it from a damaged packet.)
TEST(DamagedDatagramTest, RowsThatCannotTellWhichPacketIsDamagedMuteTheBlockRatherThanPlayIt)
{
    struct Case {
        const char* name;
        int m;
        std::function<void(zoztest::SentBlock&)> damage;
    };
    const std::vector<Case> cases{
        {"two pilot phase words, two rows", 2,
            [](zoztest::SentBlock& b) {
                flip(b.data[1], dataHeaderBytes, 2);
                flip(b.data[2], dataHeaderBytes, 4);
            }},
        {"two packets' coded data, two rows", 2,
            [](zoztest::SentBlock& b) {
                flip(b.data[0], b.data[0].size() - 20, 6);
                flip(b.data[3], b.data[3].size() - 12, 1);
            }},
        {"a pilot phase word, one row", 1, [](zoztest::SentBlock& b) { flip(b.data[2], dataHeaderBytes, 4); }},
        {"a packet's coded data, one row", 1, [](zoztest::SentBlock& b) { flip(b.data[1], b.data[1].size() - 20, 6); }},
        {"the one row", 1, [](zoztest::SentBlock& b) { flip(b.recovery[0], 51, 3); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Sent sent = send(c.m);
        const Received clean = receive(sent);
        Sent damaged = sent;
        c.damage(damaged.blocks[damagedBlock]);
        const Received run = receive(damaged);
        const Received lost = receive(withBlockLost(sent));
        ASSERT_LT(lost.store.size(), clean.store.size());
        EXPECT_TRUE(run.store == lost.store);
        EXPECT_EQ(run.damaged, static_cast<std::uint64_t>(k));
        EXPECT_EQ(run.rebuilt, 0u);
        EXPECT_EQ(run.disagreeing, 1u);
        const std::string told
            = "The rows of recovery block " + std::to_string(damaged.blocks[damagedBlock].start) + "-";
        EXPECT_EQ(
            std::count_if(run.log.begin(), run.log.end(), [&](const std::string& l) { return l.rfind(told, 0) == 0; }),
            1);
    }
}

// A sender that sends a block's rows well after its packets (here 26 packets, 0.28 s, after the
// block's last one, with blocks of 20): a packet that waited for them would wait its longest, a
// quarter second, for nothing. After 16 packets that waited so (the first four blocks), packets
// go on at once for ten seconds, with one line that says why, and the stream decodes as sent.
TEST(DamagedDatagramTest, RowsThatComeLaterThanAPacketMayWaitHoldNothingBack)
{
    constexpr int longK = 20;
    constexpr int longBlocks = 10;
    constexpr int rowDelay = 26; // data packets between a block's last packet and its rows
    zoztest::CodecDatagramStream source(firstTimestamp, longK, 1, 2 * longK);
    std::vector<Datagram> data, order;
    std::vector<std::pair<std::size_t, Datagram>> rows; // sent after data packet `first`
    for (int b = 0; b < longBlocks; ++b) {
        zoztest::SentBlock block = source.nextBlock();
        for (Datagram& d : block.data)
            data.push_back(std::move(d));
        rows.emplace_back(data.size() - 1 + rowDelay, block.recovery[0]);
    }

    ZozuzoriInstanceConfig config;
    auto capture = zoztest::attachCapture(config.logger);
    StreamKeyTexts texts;
    zoztest::FakeClock clock;
    auto rig = zoztest::ReceiverRig::make(config, texts, rigSettings(clock));
    Store store;
    std::size_t waitingInTheLastBlocks = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
        std::int64_t arrival = clock();
        rig->receiver->onDatagram(data[i], arrival, 8854, false);
        if (i >= 7 * longK)
            waitingInTheLastBlocks += rig->receiver->awaitingCount();
        for (const auto& [after, row] : rows)
            if (after == i) {
                arrival = clock();
                rig->receiver->onDatagram(row, arrival, 8854, false);
            }
        clock.advanceSeconds(0.0106);
        zoztest::drain(*rig, store);
    }
    rig->receiver->onIdle();
    zoztest::drain(*rig, store);
    EXPECT_EQ(waitingInTheLastBlocks, 0u);
    EXPECT_EQ(store.size(), data.size());
    EXPECT_EQ(rig->receiver->counters().damagedPackets.load(), 0u);
    ASSERT_TRUE(capture->settle(config.logger));
    EXPECT_EQ(
        capture->messagesContaining("Recovery rows come more than 0.25 s after the packets of their block").size(), 1u);
}

// With one row to spare (a block of four and one recovery row), a damaged row shows that something
// in the block is damaged but not what: the row itself, or any packet. Leaving out a packet and
// rebuilding it from the damaged row may well give a packet that parses; the row is as likely the
// damaged one, so no packet is taken for the damaged one on that ground and none is rebuilt from
// the row: the block is either found whole but for its row, or lost, and never plays a packet
// that differs from the one sent. (Taking the only packet whose rebuilt copy parsed for the
// damaged one threw a good packet away for about one flipped row byte in eight of this stream, and
// played its wrong rebuilt copy; these bytes did so.)
TEST(DamagedDatagramTest, WithOneRowToSpareADamagedRowNeverUnseatsAGoodPacket)
{
    const Sent sent = send(1);
    const Received clean = receive(sent);
    const Received lost = receive(withBlockLost(sent));
    for (const std::size_t byte : {27, 51, 79, 130, 300}) {
        SCOPED_TRACE(byte);
        Sent damaged = sent;
        flip(damaged.blocks[damagedBlock].recovery[0], byte, 3);
        const Received run = receive(damaged);
        EXPECT_TRUE(run.store == clean.store || run.store == lost.store);
        EXPECT_EQ(run.rebuilt, 0u);
        EXPECT_EQ(run.disagreeing, 1u);
    }
}

} // namespace
