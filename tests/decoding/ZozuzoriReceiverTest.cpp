#include "tests/support/ReceiverRig.h"

#include "codec/Timestamp.h"
#include "tests/reception/CodecDatagrams.h"
#include "tests/reception/ReceptionTestSupport.h"
#include "tests/support/CapturingLogSink.h"

#include "tests/support/LoopbackSender.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using zoztest::Datagram;

using zoztest::drain;
using zoztest::StoredBlock;
using Store = std::map<std::uint64_t, StoredBlock>;

using zoztest::ipv6Loopback;
using Sender = zoztest::LoopbackSender;

constexpr int k = 8;
constexpr int resetEvery = 16;
constexpr int blockCount = 12;

// How one run treats the datagrams of a block: which data packets it loses, and whether it
// shuffles, duplicates or sends the recovery rows first.
struct Delivery {
    const char* name;
    int m;
    std::function<std::vector<int>(int block, std::mt19937& rng)> lost;
    bool shuffle = false;
    bool duplicate = false;
    bool recoveryFirst = false;
};

// The datagrams of each block, in the order they are sent.
std::vector<std::vector<Datagram>> plan(
    const std::vector<zoztest::SentBlock>& blocks, const Delivery& d, std::mt19937& rng)
{
    std::vector<std::vector<Datagram>> out;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        std::vector<int> lost = b == 0 ? std::vector<int>{} : d.lost(static_cast<int>(b), rng);
        std::vector<Datagram> group;
        if (d.recoveryFirst)
            group.insert(group.end(), blocks[b].recovery.begin(), blocks[b].recovery.end());
        for (int i = 0; i < k; ++i)
            if (std::find(lost.begin(), lost.end(), i) == lost.end())
                group.push_back(blocks[b].data[static_cast<std::size_t>(i)]);
        if (!d.recoveryFirst)
            group.insert(group.end(), blocks[b].recovery.begin(), blocks[b].recovery.end());
        // The first block opens the stream in order: a packet before the first one accepted is
        // late by definition.
        if (d.shuffle && b > 0)
            std::shuffle(group.begin(), group.end(), rng);
        if (d.duplicate && b > 0)
            for (int i = 0; i < 3; ++i)
                group.push_back(group[rng() % group.size()]);
        out.push_back(std::move(group));
    }
    return out;
}

class ZozuzoriReceiverTest : public testing::Test {
protected:
    ZozuzoriReceiverTest() { config.setStatusSink(status); }

    std::unique_ptr<zoztest::ReceiverRig> make(ReceptionSettings settings = {})
    {
        settings.wireLogLinesPerSecond = 1'000'000;
        auto r = zoztest::ReceiverRig::make(config, texts, settings);
        r->receiver->redundancy().decoderDelaySeconds = 5.0f;
        return r;
    }

