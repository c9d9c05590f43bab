#include "tests/reception/ReceptionTestSupport.h"
#include "tests/support/ReceiverRig.h"
#include "tools/FaultInjector.h"
#include "tools/TestStream.h"

#include "tests/support/LoopbackSender.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace zoztools;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t outputRate = 192'000; // Hz, the receiver's default
constexpr std::uint32_t stuffing = outputRate / StreamEncoder::codecRate; // output samples per codec sample

// What the encoder rebuilt for one data packet: channels 0-2 at the codec rate.
struct Reconstruction {
    std::vector<float> channel[3];
};

// A whole test stream in memory: the datagrams in sending order and, per data packet timestamp,
// the encoder's local reconstruction.
struct SentStream {
    std::vector<Datagram> datagrams;
    std::map<std::uint32_t, Reconstruction> expected;
    std::uint32_t packetSamples = 0;
};

SentStream encodeTone(const TestStreamOptions& options, double seconds)
{
    ProgramMaterial material(ProgramMaterial::Kind::sine, StreamEncoder::codecRate);
    material.setTone(0, {997.0, 0.5});
    material.setTone(1, {1499.0, 0.5});
    TestStream stream(options, material);
    SentStream sent;
    sent.packetSamples = options.encoder.packetSamples;
    // Whole recovery blocks only: a sender never sends the rows of a block it has not completed,
    // so a loss in a trailing partial block could not be rebuilt.
    const auto block = static_cast<std::uint64_t>(options.k > 0 ? options.k : 1);
    const auto packets
        = static_cast<std::uint64_t>(seconds * StreamEncoder::codecRate / sent.packetSamples) / block * block;
    for (std::uint64_t p = 0; p < packets; ++p) {
        auto datagrams = stream.next();
        Reconstruction r;
        for (int ch = 0; ch < 3; ++ch) {
            const auto local = stream.encoder().reconstruction(ch);
            r.channel[ch].assign(local.begin(), local.end());
        }
        sent.expected[datagrams.front().timestamp] = std::move(r);
        for (auto& d : datagrams)
            sent.datagrams.push_back(std::move(d));
    }
    return sent;
}

using zoztest::drain;
using zoztest::StoredBlock;
// Keyed by the wire's 32-bit timestamps, which the streams here carry across their wrap.
using Store = std::map<std::uint32_t, StoredBlock>;

using zoztest::ipv6Loopback;
using zoztest::LoopbackSender;

// The datagrams one run sends, in order, as indices into the stream, after the fault injector.
// The first `cleanPrefix` datagrams go out untouched: a packet before the first one the receiver
// accepts is late by definition, so the stream opens in order.
std::vector<std::size_t> schedule(const SentStream& stream, std::size_t cleanPrefix, FaultInjector& injector)
{
    std::vector<std::size_t> order;
    const double packetSeconds = static_cast<double>(stream.packetSamples) / StreamEncoder::codecRate;
    for (std::size_t i = 0; i < stream.datagrams.size(); ++i) {
        if (i < cleanPrefix) {
            order.push_back(i);
            continue;
        }
        for (const auto& release : injector.take(i, static_cast<double>(i) * packetSeconds))
            order.push_back(static_cast<std::size_t>(release.index));
    }
    for (const auto& release : injector.flush())
        order.push_back(static_cast<std::size_t>(release.index));
    return order;
}

struct RunResult {
    Store store;
    std::uint64_t datagrams = 0;
    std::uint64_t accepted = 0;
    std::uint64_t recovered = 0;
    std::uint64_t duplicates = 0;
    std::uint64_t late = 0;
    std::uint64_t recoveryPackets = 0;
    std::uint64_t invalid = 0;
    std::uint64_t damaged = 0; // data packets counted damaged
    std::uint64_t damagedRows = 0; // rows the other rows of their block showed damaged
    std::uint64_t disagreeing = 0; // blocks whose rows disagree with nothing to tell which
    std::uint64_t verified = 0; // blocks whose packets all came and agree with their rows
};

