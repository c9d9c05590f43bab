// Damaged datagrams through the receiving road as the program builds it (transport receiver with
// its recovery rows, decoding receiver, decoded-audio ring): a stream of decodable packets with two
// recovery rows per block of four, sent once as it is and once with a block damaged on the way.
// Whatever the damage, as long as the block's rows are enough to rebuild what was damaged, the
// decoded blocks are those of the clean stream to the last bit.

#include "codec/Timestamp.h"
#include "reception/PacketFraming.h"
#include "reception/TrpHeader.h"
#include "tests/reception/CodecDatagrams.h"
#include "tests/reception/ReceptionTestSupport.h"
#include "tests/reception/StreamWriter.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/ReceiverRig.h"
#include "tools/TestStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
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

Sent send(int m, int blockCount = blocks)
{
    zoztest::CodecDatagramStream source(firstTimestamp, k, m, 2 * k);
    Sent sent;
    for (int b = 0; b < blockCount; ++b)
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
    bool furtherRowsForeign = false;
    std::vector<std::string> status; // operator messages
    std::vector<std::string> log;
};

// Feeds the datagrams in order, the clock moving on by a packet with each data packet, and plays
// the output side after each block's rows.
Received receive(const std::vector<std::pair<Datagram, bool>>& datagrams) // bytes, is a recovery packet
{
    ZozuzoriInstanceConfig config;
    auto capture = zoztest::attachCapture(config.logger);
    StreamKeyTexts texts;
    zoztest::FakeClock clock;
    auto rig = zoztest::ReceiverRig::make(config, texts, rigSettings(clock));
    Received run;
    bool rows = false;
    for (const auto& [d, recovery] : datagrams) {
        if (rows && !recovery)
            zoztest::drain(*rig, run.store);
        std::int64_t arrival = clock();
        rig->receiver->onDatagram(d, arrival, 8854, false);
        if (!recovery)
            clock.advanceSeconds(0.0106);
        rows = recovery;
    }
    zoztest::drain(*rig, run.store);
    rig->receiver->onIdle(); // the stream ends: nothing waits for rows any more
    zoztest::drain(*rig, run.store);
    const ReceptionCounters& c = rig->receiver->counters();
    run.damaged = c.damagedPackets.load();
    run.rebuilt = c.recoveredPackets.load();
    const RedundancyManager& manager = rig->receiver->redundancy();
    run.damagedRows = manager.damagedRows.load();
    run.verified = manager.verifiedBlocks.load();
    run.disagreeing = manager.disagreeingBlocks.load();
    run.furtherRowsForeign = manager.furtherRowsForeign.load();
    run.status = zoztest::statusTexts(config);
    EXPECT_TRUE(capture->settle(config.logger));
    run.log = capture->messages();
    return run;
}

// Each block's data packets and then its rows, as a sender sends them.
Received receive(const Sent& sent)
{
    std::vector<std::pair<Datagram, bool>> datagrams;
    for (const zoztest::SentBlock& block : sent.blocks) {
        for (const Datagram& d : block.data)
            datagrams.emplace_back(d, false);
        for (const Datagram& r : block.recovery)
            datagrams.emplace_back(r, true);
    }
    return receive(datagrams);
}