    // Sends the datagrams of `blocks` over loopback to a started receiver and collects the store until
    // `expectedBlocks` blocks arrived and `settled` holds (or a bounded wait passed).
    Store runOverLoopback(
        const std::vector<std::vector<Datagram>>& blocks, std::size_t expectedBlocks, bool ipv6 = false,
        const std::function<bool()>& settled = [] { return true; })
    {
        auto rig = make();
        const std::int32_t port = zoztest::freeUdpPort();
        rig->start();
        const std::int32_t id = rig->receiver->addDestination();
        EXPECT_TRUE(rig->receiver->setDestinationPort(id, port));
        Sender sender(ipv6, port);
        Store store;
        // The receiver logs a few trace lines a packet; the sender waits for the logger every two
        // blocks, so that its queue never overflows and every line a test counts is there. It
        // waits between blocks, never within one: a packet waits for its block's recovery rows a
        // quarter of a second at most, which a wait for the logger under ThreadSanitizer on a busy
        // machine outlasted (the rows then came too late to rebuild the packets lost).
        EXPECT_TRUE(capture->settle(config.logger));
        std::size_t sent = 0;
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            for (const Datagram& d : blocks[b]) {
                EXPECT_TRUE(sender.send(d));
                ++sent;
                drain(*rig, store); // keeps pace, so the socket buffer never overflows
            }
            if ((b + 1) % 2 == 0) {
                EXPECT_TRUE(capture->settle(config.logger));
            }
        }
        // A bound for a stall, not for the pace: under ThreadSanitizer on a busy machine the
        // receiver decodes the last blocks seconds after the last datagram was sent, so the wait
        // goes on while blocks keep coming.
        auto deadline = std::chrono::steady_clock::now() + 5s;
        std::size_t seen = store.size();
        while ((store.size() < expectedBlocks || !settled()) && std::chrono::steady_clock::now() < deadline) {
            drain(*rig, store);
            std::this_thread::sleep_for(1ms);
            if (store.size() != seen) {
                seen = store.size();
                deadline = std::chrono::steady_clock::now() + 5s;
            }
        }
        drain(*rig, store);
        lastRecovered = rig->receiver->redundancy().recoveredPackets.load();
        const ReceptionCounters& counted = rig->receiver->counters();
        lastRun = std::to_string(sent) + " datagrams sent; read " + std::to_string(counted.datagrams.load())
            + ", not processed in time " + std::to_string(counted.slotOverruns.load()) + ", accepted "
            + std::to_string(counted.acceptedPackets.load()) + " (recovered "
            + std::to_string(counted.recoveredPackets.load()) + "), late " + std::to_string(counted.latePackets.load())
            + ", duplicates " + std::to_string(counted.duplicates.load()) + ", lost "
            + std::to_string(counted.lostPackets.load()) + ", failed recoveries "
            + std::to_string(rig->receiver->redundancy().failedRecoveries.load());
        rig->stop();
        EXPECT_EQ(rig->decoding->freeContextCount(), ZozuzoriReceiver::contextCount);
        return store;
    }

    std::vector<zoztest::SentBlock> stream(int m, std::uint32_t first = 1'000'000)
    {
        zoztest::CodecDatagramStream source(first, k, m, resetEvery);
        std::vector<zoztest::SentBlock> blocks;
        for (int b = 0; b < blockCount; ++b)
            blocks.push_back(source.nextBlock());
        return blocks;
    }

    ZozuzoriInstanceConfig config;
    std::shared_ptr<zoztest::CapturingLogSink> capture = zoztest::attachCapture(config.logger);
    std::shared_ptr<zoztest::RecordingStatus> status = std::make_shared<zoztest::RecordingStatus>(config);
    StreamKeyTexts texts;
    std::uint64_t lastRecovered = 0;
    std::string lastRun; // what the receiver counted in the last run over loopback
};

