#include "codec/DecodedAudioRing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr std::uint32_t L = DecodedAudioRing::shortSpan;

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

// One thread appends blocks in stream order across the wrap while another takes them; every
// record arrives once, in order, with the samples written before it. The writer keeps within a
// number of blocks of the reader: within the short span, and far beyond it (four seconds), where
// blocks go to the long span whenever the reader falls behind by more than the short span. Across the
// 2^32 wrap of the timestamps the span positions start again at 0, so blocks that lie apart by
// 2^32 modulo a span's length share positions there.
TEST(DecodedAudioRingThreads, ConcurrentWriterAndReaderLoseNothing)
{
    constexpr std::uint32_t blocks = 50'000;
    constexpr std::uint32_t length = 64;
    const std::uint64_t start = 4'294'000'000;
    for (const std::uint32_t lead : {1'000u, 12'000u}) {
        SCOPED_TRACE(lead);
        auto ring = std::make_unique<DecodedAudioRing>();
        std::atomic<std::uint32_t> longBlocks{0};
        std::thread writer([&] {
            std::vector<float> planes(5 * length);
            for (std::uint32_t b = 0; b < blocks;) {
                const std::uint64_t t = (start + std::uint64_t{b} * length) & 0xffff'ffffu;
                for (std::uint32_t p = 0; p < 5; ++p)
                    for (std::uint32_t i = 0; i < length; ++i)
                        planes[p * length + i]
                            = static_cast<float>(b) + 0.25f * static_cast<float>(p) + (i == length - 1 ? 0.125f : 0.0f);
                if (ring->recordCount() >= lead) {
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
            longBlocks += r.inLongSpan ? 1 : 0;
            for (std::uint32_t p = 0; p < 5; ++p) {
                ring->copyOut(p, r, sample, length);
                const float value = static_cast<float>(received) + 0.25f * static_cast<float>(p);
                samplesPresent = samplesPresent && sample[0] == value && sample[length - 1] == value + 0.125f;
            }
            expected = (expected + length) & 0xffff'ffffu;
            ++received;
        }
        writer.join();
        EXPECT_TRUE(inOrder);
        EXPECT_TRUE(samplesPresent);
        EXPECT_EQ(ring->recordCount(), 0u);
        if (lead * length < DecodedAudioRing::shortSpan / 2) {
            EXPECT_EQ(longBlocks.load(), 0u) << "a writer close to the reader stays in the short span";
        }
    }
}

// The writer places each block where nothing the reader still reads lies: a stream that jumps
// ahead of the reader by the short span's length (or any distance within the range) goes to the
// long span while the blocks before the jump wait, and comes back to the short span once the
// reader has reached it; the long span's pages are given back then.
TEST_F(Ring, BlocksFarAheadOfTheReaderGoToTheLongSpanAndBack)
{
    constexpr std::uint32_t n = 2'040;
    auto write = [&](std::uint64_t t, float value) {
        std::vector<float> planes(5 * n);
        for (std::uint32_t p = 0; p < 5; ++p)
            for (std::uint32_t i = 0; i < n; ++i)
                planes[p * n + i] = value + static_cast<float>(p) + static_cast<float>(i) / 4096.0f;
        ring->writePlanes(t, planes.data(), n, n);
        ASSERT_TRUE(ring->append(recordAt(t, n)));
    };
    auto readBack = [&](std::uint64_t t, float value, bool inLong) {
        DecodedBlockRecord r;
        ASSERT_TRUE(ring->takeEarliest(r));
        ASSERT_EQ(r.timestamp, t);
        EXPECT_EQ(r.inLongSpan, inLong) << t;
        std::vector<float> back(n);
        for (std::uint32_t p = 0; p < 5; ++p) {
            ring->copyOut(p, r, back.data(), n);
            for (std::uint32_t i = 0; i < n; ++i)
                ASSERT_EQ(back[i], value + static_cast<float>(p) + static_cast<float>(i) / 4096.0f)
                    << t << " " << p << " " << i;
        }
    };
    for (const std::uint64_t jump :
        {std::uint64_t{L}, std::uint64_t{L} - n / 2, std::uint64_t{5ull * L}, std::uint64_t{14ull * 192'000}}) {
        SCOPED_TRACE(jump);
        ring = std::make_unique<DecodedAudioRing>();
        const std::uint64_t t0 = 4'294'967'296ull - 3 * n; // across the 2^32 wrap as well
        auto at = [&](std::uint64_t k) { return (t0 + k * n) & 0xffff'ffffu; };
        write(at(0), 100.0f);
        readBack(at(0), 100.0f, false);
        // Two blocks wait for the reader, a stream position `jump` further on arrives, and the
        // blocks before the jump go on arriving.
        write(at(1), 200.0f);
        write(at(2), 300.0f);
        const std::uint64_t ahead = (at(1) + jump) & 0xffff'ffffu;
        write(ahead, 900.0f);
        EXPECT_TRUE(ring->longSpanInUse());
        write(at(3), 400.0f);
        readBack(at(1), 200.0f, false);
        readBack(at(2), 300.0f, false);
        readBack(at(3), 400.0f, false);
        readBack(ahead, 900.0f, true);
        // The reader is there now: the stream after the jump is back in the short span. The long
        // span's pages stay while the reader may still be copying its block out of them, and are
        // given back once it has taken the next one.
        write((ahead + n) & 0xffff'ffffu, 950.0f);
        EXPECT_TRUE(ring->longSpanInUse());
        readBack((ahead + n) & 0xffff'ffffu, 950.0f, false);
        write((ahead + 2 * n) & 0xffff'ffffu, 960.0f);
        EXPECT_FALSE(ring->longSpanInUse());
        readBack((ahead + 2 * n) & 0xffff'ffffu, 960.0f, false);
    }
}

// A stream that flows for several lengths of the short span with the reader following, in blocks
// that cross the span's end at ever other places, reads back exactly, all of it in the short span.
TEST_F(Ring, AFlowingStreamStaysInTheShortSpanAcrossItsEnd)
{
    constexpr std::uint32_t n = 2'040; // 384,000 is no multiple of it
    std::vector<float> planes(5 * n);
    std::vector<float> back(n);
    std::uint64_t t = 1'000'000;
    bool exact = true;
    for (std::uint32_t b = 0; b < 4 * L / n; ++b, t += n) {
        for (std::uint32_t p = 0; p < 5; ++p)
            for (std::uint32_t i = 0; i < n; ++i)
                planes[p * n + i]
                    = static_cast<float>(b) + static_cast<float>(p) / 8.0f + static_cast<float>(i) / 4096.0f;
        ring->writePlanes(t, planes.data(), n, n);
        ASSERT_TRUE(ring->append(recordAt(t, n)));
        if (b < 20)
            continue; // the reader follows 20 blocks behind
        DecodedBlockRecord r;
        ASSERT_TRUE(ring->takeEarliest(r));
        ASSERT_FALSE(r.inLongSpan);
        const std::uint32_t read = b - 20;
        for (std::uint32_t p = 0; p < 5; ++p) {
            ring->copyOut(p, r, back.data(), n);
            for (std::uint32_t i = 0; i < n; ++i)
                exact = exact
                    && back[i]
                        == static_cast<float>(read) + static_cast<float>(p) / 8.0f + static_cast<float>(i) / 4096.0f;
        }
    }
    EXPECT_TRUE(exact);
    EXPECT_FALSE(ring->longSpanInUse());
}

TEST_F(Ring, BlocksWrapAtTheRingEnd)
{
    std::vector<float> planes(5 * 8);
    for (std::uint32_t p = 0; p < 5; ++p)
        for (std::uint32_t i = 0; i < 8; ++i)
            planes[p * 8 + i] = static_cast<float>(10 * p + i + 1);
    // Index 383,999 holds the first sample only; the rest starts at index 0.
    ring->writePlanes(L - 1 + 3ull * L, planes.data(), 8, 8);
    for (std::uint32_t p = 0; p < 5; ++p) {
        EXPECT_EQ(ring->span(p, false)[L - 1], 10.0f * p + 1);
        EXPECT_EQ(ring->span(p, false)[0], 10.0f * p + 2);
        EXPECT_EQ(ring->span(p, false)[6], 10.0f * p + 8);
        EXPECT_EQ(ring->span(p, false)[7], 0.0f);
        float back[8];
        ring->copyOut(p, recordAt(L - 1 + 3ull * L), back, 8);
        for (std::uint32_t i = 0; i < 8; ++i)
            EXPECT_EQ(back[i], planes[p * 8 + i]);
    }
}

TEST_F(Ring, JoinBlendRampsTowardsTheNewBlock)
{
    const float ratio = 4.59375f;
    const float weights[4] = {0.8707483f, 0.6530612f, 0.4353741f, 0.2176871f}; // i = 4..1
    // A block starting at index 0 (three span lengths in) blends the last four samples of the span.
    for (std::uint32_t p = 0; p < 5; ++p)
        for (std::uint32_t i = 1; i <= 4; ++i)
            ring->span(p, false)[L - i] = 1.0f + static_cast<float>(i); // 5, 4, 3, 2 towards the end
    const float first[5] = {10.0f, 20.0f, 30.0f, 40.0f, 50.0f};
    ring->blendJoin(3ull * L, first, ratio);
    for (std::uint32_t i = 4; i >= 1; --i) {
        const float w = weights[4 - i];
        ASSERT_FLOAT_EQ(static_cast<float>(i) / ratio, w);
        // Sample planes ramp from the sample just before the block (value 2)...
        for (std::uint32_t p = 0; p < 3; ++p)
            EXPECT_FLOAT_EQ(ring->span(p, false)[L - i], 2.0f * w + first[p] * (1.0f - w)) << p << " " << i;
        // ...the width planes from each sample's own value.
        for (std::uint32_t p = 3; p < 5; ++p)
            EXPECT_FLOAT_EQ(ring->span(p, false)[L - i], (1.0f + i) * w + first[p] * (1.0f - w)) << p << " " << i;
    }
    EXPECT_EQ(ring->span(0, false)[L - 5], 0.0f);
    EXPECT_EQ(ring->span(0, false)[0], 0.0f);
}

// Across the 2^32 wrap of the timestamps: 2^32 is no multiple of the short span's length, so the samples
// just before timestamp 0 lie at index 311,295 and below, where the block before the wrap wrote
// them, not at the span's end. A block that crosses the wrap continues at index 0, and the next
// block's join finds its tail there.
TEST_F(Ring, TheJoinAndTheBlocksFollowTheTimestampsAcrossTheWrap)
{
    constexpr std::uint64_t wrap = std::uint64_t{1} << 32;
    constexpr std::uint32_t beforeWrapIndex = static_cast<std::uint32_t>(wrap % L); // 311,296
    ASSERT_EQ(beforeWrapIndex, 311'296u);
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
        r.copyOut(0, recordAt(c.blockBefore, 8), back, 8);
        for (std::uint32_t i = 0; i < 8; ++i)
            EXPECT_EQ(back[i], static_cast<float>(i + 1)) << c.what << " " << i;
        for (std::uint32_t i = 0; i < 8; ++i)
            EXPECT_EQ(r.span(0, false)[DecodedAudioRing::indexIn(c.blockBefore + i, false)], static_cast<float>(i + 1))
                << c.what << " " << i;

        r.blendJoin(c.joinAt, first, ratio);
        for (std::uint32_t i = 1; i <= 4; ++i) {
            const float w = static_cast<float>(i) / ratio;
            const std::uint32_t index = DecodedAudioRing::indexIn(c.joinAt + wrap - i, false);
            // Plane 0 ramps from the first block's last sample (8), plane 3 from each own value.
            EXPECT_FLOAT_EQ(r.span(0, false)[index], 8.0f * w + first[0] * (1.0f - w)) << c.what << " " << i;
            EXPECT_FLOAT_EQ(r.span(3, false)[index], static_cast<float>(9 - i) * w + first[3] * (1.0f - w))
                << c.what << " " << i;
        }
        // Nothing stale was touched: the span's end is still empty.
        for (std::uint32_t i = 1; i <= 4; ++i)
            EXPECT_EQ(r.span(0, false)[L - i], 0.0f) << c.what;
    }
}

} // namespace
