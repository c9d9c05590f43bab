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
    void doubleStream(std::uint64_t expected) noexcept override { doubles.push_back(expected); }

    struct Miss {
        std::uint64_t missed, expected, received;
        bool operator==(const Miss&) const = default;
    };
    std::uint64_t write = 0;
    std::vector<std::uint64_t> expired;
    std::vector<Miss> misses;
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