// The decoded-audio ring keeps a stream that flows in its short span; an output side that falls
// seconds behind the decoder (here 3 s, as when the output thread is held up) gets the blocks
// beyond that span from the long one. Either way every block reads back as decoded, also across
// the timestamps' 2^32 wrap, where the short span's positions repeat sooner.
TEST_F(ZozuzoriReceiverTest, BlocksDecodedSecondsAheadOfTheOutputReadBackExactly)
{
    constexpr int groups = 36; // 288 packets of 2,040 samples: 3.06 s
    for (const std::uint32_t first : {1'000'000u, 4'294'667'296u}) {
        SCOPED_TRACE(first);
        Store stores[2];
        bool usedLongSpan[2] = {false, false};
        for (const bool behind : {false, true}) {
            ReceptionSettings settings;
            settings.idleChecks = false; // the datagrams are handed over on this thread
            auto rig = make(settings);
            rig->start();
            zoztest::CodecDatagramStream source(first, k, 1, resetEvery);
            Store& store = stores[behind ? 1 : 0];
            for (int b = 0; b < groups; ++b) {
                for (const Datagram& d : source.nextBlock().data) {
                    std::int64_t arrival = 0;
                    rig->receiver->onDatagram(d, arrival, 0, false);
                }
                if (!behind)
                    drain(*rig, store);
                usedLongSpan[behind ? 1 : 0] = usedLongSpan[behind ? 1 : 0] || rig->decodedAudio->longSpanInUse();
            }
            drain(*rig, store);
            rig->stop();
        }
        EXPECT_FALSE(usedLongSpan[0]);
        EXPECT_TRUE(usedLongSpan[1]);
        EXPECT_EQ(stores[0].size(), static_cast<std::size_t>(groups * k));
        EXPECT_TRUE(stores[0] == stores[1]);
    }
}

TEST_F(ZozuzoriReceiverTest, UpToMLostPacketsPerBlockDecodeAsIfNothingWasLost)
{
    auto randomLoss = [](int m) {
        return [m](int, std::mt19937& rng) {
            std::vector<int> all(k);
            for (int i = 0; i < k; ++i)
                all[static_cast<std::size_t>(i)] = i;
            std::shuffle(all.begin(), all.end(), rng);
            all.resize(static_cast<std::size_t>(static_cast<int>(rng() % static_cast<unsigned>(m + 1))));
            return all;
        };
    };
    auto burst = [](int m) {
        return [m](int block, std::mt19937&) {
            std::vector<int> lost;
            for (int i = 0; i < m; ++i)
                lost.push_back((block + i) % k); // m in a row, the reset packet among them at times
            return lost;
        };
    };
    const Delivery cases[] = {
        {"one row, random loss", 1, randomLoss(1)},
        {"three rows, random loss, shuffled", 3, randomLoss(3), true},
        {"two rows, bursts, duplicates", 2, burst(2), false, true},
        {"three rows, bursts, recovery rows first, shuffled", 3, burst(3), true, true, true},
    };
    for (const Delivery& d : cases) {
        SCOPED_TRACE(d.name);
        const auto blocks = stream(d.m);
        std::mt19937 rng(42);
        const Store lossless = runOverLoopback(
            plan(blocks, {"lossless", d.m, [](int, std::mt19937&) { return std::vector<int>{}; }}, rng),
            blockCount * k);
        ASSERT_EQ(lossless.size(), std::size_t{blockCount * k});
        const Store lossy = runOverLoopback(plan(blocks, d, rng), blockCount * k);
        EXPECT_GT(lastRecovered, 0u);
        EXPECT_TRUE(lossy == lossless) << lossy.size() << " blocks against " << lossless.size() << "; " << lastRun;
    }
}

TEST_F(ZozuzoriReceiverTest, RecoveryWorksOverIpv6Loopback)
{
    if (!ipv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback on this host; IPv4 loopback is covered by the other tests";
    const auto blocks = stream(2);
    std::mt19937 rng(5);
    const Delivery lose2{"two lost", 2, [](int block, std::mt19937&) { return std::vector<int>{block % 7, 7}; }};
    const Store lossy = runOverLoopback(plan(blocks, lose2, rng), blockCount * k, true);
    EXPECT_EQ(lastRecovered, std::uint64_t{2 * (blockCount - 1)});
    const Store lossless
        = runOverLoopback(plan(blocks, {"lossless", 2, [](int, std::mt19937&) { return std::vector<int>{}; }}, rng),
            blockCount * k, true);
    EXPECT_EQ(lastRecovered, 0u);
    EXPECT_TRUE(lossy == lossless);
}

TEST_F(ZozuzoriReceiverTest, MoreLossesThanRowsAreReportedAndTheNextResetPacketResumes)
{
    constexpr int m = 2;
    const auto blocks = stream(m);
    std::mt19937 rng(9);
    const Store lossless = runOverLoopback(
        plan(blocks, {"lossless", m, [](int, std::mt19937&) { return std::vector<int>{}; }}, rng), blockCount * k);
    // Block 3 (packets 24-31, after the reset packet at 16) loses three; nothing decodes until
    // the reset packet of block 4.
    const Delivery beyond{"three lost", m, [](int block, std::mt19937&) {
                              return block == 3 ? std::vector<int>{1, 2, 5} : std::vector<int>{};
                          }};
    // However far the receiver's processing ran ahead of the output (all of it at once on a
    // starved machine), the losses are reported once the output has passed them, without waiting
    // for another packet to arrive.
    const Store lossy = runOverLoopback(plan(blocks, beyond, rng), (blockCount - 1) * k + 1, false,
        [this] { return status->missingCopy().size() >= 2; });

    const std::uint64_t d = zoztest::CodecDatagramStream(0, k, m, resetEvery).duration();
    const std::uint64_t firstLost = blocks[3].start + d;
    const std::uint64_t resumed = blocks[4].start;
    Store expected;
    for (const auto& [t, b] : lossless)
        if (t < firstLost || t >= resumed)
            expected[t] = b;
    ASSERT_EQ(lossy.size(), expected.size());
    for (const auto& [t, b] : expected) {
        ASSERT_EQ(lossy.count(t), 1u) << t;
        // The decoder's output filter carries its history across the gap into the first block
        // after it; every other block is the lossless run's to the bit.
        if (t == resumed)
            EXPECT_EQ(lossy.at(t).sampleCount, b.sampleCount);
        else
            EXPECT_TRUE(lossy.at(t) == b) << "block at " << t;
    }

    // Packets 1, 2 and 5 of block 3 are gone: the registry reports both gaps as the write
    // position passes them.
    const auto missing = status->missingCopy();
    ASSERT_GE(missing.size(), 2u);
    EXPECT_EQ(missing[0], std::make_pair(firstLost, firstLost + 2 * d));
    EXPECT_EQ(missing[1], std::make_pair(firstLost + 4 * d, firstLost + 5 * d));
    config.logger.shutdown();
    const auto lines = capture->messages();
    EXPECT_EQ(config.logger.droppedEntries(), 0u) << "the count below needs every line that was logged";
    const std::string report = "Packet stats: Missed " + std::to_string(2 * d)
        + " samples (did not receive packet with timestamp " + std::to_string(firstLost) + ", now @ "
        + std::to_string(firstLost + 2 * d) + ")";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), report), 1);
}

