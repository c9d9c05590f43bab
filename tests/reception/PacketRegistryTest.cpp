#include "reception/PacketRegistry.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

constexpr std::int64_t second = 1'000'000'000;

struct Recorder : PacketRegistry::Listener {
    std::uint64_t currentWritePosition() noexcept override { return write; }
    void timestampExpired(std::uint64_t t) noexcept override { expired.push_back(t); }
    void samplesMissed(std::uint64_t missed, std::uint64_t expected, std::uint64_t received) noexcept override
    {
        misses.push_back({missed, expected, received});
    }
    void samplesSkipped(std::uint64_t skipped, std::uint64_t expected, std::uint64_t received) noexcept override
    {
        skips.push_back({skipped, expected, received});
    }
    void doubleStream(std::uint64_t expected) noexcept override { doubles.push_back(expected); }

    struct Miss {
        std::uint64_t missed, expected, received;
        bool operator==(const Miss&) const = default;
    };
    std::uint64_t write = 0;
    std::vector<std::uint64_t> expired;
    std::vector<Miss> misses;
    std::vector<Miss> skips;
    std::vector<std::uint64_t> doubles;
};

class PacketRegistryTest : public testing::Test {
protected:
    // The registry is 200 KB: keep it off the stack.
    std::unique_ptr<PacketRegistry> registry = std::make_unique<PacketRegistry>();
    Recorder recorder;
    std::int64_t now = 100 * second;
};

TEST_F(PacketRegistryTest, ContiguousPacketsReportNothing)
{
    for (std::uint64_t t : {0, 1024, 2048})
        ASSERT_TRUE(registry->registerPacket(t, 1024, now));
    recorder.write = 3072;
    registry->updateStatistics(now, recorder);
    EXPECT_TRUE(recorder.misses.empty());
    EXPECT_TRUE(recorder.doubles.empty());
    EXPECT_EQ(registry->expectedTimestamp(), 3072u);
    EXPECT_EQ(registry->orderSize(), 0u);
}

