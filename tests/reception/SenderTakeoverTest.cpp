// One sender takes over from another on the same timeline (a backup encoder on a shared clock):
// the timestamps go on, the range does not move, and only the recovery rows 1 and up change code,
// from the project's matrix to another sender's or back. Row 0, the XOR of the data rows, is the
// same for both. The stream loses 2 % of its data packets on the way; after the switch the decoder
// must mute no more than the rows it can use explain: row 0 alone for a sender of another code,
// every row for ours. The stream goes through the receiving road as the program builds it
// (transport receiver with its recovery rows, decoding receiver, decoded-audio ring).

#include "reception/TrpHeader.h"
#include "tests/reception/ReceptionTestSupport.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/ReceiverRig.h"
#include "tools/ProgramMaterial.h"
#include "tools/TestStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using zoztools::Datagram;
using Matrix = zoztools::RecoveryEncoder::Matrix;
using Store = std::map<std::uint32_t, zoztest::StoredBlock>;

constexpr int k = 4;
constexpr int m = 3;
constexpr double lossShare = 0.02;
constexpr std::uint32_t resetInterval = 96; // packets, the test sender's
// Whole reset intervals: 5 s before the switch (the stream's own start well behind), 15 s after.
constexpr std::uint32_t packetsBefore = 5 * resetInterval;
constexpr std::uint32_t packetsAfter = 15 * resetInterval;
constexpr double tolerancePoints = 1.0;
const std::string toldAnotherCode = "The sender's recovery rows 1 and up follow another code than this decoder's: they "
                                    "never agree with the blocks that arrive whole, while row 0 does. Lost packets are "
                                    "rebuilt from row 0 alone (one per block); rows 1 and up are not used.";

// The datagrams of a sender whose rows 1 and up follow `matrix`: the same programme, packets and
// timestamps whatever the matrix.
std::vector<Datagram> sentBy(Matrix matrix, std::uint32_t packets)
{
    zoztools::TestStreamOptions options;
    options.k = k;
    options.m = m;
    options.matrix = matrix;
    zoztools::ProgramMaterial material(zoztools::ProgramMaterial::Kind::sine, zoztools::StreamEncoder::codecRate);
    material.setTone(0, {997.0, 0.5});
    material.setTone(1, {1499.0, 0.5});
    material.setTone(2, {3001.0, 0.1});
    zoztools::TestStream stream(options, material);
    std::vector<Datagram> out;
    for (std::uint32_t p = 0; p < packets; ++p)
        for (Datagram& d : stream.next())
            out.push_back(std::move(d));
    return out;
}

struct Received {
    Store store;
    std::vector<std::string> status; // operator messages
    std::vector<std::string> log;
    std::uint64_t disagreeing = 0;
};

// Feeds the datagrams in order, the clock moving on by a packet with each data packet; the output
// side takes a block once the stream is 0.3 s ahead of it, as the output thread takes blocks a
// while after they are decoded.
Received receive(const std::vector<Datagram>& datagrams)
{
    ZozuzoriInstanceConfig config;
    auto capture = zoztest::attachCapture(config.logger);
    StreamKeyTexts texts;
    zoztest::FakeClock clock;
    ReceptionSettings settings;
    settings.clock = [&clock] { return clock(); };
    settings.timerTick = std::chrono::hours(1);
    auto rig = zoztest::ReceiverRig::make(config, texts, settings);
    const std::uint32_t lag = config.sampleRate * 3 / 10;
    Received run;
    const auto take = [&](std::uint32_t newest, bool all) {
        DecodedBlockRecord record;
        DecodedAudioRing& ring = rig->decoding->decodedAudio();
        while (ring.earliest(record)) {
            const auto t = static_cast<std::uint32_t>(record.timestamp);
            if (!all && static_cast<std::int32_t>(newest - t) < static_cast<std::int32_t>(lag))
                break;
            ring.takeEarliest(record);
            zoztest::StoredBlock block{record.sampleCount, record.endTimestamp, record.pilotPhase, record.level, {}};
            block.planes.resize(std::size_t{DecodedAudioRing::planeCount} * record.sampleCount);
            for (std::uint32_t p = 0; p < DecodedAudioRing::planeCount; ++p)
                ring.copyOut(p, record, block.planes.data() + std::size_t{p} * record.sampleCount, record.sampleCount);
            run.store[t] = std::move(block);
            rig->output->advanceWritePosition(record.endTimestamp);
            rig->output->onReadPosition(record.endTimestamp, 0, true);
        }
    };
    std::uint32_t newest = 0;
    for (const Datagram& d : datagrams) {
        std::int64_t arrival = clock();
        rig->receiver->onDatagram(d.bytes, arrival, 8854, false);
        if (!d.recovery) {
            newest = d.timestamp;
            clock.advanceSeconds(static_cast<double>(d.duration) / config.sampleRate);
            take(newest, false);
        }
    }
    rig->receiver->onIdle();
    take(newest, true);
    run.disagreeing = rig->receiver->redundancy().disagreeingBlocks.load();
    run.status = zoztest::statusTexts(config);
    EXPECT_TRUE(capture->settle(config.logger));
    run.log = capture->messages();
    return run;
}