// Feeds the stream straight into the processing path, 10 s before to 10 s after the 32-bit wrap,
// with up to m random losses per block and a clock that follows the stream: every pool stays at
// the level one running stream needs, however often blocks and contexts cross the wrap.
TEST_F(ZozuzoriReceiverTest, SoakAcrossTheTimestampWrapLeaksNothing)
{
    zoztest::FakeClock clock;
    ReceptionSettings settings;
    settings.clock = [&clock] { return clock(); };
    settings.timerTick = std::chrono::hours(1);
    settings.idleChecks = false; // the test hands the datagrams over on its own thread
    auto rig = make(settings);
    constexpr int m = 2;
    constexpr std::uint32_t codecSamples = 800; // 4,000 output samples a packet: fewer packets, same audio
    const std::uint32_t first = static_cast<std::uint32_t>(Timestamp::modulus - 10 * 192'000);
    zoztest::CodecDatagramStream source(first, k, m, resetEvery, codecSamples);
    const std::uint32_t duration = source.duration();
    const std::size_t initialRowSlots = rig->receiver->redundancy().freeRowSlots();
    const std::size_t initialHeld = rig->receiver->redundancy().freeHeldSlots();
    std::mt19937 rng(3);
    Store store;
    std::size_t sent = 0;
    std::size_t decoded = 0;
    bool wrapped = false;
    const int blocks = static_cast<int>(20ull * 192'000 / (std::uint64_t{k} * duration));
    for (int b = 0; b < blocks; ++b) {
        const zoztest::SentBlock block = source.nextBlock();
        wrapped = wrapped || block.start < first;
        std::vector<int> lost;
        if (b > 0)
            for (int i = 0; i < m; ++i)
                lost.push_back(static_cast<int>(rng() % k));
        std::vector<Datagram> group;
        for (int i = 0; i < k; ++i)
            if (std::find(lost.begin(), lost.end(), i) == lost.end())
                group.push_back(block.data[static_cast<std::size_t>(i)]);
        group.insert(group.end(), block.recovery.begin(), block.recovery.end());
        if (b > 0)
            std::shuffle(group.begin(), group.end(), rng);
        for (const Datagram& d : group) {
            std::int64_t arrival = clock();
            rig->receiver->onDatagram(d, arrival, 0, false);
            clock.advanceSeconds(static_cast<double>(duration) * k / (k + m) / 192'000.0);
            decoded += drain(*rig, store, true, false);
            ASSERT_LE(rig->decoding->contextsInUse(), 1u);
            ASSERT_LE(rig->decoding->queuedPacketCount(), std::size_t{2 * k});
            ASSERT_LE(rig->receiver->redundancy().activeBlocks(), 3u);
            ASSERT_GE(rig->receiver->redundancy().freeRowSlots(), initialRowSlots - 3 * (k + m));
            ASSERT_LT(d.size(), Networking::DatagramSlot::capacity);
        }
        sent += k;
    }
    EXPECT_TRUE(wrapped);
    EXPECT_GT(rig->receiver->redundancy().recoveredPackets.load(), 0u);
    EXPECT_EQ(decoded, sent);
    EXPECT_EQ(rig->decoding->contextsInUse(), 1u);
    EXPECT_EQ(rig->decoding->freeContextCount(), ZozuzoriReceiver::contextCount - 1);
    EXPECT_EQ(rig->decoding->queuedPacketCount(), 0u);
    EXPECT_EQ(rig->decoding->decodedAudio().recordCount(), 0u);
    EXPECT_EQ(rig->receiver->redundancy().freeBlocks() + rig->receiver->redundancy().activeBlocks(),
        RedundancyManager::blockCount);
    EXPECT_GE(rig->receiver->redundancy().freeHeldSlots(), initialHeld - std::size_t{k});

    rig->stop();
    EXPECT_EQ(rig->decoding->freeContextCount(), ZozuzoriReceiver::contextCount);
    EXPECT_EQ(rig->decoding->contextsInUse(), 0u);
}

// Whole-receiver start and stop while a sender keeps sending and the sound-card side keeps
// reporting its read position; meant for the ThreadSanitizer build.
TEST_F(ZozuzoriReceiverTest, StartsAndStopsManyTimesUnderTraffic)
{
    auto rig = make();
    const std::int32_t port = zoztest::freeUdpPort();
    // The sender repeats a short stream, so after a restart the range starts at whatever packet
    // comes first and everything before it is late: every packet is a reset packet, so that the
    // first one accepted after a start decodes at once.
    zoztest::CodecDatagramStream source(5'000, k, 1, 1);
    std::vector<Datagram> datagrams;
    for (int b = 0; b < 6; ++b) {
        const auto block = source.nextBlock();
        datagrams.insert(datagrams.end(), block.data.begin(), block.data.end());
        datagrams.insert(datagrams.end(), block.recovery.begin(), block.recovery.end());
    }
    std::atomic<bool> running{true};
    std::thread traffic([&] {
        Sender sender(false, port);
        for (std::size_t i = 0; running; ++i) {
            sender.send(datagrams[i % datagrams.size()]);
            if (i % 16 == 0)
                std::this_thread::sleep_for(200us);
        }
    });
    std::thread soundCard([&] {
        for (std::uint64_t t = 0; running; t += 512) {
            rig->output->onReadPosition(5'000 + t % 100'000, 0, t % 1024 == 0);
            std::this_thread::sleep_for(100us);
        }
    });
    Store store;
    std::size_t decoded = 0;
    for (int cycle = 0; cycle < 25; ++cycle) {
        rig->start();
        const std::int32_t id = rig->receiver->addDestination();
        ASSERT_TRUE(rig->receiver->setDestinationPort(id, port));
        const auto until = std::chrono::steady_clock::now() + 8ms;
        while (std::chrono::steady_clock::now() < until) {
            decoded += drain(*rig, store, false);
            std::this_thread::sleep_for(500us);
        }
        rig->stop();
        EXPECT_EQ(rig->decoding->freeContextCount(), ZozuzoriReceiver::contextCount);
        EXPECT_EQ(rig->decoding->queuedPacketCount(), 0u);
        EXPECT_EQ(rig->receiver->destinationCount(), 0u);
        EXPECT_FALSE(rig->receiver->running());
    }
    // The last start must still decode.
    rig->start();
    const std::int32_t id = rig->receiver->addDestination();
    ASSERT_TRUE(rig->receiver->setDestinationPort(id, port));
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    std::size_t last = 0;
    while (last == 0 && std::chrono::steady_clock::now() < deadline) {
        last = drain(*rig, store, false);
        std::this_thread::sleep_for(1ms);
    }
    running = false;
    traffic.join();
    soundCard.join();
    rig.reset(); // the destructor stops a running receiver
    EXPECT_GT(last, 0u);
    EXPECT_GT(decoded + last, 0u);
}

} // namespace
