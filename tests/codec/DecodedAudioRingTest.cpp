#include "codec/DecodedAudioRing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr std::uint32_t L = DecodedAudioRing::ringLength;

DecodedBlockRecord recordAt(std::uint64_t timestamp, std::uint32_t count = 10)
{
    DecodedBlockRecord r;
    r.timestamp = timestamp;
    r.sampleCount = count;
    return r;
}

struct Ring : ::testing::Test {
    std::unique_ptr<DecodedAudioRing> ring = std::make_unique<DecodedAudioRing>();
};

TEST(DecodedAudioRingOrder, WrapAwareTimestampOrder)
{
    struct Case {
        std::uint64_t a, b;
        bool later;
    } cases[] = {
        {100, 4'294'967'196, true},
        {4'294'967'196, 100, false},
        {2'000'000, 4'292'967'296, false},
        {777, 777, false},
        {0, 4'292'087'296, true},
        {1, 1, false},
        {2'879'999, 4'294'967'295, true},
        {2'880'000, 4'294'967'295, false}, // 2,880,001 apart: plain order
        {1'000'000, 4'291'967'296, false},
        {5'000'000, 4'000'000, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DecodedAudioRing::isLater(c.a, c.b), c.later) << c.a << " after " << c.b;
}

TEST_F(Ring, TheEarliestRecordComesFirstAcrossTheWrap)
{
    ASSERT_TRUE(ring->usable());
    const std::uint64_t order[] = {4'294'960'000, 1'000, 4'294'963'840, 4'294'956'160, 4'840};
    for (std::uint64_t t : order)
        ASSERT_TRUE(ring->append(recordAt(t)));
    EXPECT_EQ(ring->recordCount(), 5u);
    const std::uint64_t expected[] = {4'294'956'160, 4'294'960'000, 4'294'963'840, 1'000, 4'840};
    DecodedBlockRecord r;
    ASSERT_TRUE(ring->earliest(r));
    EXPECT_EQ(r.timestamp, expected[0]);
    EXPECT_EQ(ring->recordCount(), 5u) << "a look does not remove";
    for (std::uint64_t t : expected) {
        ASSERT_TRUE(ring->takeEarliest(r));
        EXPECT_EQ(r.timestamp, t);
    }
    EXPECT_FALSE(ring->takeEarliest(r));
    EXPECT_EQ(ring->recordCount(), 0u);
}

TEST_F(Ring, CapacityIsCountedOnBothSides)
{
    for (std::uint32_t i = 0; i < DecodedAudioRing::recordCapacity; ++i)
        ASSERT_TRUE(ring->append(recordAt(i * 147ull))) << i;
    EXPECT_EQ(ring->recordCount(), 19'591u);
    EXPECT_FALSE(ring->append(recordAt(1)));
    DecodedBlockRecord r;
    ASSERT_TRUE(ring->takeEarliest(r));
    EXPECT_EQ(r.timestamp, 0u);
    EXPECT_EQ(ring->recordCount(), 19'590u);
    EXPECT_TRUE(ring->append(recordAt(3'000'000'000ull)));
    EXPECT_FALSE(ring->append(recordAt(3'000'000'147ull)));
}

TEST_F(Ring, ClearingDropsEveryStoredRecordAndKeepsLaterOnes)
{
    ring->append(recordAt(100));
    ring->append(recordAt(200));
    DecodedBlockRecord r;
    ASSERT_TRUE(ring->earliest(r)); // one is already in the reader's hands
    ring->append(recordAt(300));
    ring->clearRecords();
    EXPECT_EQ(ring->recordCount(), 0u);
    EXPECT_FALSE(ring->earliest(r));
    ring->append(recordAt(50));
    EXPECT_EQ(ring->recordCount(), 1u);
    ASSERT_TRUE(ring->takeEarliest(r));
    EXPECT_EQ(r.timestamp, 50u);
    // A full store is empty again for the writer at once, before the reader has looked.
    for (std::uint32_t i = 0; i < DecodedAudioRing::recordCapacity; ++i)
        ASSERT_TRUE(ring->append(recordAt(i)));
    ring->clearRecords();
    EXPECT_TRUE(ring->append(recordAt(7)));
    ASSERT_TRUE(ring->takeEarliest(r));
    EXPECT_EQ(r.timestamp, 7u);
    EXPECT_FALSE(ring->takeEarliest(r));
}

TEST_F(Ring, ConcurrentWriterAndReaderLoseNothing)
{
    // One thread appends blocks in stream order across the wrap while another takes them; every
    // record arrives once, in order, with the samples written before it. The writer keeps within
    // 1,000 blocks (64,000 samples) of the reader, as a receiver does within its delay: across the
    // 2^32 wrap of the timestamps the ring position starts again at 0, so blocks 887,296 samples
    // apart there share ring positions.
    constexpr std::uint32_t blocks = 50'000;
    constexpr std::uint32_t length = 64;
    const std::uint64_t start = 4'294'000'000;
    std::thread writer([&] {
        std::vector<float> planes(5 * length);
        for (std::uint32_t b = 0; b < blocks;) {
            const std::uint64_t t = (start + std::uint64_t{b} * length) & 0xffff'ffffu;
            for (std::uint32_t p = 0; p < 5; ++p)
                for (std::uint32_t i = 0; i < length; ++i)
                    planes[p * length + i] = static_cast<float>(b % 1000) + p;
            if (ring->recordCount() >= 1000) {
                std::this_thread::yield();
                continue;
            }
            ring->writePlanes(t, planes.data(), length, length);
            if (ring->append(recordAt(t, length)))
                ++b;
        }
    });
    std::uint32_t received = 0;
    std::uint64_t expected = start;
    bool inOrder = true;
    bool samplesPresent = true;
    float sample[length];
    while (received < blocks) {
        DecodedBlockRecord r;
        if (!ring->takeEarliest(r)) {
            std::this_thread::yield();
            continue;
        }
        inOrder = inOrder && r.timestamp == expected;
        ring->copyOut(2, r.timestamp, sample, length);
        samplesPresent = samplesPresent && sample[0] == static_cast<float>(received % 1000) + 2;
        expected = (expected + length) & 0xffff'ffffu;
        ++received;
    }
    writer.join();
    EXPECT_TRUE(inOrder);
    EXPECT_TRUE(samplesPresent);
    EXPECT_EQ(ring->recordCount(), 0u);
}

TEST_F(Ring, BlocksWrapAtTheRingEnd)
{
    std::vector<float> planes(5 * 8);
    for (std::uint32_t p = 0; p < 5; ++p)
        for (std::uint32_t i = 0; i < 8; ++i)
            planes[p * 8 + i] = static_cast<float>(10 * p + i + 1);
    // Index 2,879,999 holds the first sample only; the rest starts at index 0.
    ring->writePlanes(L - 1 + 3ull * L, planes.data(), 8, 8);
    for (std::uint32_t p = 0; p < 5; ++p) {
        EXPECT_EQ(ring->plane(p)[L - 1], 10.0f * p + 1);
        EXPECT_EQ(ring->plane(p)[0], 10.0f * p + 2);
        EXPECT_EQ(ring->plane(p)[6], 10.0f * p + 8);
        EXPECT_EQ(ring->plane(p)[7], 0.0f);
        float back[8];
        ring->copyOut(p, L - 1, back, 8);
        for (std::uint32_t i = 0; i < 8; ++i)
            EXPECT_EQ(back[i], planes[p * 8 + i]);
    }
}

TEST_F(Ring, JoinBlendRampsTowardsTheNewBlock)
{
    const float ratio = 4.59375f;
    const float weights[4] = {0.8707483f, 0.6530612f, 0.4353741f, 0.2176871f}; // i = 4..1
    // A block starting at index 0 (three ring lengths in) blends the last four samples of the ring.
    for (std::uint32_t p = 0; p < 5; ++p)
        for (std::uint32_t i = 1; i <= 4; ++i)
            ring->plane(p)[L - i] = 1.0f + static_cast<float>(i); // 5, 4, 3, 2 towards the end
    const float first[5] = {10.0f, 20.0f, 30.0f, 40.0f, 50.0f};
    ring->blendJoin(3ull * L, first, ratio);
    for (std::uint32_t i = 4; i >= 1; --i) {
        const float w = weights[4 - i];
        ASSERT_FLOAT_EQ(static_cast<float>(i) / ratio, w);
        // Sample planes ramp from the sample just before the block (value 2)...
        for (std::uint32_t p = 0; p < 3; ++p)
            EXPECT_FLOAT_EQ(ring->plane(p)[L - i], 2.0f * w + first[p] * (1.0f - w)) << p << " " << i;
        // ...the width planes from each sample's own value.
        for (std::uint32_t p = 3; p < 5; ++p)
            EXPECT_FLOAT_EQ(ring->plane(p)[L - i], (1.0f + i) * w + first[p] * (1.0f - w)) << p << " " << i;
    }
    EXPECT_EQ(ring->plane(0)[L - 5], 0.0f);
    EXPECT_EQ(ring->plane(0)[0], 0.0f);
}

// Across the 2^32 wrap of the timestamps: 2^32 is no multiple of the ring's length, so the samples
// just before timestamp 0 lie at index 887,295 and below, where the block before the wrap wrote
// them, not at the ring's end. A block that crosses the wrap continues at index 0, and the next
// block's join finds its tail there.
TEST_F(Ring, TheJoinAndTheBlocksFollowTheTimestampsAcrossTheWrap)
{
    constexpr std::uint64_t wrap = std::uint64_t{1} << 32;
    constexpr std::uint32_t beforeWrapIndex = static_cast<std::uint32_t>(wrap % L); // 887,296
    ASSERT_EQ(beforeWrapIndex, 887'296u);
    const float ratio = 4.59375f;
    const float first[5] = {10.0f, 20.0f, 30.0f, 40.0f, 50.0f};
    struct Case {
        const char* what;
        std::uint64_t blockBefore; // 8 samples, values 1..8
        std::uint64_t joinAt; // the next block's start: right after the first block
    };
    for (const Case& c :
        {Case{"block ending at the wrap", wrap - 8, 0}, Case{"block crossing the wrap", wrap - 3, 5}}) {
        const auto owned = std::make_unique<DecodedAudioRing>();
        DecodedAudioRing& r = *owned;
        std::vector<float> planes(5 * 8);
        for (std::uint32_t p = 0; p < 5; ++p)
            for (std::uint32_t i = 0; i < 8; ++i)
                planes[p * 8 + i] = static_cast<float>(i + 1);
        r.writePlanes(c.blockBefore, planes.data(), 8, 8);
        float back[8];
        r.copyOut(0, c.blockBefore, back, 8);
        for (std::uint32_t i = 0; i < 8; ++i)
            EXPECT_EQ(back[i], static_cast<float>(i + 1)) << c.what << " " << i;
        for (std::uint32_t i = 0; i < 8; ++i)
            EXPECT_EQ(r.plane(0)[DecodedAudioRing::indexOf(c.blockBefore + i)], static_cast<float>(i + 1))
                << c.what << " " << i;

        r.blendJoin(c.joinAt, first, ratio);
        for (std::uint32_t i = 1; i <= 4; ++i) {
            const float w = static_cast<float>(i) / ratio;
            const std::uint32_t index = DecodedAudioRing::indexOf(c.joinAt + wrap - i);
            // Plane 0 ramps from the first block's last sample (8), plane 3 from each own value.
            EXPECT_FLOAT_EQ(r.plane(0)[index], 8.0f * w + first[0] * (1.0f - w)) << c.what << " " << i;
            EXPECT_FLOAT_EQ(r.plane(3)[index], static_cast<float>(9 - i) * w + first[3] * (1.0f - w))
                << c.what << " " << i;
        }
        // Nothing stale was touched: the ring's end is still empty.
        for (std::uint32_t i = 1; i <= 4; ++i)
            EXPECT_EQ(r.plane(0)[L - i], 0.0f) << c.what;
    }
}

} // namespace