std::size_t linesWith(const std::vector<std::string>& lines, const std::string& text)
{
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// Per cent of the data packets from `from` on that a run without them plays as silence: a packet
// that its block's usable rows cannot rebuild (more lost than `usableRows`) stops decoding until
// the next reset packet that arrived.
double explainedShare(const std::vector<Datagram>& sent, const std::set<std::uint32_t>& lost, std::uint32_t from,
    std::uint32_t duration, const std::function<int(std::uint32_t)>& usableRows)
{
    const std::uint32_t blockSpan = duration * k;
    std::map<std::uint32_t, int> blockLosses;
    for (const std::uint32_t t : lost)
        ++blockLosses[t - t % blockSpan];
    std::size_t explained = 0;
    std::size_t counted = 0;
    bool waiting = false;
    for (const Datagram& d : sent) {
        if (d.recovery)
            continue;
        const std::uint32_t start = d.timestamp - d.timestamp % blockSpan;
        const bool gone = lost.count(d.timestamp) != 0 && blockLosses[start] > usableRows(start);
        if (d.reset && !gone)
            waiting = false;
        waiting = waiting || gone;
        if (d.timestamp >= from) {
            ++counted;
            explained += waiting ? 1 : 0;
        }
    }
    return 100.0 * static_cast<double>(explained) / static_cast<double>(counted);
}

// Per cent of the clean run's blocks from `from` on that the run lacks; blocks it has are the
// clean run's to the last bit.
double mutedShare(const Received& run, const Received& clean, std::uint32_t from)
{
    std::size_t muted = 0;
    std::size_t counted = 0;
    for (const auto& [t, block] : clean.store) {
        if (t < from)
            continue;
        ++counted;
        const auto got = run.store.find(t);
        if (got == run.store.end())
            ++muted;
        else
            EXPECT_TRUE(got->second == block) << "block " << t << " differs";
    }
    for (const auto& [t, block] : run.store)
        EXPECT_EQ(clean.store.count(t), 1u) << "block " << t << " the sender never sent";
    return 100.0 * static_cast<double>(muted) / static_cast<double>(counted);
}

TEST(SenderTakeoverTest, RowsOfAnotherCodeAreJudgedForAsLongAsTheStreamLasts)
{
    const std::uint32_t packets = packetsBefore + packetsAfter;
    const std::vector<Datagram> ours = sentBy(Matrix::ours, packets);
    const std::vector<Datagram> another = sentBy(Matrix::another, packets);
    ASSERT_EQ(ours.size(), another.size());
    const std::uint32_t duration = ours.front().duration;
    const std::uint32_t switchAt = packetsBefore * duration; // a block and a reset interval begin here
    ASSERT_EQ(packetsBefore % k, 0u);
    const Received clean = receive(ours);

    struct Case {
        const char* name;
        Matrix first;
        Matrix then;
    };
    const Case cases[] = {
        {"ours, then another code's", Matrix::ours, Matrix::another},
        {"another code's, then ours", Matrix::another, Matrix::ours},
    };
    for (const Case& c : cases) {
        for (const std::uint64_t seed : {1u, 2u, 3u}) {
            SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
            // The sender's datagrams: the first one's up to the switch, the other's from there.
            std::vector<Datagram> sent;
            const auto& before = c.first == Matrix::ours ? ours : another;
            const auto& after = c.then == Matrix::ours ? ours : another;
            for (std::size_t i = 0; i < ours.size(); ++i)
                sent.push_back(ours[i].timestamp < switchAt ? before[i] : after[i]);
            std::mt19937_64 random(seed);
            std::uniform_real_distribution<double> uniform(0.0, 1.0);
            std::vector<Datagram> arriving;
            std::set<std::uint32_t> lost;
            for (const Datagram& d : sent) {
                if (!d.recovery && uniform(random) < lossShare)
                    lost.insert(d.timestamp);
                else
                    arriving.push_back(d);
            }
            const Received run = receive(arriving);
            const auto usableRows = [&](std::uint32_t start) {
                const Matrix matrix = start < switchAt ? c.first : c.then;
                return matrix == Matrix::ours ? m : 1;
            };
            const double explained = explainedShare(sent, lost, switchAt, duration, usableRows);
            const double muted = mutedShare(run, clean, switchAt);
            EXPECT_NEAR(muted, explained, tolerancePoints);
            // The operator hears of the other code once, whichever sender comes first.
            EXPECT_EQ(zoztest::countOf(run.status, toldAnotherCode), 1);
            EXPECT_EQ(linesWith(run.log, "The sender's recovery rows 1 and up follow another code"), 1u);
            EXPECT_EQ(linesWith(run.log, "they rebuild and check packets again"), c.then == Matrix::ours ? 1u : 0u);
            std::cout << c.name << ", seed " << seed << ": " << lost.size() << " packets lost, muted " << muted
                      << " % after the switch against " << explained << " % explained, " << run.disagreeing
                      << " blocks contradicted\n";
        }
    }
}

// After the switch rows 1 and up are in doubt until blocks that came whole show them another
// code's. A block of those first ones whose row 0 was lost but whose data packets all came has
// only rows 1 and up to judge it, and they disagree with it as they disagree with every block of
// the new sender: its packets play (or wait for the next whole block's verdict), as a block with
// row 0 does; nothing is muted. Row 0 lost in the first, second or third block after the switch,
// or in two of them.
TEST(SenderTakeoverTest, ABlockThatLostOnlyRowZeroPlaysWhileRowsOneAndUpAreInDoubt)
{
    const std::uint32_t packets = packetsBefore + 4 * resetInterval;
    const std::vector<Datagram> ours = sentBy(Matrix::ours, packets);
    const std::vector<Datagram> another = sentBy(Matrix::another, packets);
    const std::uint32_t duration = ours.front().duration;
    const std::uint32_t switchAt = packetsBefore * duration;
    const std::uint32_t blockSpan = duration * k;
    const Received clean = receive(ours);
    struct Case {
        const char* name;
        std::vector<std::uint32_t> blocks; // after the switch, whose row 0 is lost
    };
    const Case cases[]
        = {{"the first block", {0}}, {"the second block", {1}}, {"the third block", {2}}, {"two blocks", {1, 2}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Datagram> arriving;
        for (std::size_t i = 0; i < ours.size(); ++i) {
            const Datagram& d = ours[i].timestamp < switchAt ? ours[i] : another[i];
            TRP::RecoveryHeader header;
            if (d.recovery && d.timestamp >= switchAt && TRP::parseRecoveryHeader(d.bytes, header) && header.row == 0
                && std::find(c.blocks.begin(), c.blocks.end(), (d.timestamp - switchAt) / blockSpan) != c.blocks.end())
                continue;
            arriving.push_back(d);
        }
        ASSERT_EQ(arriving.size(), ours.size() - c.blocks.size());
        const Received run = receive(arriving);
        EXPECT_EQ(mutedShare(run, clean, switchAt), 0.0);
        EXPECT_EQ(run.disagreeing, 0u);
        EXPECT_EQ(linesWith(run.log, "The sender's recovery rows 1 and up follow another code"), 1u);
    }
}

} // namespace