TEST_F(PacketRegistryTest, GapsAreCountedOnceAlsoAcrossTheWrap)
{
    registry->registerPacket(0, 1024, now);
    registry->registerPacket(2048, 1024, now);
    recorder.write = 3072;
    registry->updateStatistics(now, recorder);
    ASSERT_EQ(recorder.misses, (std::vector<Recorder::Miss>{{1024, 1024, 2048}}));
    EXPECT_EQ(registry->expectedTimestamp(), 3072u);

    registry->reset(4'294'966'784);
    registry->registerPacket(512, 1024, now);
    recorder.write = 2048;
    registry->updateStatistics(now, recorder);
    EXPECT_EQ(recorder.misses.back(), (Recorder::Miss{1024, 4'294'966'784, 512}));

    // A packet whose end passes 2^32 ends at 512, and the next one there is in order.
    registry->reset(4'294'966'784);
    recorder.misses.clear();
    registry->registerPacket(4'294'966'784, 1024, now);
    registry->registerPacket(512, 1024, now);
    registry->updateStatistics(now, recorder);
    EXPECT_TRUE(recorder.misses.empty());
    EXPECT_EQ(registry->expectedTimestamp(), 1536u);
}

// A record that starts before the expected position (a packet of another length, a damaged
// timestamp) overlaps what was counted already: it reports no missing samples (its difference
// would wrap to 2^32 - n) and does not move the expected position back.
TEST_F(PacketRegistryTest, ARecordBeforeTheExpectedPositionMissesNothing)
{
    registry->reset(10'000);
    registry->registerPacket(10'000, 1024, now);
    registry->registerPacket(10'512, 256, now); // starts and ends inside the first
    registry->registerPacket(11'024, 1024, now);
    recorder.write = 12'048;
    registry->updateStatistics(now, recorder);
    EXPECT_TRUE(recorder.misses.empty());
    EXPECT_EQ(registry->expectedTimestamp(), 12'048u);
}

// A gap is skipped stream time only when a reset packet follows it with hardly a pause in the
// arrivals: lost packets leave a pause as long as their stream time, jitter aside.
TEST_F(PacketRegistryTest, AGapIsARestartsSkipOnlyWhenAResetPacketEndsItWithoutAPause)
{
    struct Case {
        const char* what;
        double gap_s; // stream time between the packets
        double pause_s; // arrival time between them
        bool reset; // the packet after the gap
        bool skipped;
    };
    const Case cases[] = {
        {"restart 10 s ahead, no pause", 10.0, 0.01, true, true},
        {"restart 1 s ahead after 0.3 s away", 1.0, 0.3, true, true},
        {"restart 0.15 s ahead at once", 0.15, 0.0, true, true},
        {"10 s lost before a reset packet", 10.0, 10.0, true, false},
        {"10 s lost, a burst delivered early", 10.0, 6.0, true, false},
        {"a packet lost, jitter", 0.02, 0.0, true, false},
        {"10 s ahead without a reset packet", 10.0, 0.01, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        recorder = Recorder{};
        registry->reset(100'000);
        const auto gap = static_cast<std::uint64_t>(c.gap_s * 192'000);
        registry->registerPacket(100'000, 1000, now);
        registry->registerPacket(
            101'000 + gap, 1000, now + static_cast<std::int64_t>(c.pause_s * static_cast<double>(second)), c.reset);
        recorder.write = 102'000 + gap;
        registry->updateStatistics(now, recorder);
        const std::vector<Recorder::Miss> found{{gap, 101'000, 101'000 + gap}};
        EXPECT_EQ(recorder.skips, c.skipped ? found : std::vector<Recorder::Miss>{});
        EXPECT_EQ(recorder.misses, c.skipped ? std::vector<Recorder::Miss>{} : found);
    }
    // After a reset the arrival before the first gap is unknown: the gap counts as lost.
    recorder = Recorder{};
    registry->reset(100'000);
    registry->registerPacket(300'000, 1000, now, true);
    recorder.write = 301'000;
    registry->updateStatistics(now, recorder);
    EXPECT_TRUE(recorder.skips.empty());
    EXPECT_EQ(recorder.misses, (std::vector<Recorder::Miss>{{200'000, 100'000, 300'000}}));
}

// A packet that turned out damaged was never received as far as the counts go: its place is a gap
// when the output passes it, and a rebuilt copy fills it.
TEST_F(PacketRegistryTest, AForgottenPacketLeavesAGapUnlessItsCopyComes)
{
    for (std::uint64_t t : {0, 1024, 2048, 3072})
        registry->registerPacket(t, 1024, now);
    registry->forget(1024);
    registry->forget(2048);
    EXPECT_FALSE(registry->isRegistered(1024));
    registry->registerPacket(2048, 1024, now + second / 10); // rebuilt
    recorder.write = 4096;
    registry->updateStatistics(now, recorder);
    EXPECT_EQ(recorder.misses, (std::vector<Recorder::Miss>{{1024, 1024, 2048}}));
    EXPECT_EQ(registry->expectedTimestamp(), 4096u);
    EXPECT_EQ(registry->orderSize(), 0u);
}

TEST_F(PacketRegistryTest, SameEndWithOtherStartIsADoubleStream)
{
    registry->reset(1024);
    registry->registerPacket(1024, 1024, now);
    recorder.write = 2048;
    registry->updateStatistics(now, recorder);
    registry->reset(2048);
    registry->registerPacket(1536, 512, now);
    recorder.write = 4096;
    registry->updateStatistics(now, recorder);
    EXPECT_EQ(recorder.doubles, (std::vector<std::uint64_t>{2048}));
    EXPECT_TRUE(recorder.misses.empty());
    EXPECT_EQ(registry->expectedTimestamp(), 2048u);
}

TEST_F(PacketRegistryTest, StreamOrderIsWrapAwareOnlyForRecordsArrivedTogether)
{
    const PacketRegistry::Record beforeWrap{4'294'966'272, now, 4'294'967'296 % (1ull << 32)};
    const PacketRegistry::Record afterWrap{512, now + 2 * second, 1536};
    EXPECT_TRUE(PacketRegistry::laterTimestamp(afterWrap, beforeWrap));
    EXPECT_FALSE(PacketRegistry::laterTimestamp(beforeWrap, afterWrap));
    PacketRegistry::Record farApart = afterWrap;
    farApart.arrival = now + 15 * second;
    EXPECT_FALSE(PacketRegistry::laterTimestamp(farApart, beforeWrap));
    EXPECT_TRUE(PacketRegistry::laterTimestamp(beforeWrap, farApart));
}

TEST_F(PacketRegistryTest, RecordsWaitForTheWritePositionOrFifteenSeconds)
{
    registry->registerPacket(5000, 1000, now);
    recorder.write = 5000; // not passed yet
    registry->updateStatistics(now + 14 * second, recorder);
    EXPECT_EQ(registry->orderSize(), 1u);
    EXPECT_TRUE(registry->isRegistered(5000));
    EXPECT_TRUE(recorder.expired.empty());

    registry->updateStatistics(now + 15 * second, recorder);
    EXPECT_EQ(registry->orderSize(), 0u);
    EXPECT_FALSE(registry->isRegistered(5000)); // duplicate protection ends with the expiry
    EXPECT_EQ(recorder.expired, (std::vector<std::uint64_t>{5000}));
    EXPECT_EQ(recorder.misses, (std::vector<Recorder::Miss>{{5000, 0, 5000}}));
}

TEST_F(PacketRegistryTest, FullRegistryRefusesWithoutChange)
{
    for (std::uint64_t i = 0; i < PacketRegistry::capacity; ++i)
        ASSERT_TRUE(registry->registerPacket(i * 100, 100, now));
    EXPECT_FALSE(registry->registerPacket(PacketRegistry::capacity * 100, 100, now));
    EXPECT_EQ(registry->registeredSize(), PacketRegistry::capacity);
    EXPECT_EQ(registry->expirySize(), PacketRegistry::capacity);
    EXPECT_FALSE(registry->isRegistered(PacketRegistry::capacity * 100));
    EXPECT_TRUE(registry->isRegistered(4100));
}

TEST_F(PacketRegistryTest, RegisteringATimestampTwiceKeepsOneSetEntry)
{
    registry->registerPacket(700, 10, now);
    registry->registerPacket(700, 10, now + 1);
    EXPECT_EQ(registry->registeredSize(), 1u);
    EXPECT_EQ(registry->expirySize(), 2u);
    // The stale second record goes with the first expiry pass that reaches it.
    registry->updateStatistics(now + 16 * second, recorder);
    EXPECT_EQ(registry->expirySize(), 0u);
}

} // namespace
