#include "foundation/PacketTimingHistory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace {

constexpr std::int32_t width = 2040;
constexpr std::int32_t window = 5'760'000; // 30 s at 192 kHz
constexpr std::uint64_t wrap = 1ull << 32;

std::int32_t back(std::int32_t index, std::int32_t buckets)
{
    return ((index - buckets) % 1024 + 1024) % 1024;
}

class PacketTimingHistoryTest : public ::testing::Test {
protected:
    PacketTimingHistory history{window, width};

    // Records one packet in each of the 1,024 periods after `from`, so that every bucket holds
    // something that emptying would clear.
    void fillOneLap(std::uint64_t from)
    {
        for (std::uint64_t i = 1; i <= 1024; ++i)
            history.recordPacket(from + i * width, false, false);
    }
};

TEST_F(PacketTimingHistoryTest, StartsEmpty)
{
    EXPECT_EQ(history.base(), 0u);
    EXPECT_EQ(history.current(), 0);
    EXPECT_FALSE(history.changed);
    EXPECT_EQ(history.streamState, 0);
    EXPECT_EQ(history.outputState, 0);
    for (std::int32_t i = 0; i < PacketTimingHistory::bucketCount; ++i) {
        const TimingBucket::Value b = history.bucket(i).load();
        EXPECT_FALSE(b.keyframe || b.received || b.recovered || b.playedSilence);
        EXPECT_EQ(b.recoveryPackets, 0);
    }
}

// One bucket width ahead moves the ring by one; one sample more needs a second bucket, and every
// bucket passed is emptied while the others keep what they had.
TEST_F(PacketTimingHistoryTest, MovesByWholeBucketWidthsAndEmptiesThoseItPasses)
{
    fillOneLap(0);
    const std::uint64_t base = history.base();
    ASSERT_EQ(base, 1024u * width);
    const std::int32_t c = history.current();
    history.countRecoveryPacket(base); // the newest bucket: not passed by what follows

    history.changed = false;
    EXPECT_EQ(history.bucketFor(base), c) << "at base: the newest bucket, nothing moves";
    EXPECT_TRUE(history.changed);
    EXPECT_EQ(history.base(), base);

    EXPECT_EQ(history.bucketFor(base + width), (c + 1) % 1024);
    EXPECT_EQ(history.base(), base + width);
    EXPECT_FALSE(history.bucket((c + 1) % 1024).load().received) << "passed: emptied";
    EXPECT_TRUE(history.bucket((c + 2) % 1024).load().received) << "not passed yet";
    EXPECT_EQ(history.bucket(c).load().recoveryPackets, 1);

    EXPECT_EQ(history.bucketFor(base + width + width + 1), (c + 3) % 1024);
    EXPECT_EQ(history.base(), base + 3u * width);
    EXPECT_FALSE(history.bucket((c + 2) % 1024).load().received);
    EXPECT_FALSE(history.bucket((c + 3) % 1024).load().received);
    EXPECT_TRUE(history.bucket((c + 4) % 1024).load().received);
}