// Sends the scheduled datagrams to a fresh receiver as fast as it takes them, then waits (a
// bounded time) for the store and the counters to settle.
RunResult runOverLoopback(const SentStream& stream, const std::vector<std::size_t>& order, bool ipv6)
{
    ZozuzoriInstanceConfig config;
    StreamKeyTexts texts;
    zoztest::FakeClock clock;
    ReceptionSettings settings;
    settings.clock = [&clock] { return clock(); };
    settings.timerTick = std::chrono::hours(1); // no watchdog tick during the run
    settings.wireLogLinesPerSecond = 1'000'000;
    auto rig = zoztest::ReceiverRig::make(config, texts, settings);
    rig->receiver->redundancy().decoderDelaySeconds = 5.0f;
    const std::int32_t port = zoztest::freeUdpPort();
    rig->start();
    const std::int32_t id = rig->receiver->addDestination();
    EXPECT_TRUE(rig->receiver->setDestinationPort(id, port));

    RunResult result;
    LoopbackSender sender(ipv6, port);
    // The injected clock follows the stream: each datagram advances it by its share of a packet.
    const double datagramSeconds = static_cast<double>(stream.packetSamples) / StreamEncoder::codecRate
        * static_cast<double>(stream.expected.size()) / static_cast<double>(stream.datagrams.size());
    // The store lags the stream sent so far by a second at most. The decoded audio is a ring
    // addressed by timestamp, and across the 2^32 wrap a block's place comes round again after
    // 887,296 samples (4.6 s) of stream instead of the ring's 15 s: a sender that ran further ahead
    // of a receiver short of processor time would see blocks overwritten before they were stored.
    // The stream sent so far: the data packets up to the furthest one sent (those lost before it
    // come back from recovery rows).
    const std::size_t maxLag = StreamEncoder::codecRate / stream.packetSamples;
    std::vector<std::size_t> dataUpTo(stream.datagrams.size());
    for (std::size_t i = 0, n = 0; i < stream.datagrams.size(); ++i)
        dataUpTo[i] = n += stream.datagrams[i].recovery ? 0 : 1;
    std::size_t sentSoFar = 0;
    for (const std::size_t i : order) {
        EXPECT_TRUE(sender.send(stream.datagrams[i].bytes));
        sentSoFar = std::max(sentSoFar, dataUpTo[i]);
        clock.advanceSeconds(datagramSeconds);
        drain(*rig, result.store); // keeps pace, so the socket buffer never overflows
        const auto catchUp = std::chrono::steady_clock::now() + 10s;
        while (result.store.size() + maxLag < sentSoFar && std::chrono::steady_clock::now() < catchUp) {
            std::this_thread::sleep_for(1ms);
            drain(*rig, result.store);
        }
    }
    const ReceptionCounters& c = rig->receiver->counters();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while ((result.store.size() < stream.expected.size() || c.datagrams.load() < order.size())
        && std::chrono::steady_clock::now() < deadline) {
        drain(*rig, result.store);
        std::this_thread::sleep_for(1ms);
    }
    // The processing thread may still be filing the last duplicates: wait until the counters
    // stand still for a moment.
    auto snapshot = [&c] {
        return c.acceptedPackets.load() + c.duplicates.load() + c.latePackets.load() + c.recoveryPackets.load()
            + c.outOfRangeDrops.load() + c.invalidHeaders.load();
    };
    for (std::uint64_t before = ~0ull; before != snapshot() && std::chrono::steady_clock::now() < deadline;) {
        before = snapshot();
        std::this_thread::sleep_for(20ms);
    }
    drain(*rig, result.store);
    rig->stop();
    result.datagrams = c.datagrams.load();
    result.accepted = c.acceptedPackets.load();
    result.recovered = c.recoveredPackets.load();
    result.duplicates = c.duplicates.load();
    result.late = c.latePackets.load();
    result.recoveryPackets = c.recoveryPackets.load();
    result.damaged = c.damagedPackets.load();
    result.damagedRows = rig->receiver->redundancy().damagedRows.load();
    result.disagreeing = rig->receiver->redundancy().disagreeingBlocks.load();
    result.verified = rig->receiver->redundancy().verifiedBlocks.load();
    result.invalid = c.invalidHeaders.load() + c.outOfRangeDrops.load() + c.invalidRecoveryHeaders.load()
        + c.recoveryOutOfRange.load() + c.slotOverruns.load();
    return result;
}