// Lines of the log that contain `text`.
std::size_t linesWith(const std::vector<std::string>& lines, const std::string& text)
{
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

void expectSameBlocks(const Received& run, const Received& clean)
{
    ASSERT_EQ(run.store.size(), clean.store.size());
    for (const auto& [t, block] : clean.store) {
        const auto got = run.store.find(t);
        ASSERT_NE(got, run.store.end()) << "block " << t << " missing";
        EXPECT_TRUE(got->second == block) << "block " << t << " differs";
    }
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

// A data packet whose damaged header reads as a reset packet: its body is then read as a reset
// block, here one announcing another bitrate, and decoded as one it changes the stream's
// parameters, so that every packet up to the next reset packet is lost. It waits for its block's
// rows like any other packet: they show it damaged (or, when its padding bits are set too and it
// is not filed among them, missing), and the rows' copy plays instead: the stream decodes as sent.
// One whose timestamp was damaged too, off its block's grid of rows, is dropped before it is
// decoded once the rows show where its block's packets lie.
// Also after a recovery row whose damaged header set up a block of its own spanning seconds of the
// stream, at a start and with a row duration no data packet has: the packets in its range must not
// wait for rows that never come (packet after packet, that had the receiver stop waiting for rows
// altogether, and the damaged packet went on air unchecked), nor take it for the newest block of
// the stream's rows (packets before its end would not wait for their own rows).
TEST(DamagedDatagramTest, ADataPacketWhoseHeaderReadsAsAResetPacketIsJudgedByItsRows)
{
    zoztools::TestStreamOptions options;
    options.k = k;
    options.m = 2;
    zoztools::ProgramMaterial material(zoztools::ProgramMaterial::Kind::sine, zoztools::StreamEncoder::codecRate);
    material.setTone(0, {997.0, 0.5});
    material.setTone(1, {1499.0, 0.5});
    material.setTone(2, {3001.0, 0.1});
    zoztools::TestStream stream(options, material);
    std::vector<zoztools::Datagram> sent;
    for (int p = 0; p < 2 * 96; ++p)
        for (zoztools::Datagram& d : stream.next())
            sent.push_back(std::move(d));
    // The first packet of the second reset interval's 20th block that the reset bit makes a
    // reset packet of another bitrate, as a byte replaced on the way does.
    const std::uint32_t duration = sent.front().duration;
    std::size_t victim = sent.size();
    for (std::size_t i = 0; i < sent.size() && victim == sent.size(); ++i) {
        const zoztools::Datagram& d = sent[i];
        if (d.recovery || d.reset || d.timestamp < (96 + 20 * k) * duration)
            continue;
        Datagram bytes = d.bytes;
        bytes[1] |= TRP::resetBit;
        TRP::Header header;
        TRP::Packet packet;
        if (TRP::parseHeader(bytes, header) == TRP::HeaderStatus::ok && TRP::frameBody(bytes, header, packet)
            && packet.resetInfo.bitrate() != 0 && packet.resetInfo.bitrate() != 320)
            victim = i;
    }
    ASSERT_LT(victim, sent.size());
    // A recovery row before it, its header's start, row duration, k and m replaced: the longest
    // one, so that no data packet after it outgrows the block it sets up (which unseats such a
    // block's one row), and far enough before it for packets to wait for it in vain many times.
    std::size_t strayRow = sent.size();
    for (std::size_t i = 0; i < victim; ++i)
        if (sent[i].recovery && sent[i].timestamp >= 4 * k * duration
            && (strayRow == sent.size() || sent[i].bytes.size() > sent[strayRow].bytes.size()))
            strayRow = i;
    ASSERT_LT(strayRow, victim);
    ASSERT_GE(sent[victim].timestamp - sent[strayRow].timestamp, 12u * k * duration);

    // Bit 3 of the victim's timestamp (a version 3 header without time or level fields: the
    // timestamp is bits 17 to 48, most significant first): 8 samples off the grid of rows.
    constexpr std::size_t offGridBit = 17 + 31 - 3;
    const auto datagrams = [&](std::uint8_t flags, std::uint8_t strayM, bool offGrid = false) {
        std::vector<std::pair<Datagram, bool>> out;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            Datagram bytes = sent[i].bytes;
            if (i == victim)
                bytes[1] = static_cast<std::uint8_t>(bytes[1] | flags);
            if (i == victim && offGrid) {
                bytes[offGridBit / 8] ^= static_cast<std::uint8_t>(0x80u >> (offGridBit % 8));
                TRP::Header header;
                EXPECT_EQ(TRP::parseHeader(bytes, header), TRP::HeaderStatus::ok);
                EXPECT_EQ(header.timestamp ^ 8u, sent[i].timestamp);
            }
            if (i == strayRow && strayM != 0)
                bytes = zoztest::concat(
                    zoztest::writeRecoveryHeader(3, sent[i].timestamp - 1'001, 40'000, 0, 200, strayM),
                    std::span<const std::uint8_t>(bytes).subspan(TRP::recoveryHeaderLength));
            out.emplace_back(std::move(bytes), sent[i].recovery);
        }
        return out;
    };
    struct Case {
        const char* name;
        std::uint8_t flags; // set in byte 1 of the damaged packet
        std::uint8_t strayM; // the m of the stray recovery row's header; 0: none
        bool offGrid = false; // its timestamp moved off its block's grid of rows
    };
    const std::vector<Case> cases{
        {"the reset bit set", TRP::resetBit, 0},
        {"the reset bit and the padding bits set", TRP::resetBit | 0x0c, 0},
        {"the reset bit set, after a stray recovery row", TRP::resetBit, 20},
        // A block of one row is vouched for by nothing but itself: only data packets filed under it
        // make it the stream's.
        {"the reset bit set, after a stray recovery row that says m = 1", TRP::resetBit, 1},
        // Off the grid the rows cannot judge it: no sender sends a packet between the places of
        // its block's packets, and the rows rebuild the one missing from its place.
        {"the reset bit set and the timestamp off the grid", TRP::resetBit, 0, true},
        {"the timestamp off the grid", 0, 0, true},
    };
    const Received clean = receive(datagrams(0, 0));
    ASSERT_EQ(clean.damaged, 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Received run = receive(datagrams(c.flags, c.strayM, c.offGrid));
        expectSameBlocks(run, clean);
        EXPECT_EQ(run.damaged, 1u);
        EXPECT_EQ(run.rebuilt, 1u);
        EXPECT_EQ(linesWith(run.log, "changed bitrate"), 0u);
    }
}

// A sender whose recovery rows 1 and up follow another code (here: ours XORed with noise, as
// another matrix's rows look from here) while its row 0, the XOR of the data rows, is the one
// every sender computes. Its first blocks arrive whole: their row 0 agrees, their rows 1 and up
// do not, and after three of them the decoder takes rows 1 and up for another code's, says so
// once, and leaves them out. Each later block loses a packet: row 0 rebuilds it, where all of the
// rows taken together would disagree with nothing to tell which is wrong and the block would be
// lost. Nothing is lost and nothing differs from the stream as sent.
TEST(DamagedDatagramTest, RowsOneAndUpOfAnotherCodeLeaveRowZeroToRebuildLosses)
{
    constexpr int whole = 3; // blocks that arrive whole first
    for (const int m : {2, 3, 4}) {
        SCOPED_TRACE(m);
        const Sent sent = send(m);
        const Received clean = receive(sent);
        Sent foreign = sent;
        std::mt19937 noise(static_cast<unsigned>(m));
        for (zoztest::SentBlock& block : foreign.blocks)
            for (std::size_t r = 1; r < block.recovery.size(); ++r)
                for (std::size_t b = TRP::recoveryHeaderLength; b < block.recovery[r].size(); ++b)
                    block.recovery[r][b] ^= static_cast<std::uint8_t>(noise());
        for (int b = whole; b < blocks; ++b)
            foreign.blocks[static_cast<std::size_t>(b)].data.erase(
                foreign.blocks[static_cast<std::size_t>(b)].data.begin() + 1 + b % 3);
        const Received run = receive(foreign);
        expectSameBlocks(run, clean);
        EXPECT_EQ(run.rebuilt, static_cast<std::uint64_t>(blocks - whole));
        EXPECT_EQ(run.damaged, 0u);
        EXPECT_EQ(run.disagreeing, 0u);
        EXPECT_TRUE(run.furtherRowsForeign);
        EXPECT_EQ(zoztest::countOf(run.status,
                      "The sender's recovery rows 1 and up follow another code than this decoder's: they never "
                      "agree with the blocks that arrive whole, while row 0 does. Lost packets are rebuilt from row "
                      "0 alone (one per block); rows 1 and up are not used."),
            1);
        EXPECT_EQ(linesWith(run.log, "The sender's recovery rows 1 and up follow another code"), 1u);
        // Once they are known for another code's, they are no longer reported as damaged.
        EXPECT_LE(linesWith(run.log, "disagrees with the block's"), static_cast<std::size_t>(whole - 1));
    }
}

// A sender of another code takes over from ours on the same timeline: the first blocks arrive
// whole with rows that agree, and from block 3 on rows 1 and up follow another code. Block 3,
// the first of them, loses a packet before any whole block said anything of the new rows: its
// rows contradict each other as another code's would and it waits for the next whole block's
// word; block 5 loses one while rows 1 and up are in doubt; blocks 8 and 9 after they are known
// for another code's. Row 0 rebuilds every loss; nothing is lost, nothing differs from the
// stream as sent, and the operator is told once.
TEST(DamagedDatagramTest, ASenderOfAnotherCodeThatTakesOverLosesNoBlockWhileItsRowsAreJudged)
{
    constexpr int count = 10;
    constexpr int takeover = 3;
    const int lossy[] = {3, 5, 8, 9};
    for (const int m : {3, 4}) {
        SCOPED_TRACE(m);
        const Sent sent = send(m, count);
        const Received clean = receive(sent);
        Sent switched = sent;
        std::mt19937 noise(static_cast<unsigned>(m));
        for (int b = takeover; b < count; ++b)
            for (std::size_t r = 1; r < switched.blocks[static_cast<std::size_t>(b)].recovery.size(); ++r)
                for (std::size_t i = TRP::recoveryHeaderLength;
                     i < switched.blocks[static_cast<std::size_t>(b)].recovery[r].size(); ++i)
                    switched.blocks[static_cast<std::size_t>(b)].recovery[r][i] ^= static_cast<std::uint8_t>(noise());
        for (const int b : lossy)
            switched.blocks[static_cast<std::size_t>(b)].data.erase(
                switched.blocks[static_cast<std::size_t>(b)].data.begin() + 1 + b % 3);
        const Received run = receive(switched);
        expectSameBlocks(run, clean);
        EXPECT_EQ(run.rebuilt, std::size(lossy));
        EXPECT_EQ(run.damaged, 0u);
        EXPECT_EQ(run.disagreeing, 0u);
        EXPECT_TRUE(run.furtherRowsForeign);
        EXPECT_EQ(linesWith(run.status, "follow another code"), 1u);
        EXPECT_EQ(linesWith(run.log, "The sender's recovery rows 1 and up follow another code"), 1u);
    }
}

// Rows that prove a block damaged but cannot tell which packet: two packets damaged in a block of
// two rows, or of three rows with a third packet lost, one packet in a block of one row (which
// finds the damage but cannot place it), or the one row itself. Damage that decoding cannot find
// (a pilot phase word, the coded data) would play as noise until the next reset packet; instead
// the block counts as lost (its packets are dropped, none is rebuilt from the rows that disagree),
// so nothing wrong is stored, only the damaged block's packets are missing, the operator is told
// once, and the block before and the reset packet after are untouched. (A damaged row that cannot
// be placed costs its block as well: the decoder cannot tell it from a damaged packet.) The blocks
// before arrived whole with rows that agree: rows 1 and up of this sender are ours, and their
// disagreement is damage.
TEST(DamagedDatagramTest, RowsThatCannotTellWhichPacketIsDamagedMuteTheBlockRatherThanPlayIt)
{
    struct Case {
        const char* name;
        int m;
        std::function<void(zoztest::SentBlock&)> damage;
        std::uint64_t received = k; // packets of the block that arrive, all counted damaged
    };
    const std::vector<Case> cases{
        {"two packets' coded data and a packet lost, three rows", 3,
            [](zoztest::SentBlock& b) {
                flip(b.data[0], b.data[0].size() - 20, 6);
                flip(b.data[3], b.data[3].size() - 12, 1);
                b.data.erase(b.data.begin() + 1);
            },
            k - 1},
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
        EXPECT_EQ(run.damaged, c.received);
        EXPECT_EQ(run.rebuilt, 0u);
        EXPECT_EQ(run.disagreeing, 1u);
        EXPECT_FALSE(run.furtherRowsForeign);
        const std::string told
            = "The rows of recovery block " + std::to_string(damaged.blocks[damagedBlock].start) + "-";
        EXPECT_EQ(
            std::count_if(run.log.begin(), run.log.end(), [&](const std::string& l) { return l.rfind(told, 0) == 0; }),
            1);
    }
}

// A recovery row damaged on the way (here in a byte that the packets rebuilt from it take their
// timestamps from) is left out, the block's packets play as they came, and the log says what the
// row disagrees with: a block of one recovery row has no other recovery row.
TEST(DamagedDatagramTest, ALeftOutRecoveryRowIsSaidToDisagreeWithWhatTheBlockHas)
{
    struct Case {
        int m;
        int row; // the damaged one
        const char* with;
    };
    const Case cases[] = {
        {1, 0, "the block's data packets"},
        {2, 1, "the block's data packets and its other recovery rows"},
        {3, 0, "the block's data packets and its other recovery rows"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.m);
        const Sent sent = send(c.m);
        const Received clean = receive(sent);
        Sent damaged = sent;
        flip(damaged.blocks[damagedBlock].recovery[static_cast<std::size_t>(c.row)], TRP::recoveryHeaderLength + 3, 4);
        const Received run = receive(damaged);
        expectSameBlocks(run, clean);
        EXPECT_EQ(run.damagedRows, 1u);
        const std::string prefix = "Recovery row " + std::to_string(c.row) + " of block "
            + std::to_string(damaged.blocks[damagedBlock].start) + "-";
        const std::string suffix = std::string(" disagrees with ") + c.with + ": damaged on the way, left out";
        EXPECT_EQ(std::count_if(run.log.begin(), run.log.end(),
                      [&](const std::string& l) {
                          return l.rfind(prefix, 0) == 0 && l.size() > suffix.size()
                              && l.compare(l.size() - suffix.size(), suffix.size(), suffix) == 0;
                      }),
            1);
        EXPECT_EQ(linesWith(run.log, "other rows"), 0u);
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