// Positions behind base: older buckets down to 1,023 periods back; nothing moves.
TEST_F(PacketTimingHistoryTest, PositionsBehindBaseFallIntoOlderBucketsOrNone)
{
    history.bucketFor(10'000u * width);
    const std::uint64_t base = history.base();
    const std::int32_t c = history.current();
    struct Case {
        std::uint64_t behind; // samples
        std::int32_t expected;
    };
    for (const Case k : {Case{1, c}, Case{width - 1, c}, Case{width, back(c, 1)}, Case{1023u * width, back(c, 1023)},
             Case{1023u * width + width - 1, back(c, 1023)}, Case{1024u * width, -1},
             Case{static_cast<std::uint64_t>(window), -1}}) {
        SCOPED_TRACE(k.behind);
        history.changed = false;
        EXPECT_EQ(history.bucketFor(base - k.behind), k.expected);
        EXPECT_EQ(history.base(), base);
        EXPECT_EQ(history.current(), c);
        EXPECT_FALSE(history.changed);
    }
}

// A position more than the window behind is taken as far ahead: the whole ring is emptied.
TEST_F(PacketTimingHistoryTest, JumpBackBeyondTheWindowEmptiesTheWholeRing)
{
    history.bucketFor(10'000u * width);
    fillOneLap(history.base());
    const std::uint64_t target = history.base() - window - 1;
    history.recordPacket(target, true, false);

    const std::uint64_t ahead = (history.base() - target) & (wrap - 1);
    EXPECT_LT(ahead, static_cast<std::uint64_t>(width))
        << "base moved forward through the wrap to the first bucket end at or past the position";
    std::int32_t used = 0;
    for (std::int32_t i = 0; i < PacketTimingHistory::bucketCount; ++i) {
        const TimingBucket::Value b = history.bucket(i).load();
        used += b.received ? 1 : 0;
        used += b.recovered ? 1 : 0;
    }
    EXPECT_EQ(used, 1) << "only the packet just recorded";
    EXPECT_TRUE(history.bucket(history.current()).load().recovered);
}

// A restart behind base (a stream that starts anew behind what played): the newest bucket takes
// the position and the ring moves on from there, the marks of the periods before staying, where
// otherwise the new positions would fall into old buckets or none until they passed base.
TEST_F(PacketTimingHistoryTest, ARestartBehindBaseMovesOnFromThereKeepingTheMarks)
{
    history.bucketFor(10'000u * width);
    fillOneLap(history.base());
    const std::int32_t c = history.current();
    const std::uint64_t restart = history.base() - 2'000u * width; // beyond the ring, within the window
    ASSERT_EQ(history.bucketFor(restart), -1);

    history.changed = false;
    history.restartAt(restart);
    EXPECT_TRUE(history.changed);
    EXPECT_EQ(history.current(), c);
    EXPECT_EQ(history.base(), restart);
    EXPECT_EQ(history.bucketFor(restart), c);
    for (std::int32_t i = 0; i < PacketTimingHistory::bucketCount; ++i)
        ASSERT_TRUE(history.bucket(i).load().received) << i;

    // The periods after it: each the next bucket, emptied first.
    history.markSilence(restart + 1);
    EXPECT_EQ(history.current(), (c + 1) % 1024);
    EXPECT_FALSE(history.bucket((c + 1) % 1024).load().received);
    EXPECT_TRUE(history.bucket((c + 1) % 1024).load().playedSilence);
    history.recordPacket(restart + 2 * width, false, false);
    EXPECT_EQ(history.current(), (c + 2) % 1024);
    EXPECT_TRUE(history.bucket((c + 2) % 1024).load().received);
    EXPECT_TRUE(history.bucket((c + 3) % 1024).load().received) << "not passed yet";
}

TEST_F(PacketTimingHistoryTest, BucketArithmeticAcrossThe32BitWrap)
{
    const std::uint64_t nearTop = 2'105'376ull * width; // 2^32 - 256, a whole number of widths
    ASSERT_EQ(nearTop, wrap - 256);
    history.bucketFor(4'000'000'000ull); // within reach of nearTop
    history.bucketFor(nearTop);
    ASSERT_EQ(history.base(), nearTop);
    const std::int32_t c = history.current();

    // One width later lies past zero: low 32 bits only, whatever the high bits hold.
    const std::uint64_t past = (nearTop + width) - wrap; // 1,784
    EXPECT_EQ(history.bucketFor(wrap + past), (c + 1) % 1024);
    EXPECT_EQ(history.base(), past);
    EXPECT_EQ(history.bucketFor((7ull << 32) + past), (c + 1) % 1024);
    EXPECT_EQ(history.bucketFor(past + width + 1), (c + 3) % 1024);
    const std::uint64_t base = history.base();
    EXPECT_EQ(base, past + 2u * width);

    // And back across it: positions before zero, whole widths behind the new base.
    const auto behind = [&](std::uint64_t widths) { return base + wrap - widths * width; };
    EXPECT_EQ(history.bucketFor(behind(6)), back(c + 3, 6));
    EXPECT_EQ(history.bucketFor(behind(1023)), back(c + 3, 1023));
    EXPECT_EQ(history.bucketFor(behind(1024)), -1);
    EXPECT_EQ(history.base(), base);
}

TEST_F(PacketTimingHistoryTest, KeepsTheSmallestMarginPerKindOfPacket)
{
    history.bucketFor(100u * width);
    const std::uint64_t base = history.base();
    const std::int32_t c = history.current();
    history.reference = base + 500; // play-out is ahead of these packets: negative margins

    history.recordPacket(base, false, false);
    history.recordPacket(base - 100, false, false);
    history.recordPacket(base - 50, false, false);
    history.recordPacket(base - 10, true, true); // recovered reset packet
    history.recordPacket(base - 5, true, false);

    const TimingBucket::Value b = history.bucket(c).load();
    EXPECT_TRUE(b.received);
    EXPECT_EQ(b.receivedMargin, -600);
    EXPECT_TRUE(b.recovered);
    EXPECT_EQ(b.recoveredMargin, -510);
    EXPECT_TRUE(b.keyframe);
    EXPECT_EQ(b.keyframeMargin, -510);

    // The margin is the signed 32-bit distance, also across the wrap.
    history.reference = wrap - 1000;
    history.recordPacket(base + width, false, true);
    const TimingBucket::Value next = history.bucket((c + 1) % 1024).load();
    EXPECT_EQ(next.receivedMargin, static_cast<std::int32_t>(base + width + 1000));
    EXPECT_EQ(next.keyframeMargin, next.receivedMargin);
    EXPECT_FALSE(next.recovered);
}

TEST_F(PacketTimingHistoryTest, StatesFollowPacketsAndSilence)
{
    history.bucketFor(5000u * width);
    const std::uint64_t base = history.base();

    history.recordPacket(base - 2000u * width, false, false); // too old for any bucket
    EXPECT_EQ(history.streamState, 1);
    EXPECT_EQ(history.outputState, 1);

    history.changed = false;
    history.markSilence(base + 10);
    EXPECT_EQ(history.outputState, 2);
    EXPECT_TRUE(history.bucket(history.current()).load().playedSilence);
    EXPECT_TRUE(history.changed);
    history.changed = false;
    history.markSilence(base + 11); // already marked: nothing new in the bucket
    EXPECT_FALSE(history.changed);

    const std::uint64_t newest = history.base();
    history.countRecoveryPacket(newest);
    history.countRecoveryPacket(newest - 1);
    EXPECT_EQ(history.bucket(history.current()).load().recoveryPackets, 2);
    history.countRecoveryPacket(newest - 2000u * width); // too old: counted nowhere
    std::int32_t total = 0;
    for (std::int32_t i = 0; i < PacketTimingHistory::bucketCount; ++i)
        total += history.bucket(i).load().recoveryPackets;
    EXPECT_EQ(total, 2);

    history.recordPacket(newest + 1, false, false);
    EXPECT_EQ(history.outputState, 1);
}

// The processing thread records packets while the sound-card callback marks silence and a web
// worker reads: nobody waits (a writer that finds the ring moving skips its mark) and the ring
// ends where the newest position puts it.
TEST_F(PacketTimingHistoryTest, ConcurrentWritersAndReaderNeverWaitAndAgreeAtTheEnd)
{
    constexpr std::uint64_t packets = 20'000;
    std::atomic<bool> done{false};
    // Play-out follows reception half a packet behind; reception never runs more than 1,000
    // packets ahead of it, far less than the window (positions further behind count as ahead).
    std::atomic<std::uint64_t> latest{0};
    std::atomic<std::uint64_t> played{0};
    std::thread processing([&] {
        for (std::uint64_t i = 1; i <= packets; ++i) {
            while (i > played.load() / width + 1000)
                std::this_thread::yield();
            history.recordPacket(i * width, i % 3 == 0, i % 50 == 0);
            history.countRecoveryPacket(i * width - 1);
            latest = i * width;
        }
    });
    std::thread callback([&] {
        while (latest < packets * width) {
            const std::uint64_t playOut = latest.load() + width / 2;
            history.reference.store(playOut);
            history.markSilence(playOut - width);
            played = playOut;
        }
    });
    std::thread reader([&] {
        std::int64_t seen = 0;
        while (!done) {
            const std::int32_t c = history.current();
            ASSERT_GE(c, 0);
            ASSERT_LT(c, PacketTimingHistory::bucketCount);
            seen += history.bucket(c).load().recoveryPackets;
            history.changed = false;
        }
        EXPECT_GE(seen, 0);
    });
    processing.join();
    callback.join();
    done = true;
    reader.join();

    history.recordPacket(packets * width, false, false);
    EXPECT_EQ(history.base(), packets * width);
    EXPECT_EQ(history.current(), static_cast<std::int32_t>(packets % 1024));
    EXPECT_TRUE(history.bucket(history.current()).load().received);
}

} // namespace