struct Case {
    const char* name;
    int k; // data packets per recovery block; 0: none
    int m; // recovery packets per block
    std::uint32_t startTimestamp; // output-rate samples
    double seconds;
    FaultSettings faults;
    std::size_t cleanPrefix; // datagrams sent before the fault injector takes over
    bool ipv6 = false;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

FaultSettings noFaults()
{
    return {};
}

// m losses in a row every block of k + m datagrams. The injector loses the last burstLength
// positions of each period; `cleanPrefix` in the case shifts the period so that they fall on
// data packets 1..m (or 0..m-1, the reset packet among them when a block starts with one).
FaultSettings bursts(int k, int m)
{
    FaultSettings f;
    f.burstEvery = static_cast<std::uint32_t>(k + m);
    f.burstLength = static_cast<std::uint32_t>(m);
    return f;
}

FaultSettings reorderAndDuplicate()
{
    FaultSettings f;
    f.reorderProbability = 0.2;
    f.duplicateProbability = 0.15;
    f.seed = 11;
    return f;
}

// Datagrams before the injector so that its lost positions land on data packets `from`..from+m-1
// of every block after the first (data packets come first in a block, then its recovery rows).
std::size_t burstPrefix(int k, int m, int from)
{
    return static_cast<std::size_t>(k + m + m + from);
}

std::vector<Case> cases()
{
    const std::uint32_t nearWrap = 4'294'000'000u; // 967,296 samples (about 5 s) before 2^32
    return {
        {"Lossless", 0, 1, 1'000'000, 3.0, noFaults(), 0},
        {"LosslessWithRecoveryRows", 8, 2, 1'000'000, 3.0, noFaults(), 0},
        {"K8M1OneLostPerBlock", 8, 1, 1'000'000, 3.0, bursts(8, 1), burstPrefix(8, 1, 1)},
        {"K8M2TwoLostPerBlockWithResetPackets", 8, 2, 1'000'000, 3.0, bursts(8, 2), burstPrefix(8, 2, 0)},
        {"K4M3ThreeLostPerBlock", 4, 3, 1'000'000, 3.0, bursts(4, 3), burstPrefix(4, 3, 1)},
        {"ReorderedAndDuplicated", 0, 1, 1'000'000, 3.0, reorderAndDuplicate(), 2},
        {"ReorderedAndDuplicatedWithRecoveryRows", 8, 1, 1'000'000, 3.0, reorderAndDuplicate(), 9},
        {"AcrossTimestampWrapLossy", 8, 2, nearWrap, 7.0, bursts(8, 2), burstPrefix(8, 2, 1)},
        {"AcrossTimestampWrapOverIpv6", 8, 2, nearWrap, 7.0, bursts(8, 2), burstPrefix(8, 2, 0), true},
    };
}

class SenderToReceiver : public testing::TestWithParam<Case> { };

// The sender's datagrams, through the fault injector and loopback UDP into the real receiver:
// every data packet decodes (received or rebuilt from recovery rows) into exactly what the
// encoder reconstructed, the lossy store equals the lossless one block for block, and the
// receiver's counters account for every loss, duplicate and rebuild the injector caused.
TEST_P(SenderToReceiver, DecodesTheEncodersReconstructionAndCountsEveryFault)
{
    const Case& c = GetParam();
    if (c.ipv6 && !ipv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback on this host; IPv4 loopback is covered by the other cases";
    TestStreamOptions options;
    options.encoder.startTimestamp = c.startTimestamp;
    options.encoder.outputSampleRate = outputRate;
    options.k = c.k;
    options.m = c.m;
    const SentStream stream = encodeTone(options, c.seconds);
    const std::size_t packets = stream.expected.size();
    ASSERT_GT(packets, 0u);
    if (c.startTimestamp > 0xffff'ffffu - 10 * outputRate) {
        // The stream must really cross the wrap: its last timestamp lies below its first.
        ASSERT_LT(stream.datagrams.back().timestamp, c.startTimestamp);
    }

    FaultInjector injector(c.faults);
    const std::vector<std::size_t> order = schedule(stream, c.cleanPrefix, injector);
    // What the injector did, per datagram: how often each went out.
    std::vector<int> sends(stream.datagrams.size(), 0);
    for (const std::size_t i : order)
        ++sends[i];
    std::uint64_t dataLost = 0, dataDuplicates = 0, dataSent = 0, recoverySent = 0;
    for (std::size_t i = 0; i < sends.size(); ++i) {
        const Datagram& d = stream.datagrams[i];
        if (d.recovery) {
            recoverySent += static_cast<std::uint64_t>(sends[i]);
            continue;
        }
        dataSent += static_cast<std::uint64_t>(sends[i]);
        if (sends[i] == 0)
            ++dataLost;
        else
            dataDuplicates += static_cast<std::uint64_t>(sends[i] - 1);
    }
    EXPECT_EQ(order.size(), stream.datagrams.size() - injector.dropped() + injector.duplicated());
    if (c.faults.burstEvery != 0) {
        ASSERT_GT(dataLost, 0u); // the bursts hit data packets, not only recovery rows
        EXPECT_EQ(dataLost, injector.dropped()); // and never a recovery row
    }
    if (c.faults.reorderProbability > 0.0) {
        ASSERT_GT(injector.reordered(), 0u);
    }
    if (c.faults.duplicateProbability > 0.0) {
        ASSERT_GT(dataDuplicates, 0u);
    }

    const RunResult run = runOverLoopback(stream, order, c.ipv6);

    // Every data packet decoded, at its own timestamp, and nothing else.
    ASSERT_EQ(run.store.size(), packets);
    for (const auto& [timestamp, reconstruction] : stream.expected) {
        const auto found = run.store.find(timestamp);
        ASSERT_NE(found, run.store.end()) << "no block at " << timestamp;
        const StoredBlock& block = found->second;
        const std::uint32_t n = stream.packetSamples;
        ASSERT_EQ(block.sampleCount, n * stuffing) << "block at " << timestamp;
        // At 192 kHz every codec sample is followed by zeros: channels 0-2 hold the encoder's
        // reconstruction at every fifth sample, to the bit.
        for (int ch = 0; ch < 3; ++ch) {
            const float* plane = block.planes.data() + static_cast<std::size_t>(ch) * block.sampleCount;
            for (std::uint32_t i = 0; i < block.sampleCount; ++i) {
                const float want = i % stuffing == 0 ? reconstruction.channel[ch][i / stuffing] : 0.0f;
                ASSERT_EQ(std::bit_cast<std::uint32_t>(plane[i]), std::bit_cast<std::uint32_t>(want))
                    << "block at " << timestamp << " channel " << ch << " sample " << i;
            }
        }
    }

    // The counters match the injector.
    EXPECT_EQ(run.datagrams, order.size());
    EXPECT_EQ(run.accepted, packets);
    EXPECT_EQ(run.late, 0u);
    EXPECT_EQ(run.invalid, 0u);
    EXPECT_EQ(run.recoveryPackets, recoverySent);
    // Each data datagram that reached the receiver either was accepted or came after its packet
    // was accepted (sent twice, or rebuilt before it arrived).
    EXPECT_EQ(run.duplicates, dataSent - (run.accepted - run.recovered));
    if (c.faults.reorderProbability == 0.0) {
        // In order, a packet is rebuilt exactly when it was lost.
        EXPECT_EQ(run.recovered, dataLost);
        EXPECT_EQ(run.duplicates, dataDuplicates);
    } else {
        // Held back behind its block's recovery row, a packet may be rebuilt before it arrives.
        EXPECT_GE(run.recovered, dataLost);
        EXPECT_LE(run.recovered, dataLost + injector.reordered());
    }
    if (c.k == 0) {
        EXPECT_EQ(run.recovered, 0u);
    }
    // Nothing was damaged on the way: no packet is taken for damaged, and the rows of every block
    // agree with its packets, received and rebuilt.
    EXPECT_EQ(run.damaged, 0u);
    EXPECT_EQ(run.damagedRows, 0u);
    EXPECT_EQ(run.disagreeing, 0u);
    if (c.k > 0 && c.faults.burstEvery == 0) {
        EXPECT_GT(run.verified, 0u); // the rows were checked, not passed over
    }

    // Losses, duplicates and reordering leave the store exactly as a clean run leaves it (all five
    // planes, pilot phase, level and end of every block).
    if (c.faults.burstEvery != 0 || c.faults.reorderProbability > 0.0 || c.faults.duplicateProbability > 0.0) {
        std::vector<std::size_t> inOrder(stream.datagrams.size());
        for (std::size_t i = 0; i < inOrder.size(); ++i)
            inOrder[i] = i;
        const RunResult clean = runOverLoopback(stream, inOrder, c.ipv6);
        EXPECT_EQ(clean.recovered, 0u);
        EXPECT_EQ(clean.duplicates, 0u);
        ASSERT_EQ(clean.store.size(), run.store.size());
        for (const auto& [timestamp, block] : clean.store) {
            const auto found = run.store.find(timestamp);
            ASSERT_NE(found, run.store.end()) << timestamp;
            EXPECT_TRUE(found->second == block) << "block at " << timestamp;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, SenderToReceiver, testing::ValuesIn(cases()),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace
