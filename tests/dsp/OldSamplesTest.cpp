/*
 * Exercises a ring of past samples that one writer fills while up to 31 viewers read it. write()
 * scales a block into the ring at writePos, publishes readPos and wakes the viewers; markViewer()
 * records the position for a viewer, and a Reader holds the storage while samples are fetched.
 * Growth takes three steps in order: request() prepares larger storage, the next write() swaps it
 * in but keeps wrapping at the old length, and a later markViewer() commits the new length once no
 * viewer is in the way. Several tests set the shared atomics by hand to stage states that would
 * otherwise depend on thread timing.
 */
#include "dsp/OldSamples.h"

#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The nominal value determines the ring length; without events, waitForViewer() reports no
// wake-up.
std::unique_ptr<OldSamples> history(std::int32_t nominal = 192000, bool events = false)
{
    return std::unique_ptr<OldSamples>(new OldSamples(nominal, events));
}

// Writes count samples 1, 2, 3, ... (times scale 1) as one block starting at `first`.
void writeRamp(OldSamples& h, std::int32_t count, float first = 1.0F)
{
    std::vector<float> block(static_cast<std::size_t>(count));
    for (std::int32_t i = 0; i < count; ++i) {
        block[static_cast<std::size_t>(i)] = first + static_cast<float>(i);
    }
    h.write(block.data(), count, 1.0F);
}

// The Reader lives only for this call. One kept longer would hold its storage and could block a
// pending growth from being committed.
float sampleAt(OldSamples& h, std::int32_t position)
{
    OldSamples::Reader read(h, 0);
    return read.at(position);
}

// Writes until writePos reaches `position` (block by block, values 0).
void advanceTo(OldSamples& h, std::int32_t position)
{
    std::vector<float> zeros(4096, 0.0F);
    // The position must lie in 0 to L - 1. writePos wraps to 0 at L, so a target of L would never
    // be reached and the loop would not end.
    while (h.writePos.load() != position) {
        const std::int32_t L = h.historyLength.load();
        // Adding L keeps the forward distance non-negative when the target lies behind: from 9 to
        // 5 in a ring of 52,672 it is 52,668. Capping each block at this distance makes the last
        // one land exactly on the target.
        const std::int32_t left = (position - h.writePos.load() + L) % L;
        h.write(zeros.data(), std::min<std::int32_t>(left, 4096), 1.0F);
    }
}

} // namespace

TEST(OldSamplesTest, RingLengthFollowsTheNominalLengthAndStartsNearZero)
{
    for (const auto& [nominal, length] : {std::pair{192000, 52672}, std::pair{176400, 50722}}) {
        auto h = history(nominal);
        EXPECT_EQ(h->historyLength.load(), length);
        OldSamples::Reader read(*h, 0);
        ASSERT_EQ(read.length(), length);
        for (std::int32_t p = 0; p < length; ++p) {
            ASSERT_EQ(read.at(p), OldSamples::emptySample) << p;
        }
        EXPECT_EQ(h->advance[3], -1);
        EXPECT_EQ(h->lastOffset[30], -1);
        EXPECT_EQ(h->factor, 1);
    }
}

TEST(OldSamplesTest, TheTapStoresScaledSamplesInRunsAcrossTheRingEnd)
{
    auto h = history();
    const std::int32_t L = h->historyLength.load();
    const float input[] = {1.0F, -0.5F, 2.0F};
    h->write(input, 3, 32768.0F);
    EXPECT_EQ(sampleAt(*h, 0), 32768.0F);
    EXPECT_EQ(sampleAt(*h, 1), -16384.0F);
    EXPECT_EQ(sampleAt(*h, 2), 65536.0F) << "no clipping";

    // 3,000 samples from L - 1,000: a run of 1,000 to the end, then 2,000 from position 0.
    advanceTo(*h, L - 1000);
    const std::int32_t wraps = h->wrapCount.load();
    writeRamp(*h, 3000);
    EXPECT_EQ(sampleAt(*h, L - 1000), 1.0F);
    EXPECT_EQ(sampleAt(*h, L - 1), 1000.0F);
    EXPECT_EQ(sampleAt(*h, 0), 1001.0F);
    EXPECT_EQ(sampleAt(*h, 1999), 3000.0F);
    EXPECT_EQ(h->writePos.load(), 2000);
    EXPECT_EQ(h->wrapCount.load(), wraps + 1);
    EXPECT_EQ(h->readPos.load(), 2000);

    // A block ending exactly at the ring's end leaves writePos at 0.
    advanceTo(*h, L - 10);
    writeRamp(*h, 10);
    EXPECT_EQ(h->writePos.load(), 0);
    EXPECT_EQ(h->wrapCount.load(), wraps + 2);

    // A block longer than the ring leaves its last L samples.
    std::vector<float> longBlock(static_cast<std::size_t>(L) + 500);
    // Writing starts at position 0, so value i belongs at i mod L. The first 500 values are
    // overwritten: position 499 ends up with L + 499, while position 500 keeps 500, now the oldest
    // sample.
    for (std::size_t i = 0; i < longBlock.size(); ++i) {
        longBlock[i] = static_cast<float>(i);
    }
    h->write(longBlock.data(), static_cast<std::int32_t>(longBlock.size()), 1.0F);
    EXPECT_EQ(h->writePos.load(), 500);
    EXPECT_EQ(sampleAt(*h, 499), static_cast<float>(longBlock.size() - 1));
    EXPECT_EQ(sampleAt(*h, 500), 500.0F);
}

TEST(OldSamplesTest, AnEmptyBlockStoresNothingButStillWakesAndPublishes)
{
    auto h = history(192000, true);
    writeRamp(*h, 100);
    h->readPos.store(7); // shows that readPos is published again
    h->write(nullptr, 0, 1.0F);
    EXPECT_EQ(h->writePos.load(), 100);
    EXPECT_EQ(h->readPos.load(), 100);
    EXPECT_TRUE(h->waitForViewer(12, 0ms));
}

TEST(OldSamplesTest, ReadsWrapNegativeAndLargePositionsIntoTheRing)
{
    auto h = history();
    const std::int32_t L = h->historyLength.load();
    advanceTo(*h, L - 3);
    writeRamp(*h, 6); // L-3..L-1 hold 1..3, 0..2 hold 4..6
    OldSamples::Reader read(*h, 4);
    EXPECT_EQ(read.at(-1), 3.0F);
    EXPECT_EQ(read.at(-3), 1.0F);
    // -5L + 2 wraps to position 2, which holds 6, and 3L + 1 below wraps to position 1, which
    // holds 5.
    EXPECT_EQ(read.at(-static_cast<std::int64_t>(L) * 5 + 2), 6.0F);
    EXPECT_EQ(read.at(static_cast<std::int64_t>(L) * 3 + 1), 5.0F);
    std::vector<float> copied(6);
    ASSERT_TRUE(read.copy(-3, 1, 6, 2.0F, copied.data()));
    EXPECT_EQ(copied, (std::vector<float>{2, 4, 6, 8, 10, 12}));
    // Out-of-range viewers read nothing.
    OldSamples::Reader outside(*h, 31);
    EXPECT_FALSE(outside.valid());
    EXPECT_FALSE(outside.copy(0, 1, 6, 1.0F, copied.data()));
}

TEST(OldSamplesTest, GrowthIsSizedFromTheRequestAndCommittedAtAViewerRefresh)
{
    struct Case {
        std::int32_t requested;
        std::int32_t grown;
    };
    // The grown length follows the request in steps of 16 here: 100,001 gets the same 128,688 as
    // 100,000, and 100,016 gets 16 more.
    for (const Case c : {Case{100000, 128688}, Case{100001, 128688}, Case{100016, 128704}}) {
        auto h = history();
        EXPECT_FALSE(h->request(c.requested));
        // The block is needed because the prepared storage is swapped in by the writer; request()
        // alone leaves nothing pending.
        writeRamp(*h, 10);
        EXPECT_TRUE(h->growthPending.load());
        EXPECT_EQ(h->pendingLength.load(), c.grown);
        EXPECT_EQ(h->historyLength.load(), 52672) << "the length waits for the commit";
        h->markViewer(3);
        EXPECT_FALSE(h->growthPending.load());
        EXPECT_EQ(h->historyLength.load(), c.grown) << c.requested;
        EXPECT_TRUE(h->request(c.requested));
    }
    // A request the ring already holds starts no growth.
    auto h = history();
    EXPECT_TRUE(h->request(52672));
    writeRamp(*h, 10);
    EXPECT_FALSE(h->growthPending.load());
    // A huge request is cut, so the growth size cannot overflow.
    h->request(0x7fffffff);
    EXPECT_EQ(h->requestedLength.load(), OldSamples::maxRequestedLength);
}

TEST(OldSamplesTest, APendingGrowthWrapsAtTheOldLengthAndKeepsTheHistory)
{
    auto h = history();
    const std::int32_t oldLength = h->historyLength.load();
    advanceTo(*h, oldLength - 5);
    h->request(100000);
    writeRamp(*h, 10, 100.0F); // 100..104 at the end, 105..109 from 0; growth swapped in after it
    ASSERT_TRUE(h->growthPending.load());
    writeRamp(*h, 4, 200.0F); // still wraps at the old length: positions 5..8
    EXPECT_EQ(h->writePos.load(), 9);
    EXPECT_EQ(sampleAt(*h, oldLength - 5), 100.0F) << "copied into the grown storage";
    EXPECT_EQ(sampleAt(*h, 5), 200.0F);

    h->markViewer(0);
    ASSERT_EQ(h->historyLength.load(), 128688);
    EXPECT_EQ(sampleAt(*h, oldLength + 10), OldSamples::emptySample) << "new positions hold the empty value";
    advanceTo(*h, oldLength - 1);
    // The values 7, 8 and 9 go to oldLength - 1, oldLength and oldLength + 1. At the old length
    // the 8 would have wrapped to position 0.
    writeRamp(*h, 3, 7.0F);
    EXPECT_EQ(h->writePos.load(), oldLength + 2) << "after the commit blocks wrap at the new length";
    EXPECT_EQ(sampleAt(*h, oldLength), 8.0F);
}

TEST(OldSamplesTest, NoCommitWhileAViewerIsBusyOrHoldsTheOldStorage)
{
    auto h = history();
    // Held through a pointer so that the test can release the storage partway through, which is
    // what lets the commit proceed later.
    auto read = std::make_unique<OldSamples::Reader>(*h, 7); // holds the storage about to be replaced
    h->request(100000);
    writeRamp(*h, 10);
    ASSERT_TRUE(h->growthPending.load());
    h->markViewer(0);
    EXPECT_TRUE(h->growthPending.load());
    EXPECT_EQ(h->historyLength.load(), 52672);
    EXPECT_EQ(read->length(), 52672);
    // Position 3 holds the fourth ramp value although this Reader predates the block, so the
    // writer filled the old storage before swapping in the new one.
    EXPECT_EQ(read->at(3), 4.0F) << "the old storage stays readable while held";

    read.reset();
    // Raised by hand to imitate a viewer that is just taking storage. The Reader is already gone,
    // so this flag is the only thing left to postpone the commit.
    h->viewerBusy[20].store(true);
    h->markViewer(0);
    EXPECT_TRUE(h->growthPending.load()) << "a viewer taking storage right now postpones the commit";
    h->viewerBusy[20].store(false);
    h->markViewer(0);
    EXPECT_FALSE(h->growthPending.load());
    EXPECT_EQ(h->historyLength.load(), 128688);
}

TEST(OldSamplesTest, ABlockArrivingDuringACommitIsDropped)
{
    auto h = history(192000, true);
    writeRamp(*h, 10);
    h->swapping.store(true);
    h->readPos.store(0);
    writeRamp(*h, 10, 50.0F);
    EXPECT_EQ(h->writePos.load(), 10);
    EXPECT_EQ(h->readPos.load(), 10) << "readPos is still published";
    EXPECT_EQ(sampleAt(*h, 10), OldSamples::emptySample);
    EXPECT_TRUE(h->waitForViewer(0, 0ms)) << "viewers are still woken";
    h->swapping.store(false);
    // A reader's copy during a commit copies nothing either.
    h->swapping.store(true);
    OldSamples::Reader read(*h, 1);
    // Prefilled with a marker value, so that a refused copy can be seen to leave the output
    // untouched.
    float out[2] = {-1.0F, -1.0F};
    EXPECT_FALSE(read.copy(0, 1, 2, 1.0F, out));
    EXPECT_EQ(out[0], -1.0F);
    h->swapping.store(false);
}

TEST(OldSamplesTest, MarkingAViewerSetsItsMarkerAndTheNextUpToThirty)
{
    auto h = history();
    writeRamp(*h, 123);
    h->markViewer(29);
    for (int g = 0; g < OldSamples::viewerCount; ++g) {
        EXPECT_EQ(h->markers[static_cast<std::size_t>(g)].load(), g >= 29 ? 123 : 0) << g;
    }
    writeRamp(*h, 7);
    h->markViewer(30);
    EXPECT_EQ(h->markers[29].load(), 123);
    EXPECT_EQ(h->markers[30].load(), 130);
    h->markViewer(31); // nothing to mark, nothing written out of bounds
    h->markViewer(-1);
    // Marker 0 was still 0 after the calls for 29 and 30, so its 130 comes from markViewer(-1),
    // which marks from the first valid index onwards.
    EXPECT_EQ(h->markers[0].load(), 130);
}

TEST(OldSamplesTest, EachViewerFindsOneWakeUpPerWaitWhateverTheOthersDo)
{
    auto h = history(192000, true);
    // Viewer 3 waits after every block, viewer 7 now and then, viewer 30 never until the end.
    for (int round = 0; round < 4; ++round) {
        writeRamp(*h, 16);
        EXPECT_TRUE(h->waitForViewer(3, 0ms)) << round;
        EXPECT_FALSE(h->waitForViewer(3, 0ms)) << round;
        // Viewer 7 waits only in rounds 1 and 3, so two blocks have arrived by then, yet they must
        // leave a single wake-up.
        if (round % 2 == 1) {
            EXPECT_TRUE(h->waitForViewer(7, 0ms)) << round;
            EXPECT_FALSE(h->waitForViewer(7, 0ms)) << round;
        }
    }
    EXPECT_TRUE(h->waitForViewer(30, 0ms)) << "the blocks before a first wait leave one wake-up";
    EXPECT_FALSE(h->waitForViewer(30, 0ms));
    writeRamp(*h, 16);
    for (const int viewer : {3, 7, 30})
        EXPECT_TRUE(h->waitForViewer(viewer, 0ms)) << viewer;
}

TEST(OldSamplesTest, ViewerEventsResetAutomatically)
{
    auto h = history(192000, true);
    for (int i = 0; i < 3; ++i) {
        writeRamp(*h, 16);
    }
    EXPECT_TRUE(h->waitForViewer(5, 1000ms)) << "several blocks leave one wake-up";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(h->waitForViewer(5, 30ms));
    // The bound is below the 30 ms asked for, which leaves room for timer granularity.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 25ms);

    // The delay makes it likely that the main thread is already waiting. If it is not, the wake-up
    // stays stored and the wait still succeeds, so the result does not depend on the timing.
    std::thread writer([&] {
        std::this_thread::sleep_for(20ms);
        writeRamp(*h, 16);
    });
    EXPECT_TRUE(h->waitForViewer(5, 5000ms)) << "the next block wakes a waiting viewer";
    writer.join();

    auto silent = history(192000, false);
    writeRamp(*silent, 16);
    EXPECT_FALSE(silent->waitForViewer(5, 1000ms)) << "a history without events never waits";
}

TEST(OldSamplesTest, TheWriterNeverAllocatesEvenWhenItSwapsInGrownStorage)
{
    auto h = history();
    std::vector<float> block(2048, 0.25F);
    h->request(200000); // prepared here, on the reader's side
    zoztest::AllocationScope scope;
    // 200 blocks of 2,048 are 409,600 samples, more than seven laps of the 52,672 ring, so the
    // count covers wrapping as well as the swap. With no markViewer() call the growth stays
    // pending.
    for (int i = 0; i < 200; ++i) {
        h->write(block.data(), 2048, 32768.0F);
    }
    EXPECT_EQ(scope.count(), 0U);
    EXPECT_TRUE(h->growthPending.load());
}

TEST(OldSamplesTest, OneWriterAndSeveralReadersRunTogether)
{
    auto h = history(96000, true);
    h->ringRate = 96000.0F;
    std::atomic<bool> done{false};
    // The writer counts up, so any sample a reader sees is either the empty value or a count
    // not above what was written.
    std::atomic<std::int64_t> written{0};
    std::thread writer([&] {
        std::vector<float> block(512);
        float next = 1.0F;
        while (!done.load()) {
            for (float& v : block) {
                v = next;
                // The count restarts below 2^24, up to which a float represents every integer, so
                // adding 1 always gives the next value.
                next = next >= 16'000'000.0F ? 1.0F : next + 1.0F;
            }
            h->write(block.data(), 512, 1.0F);
            written.fetch_add(512);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> readers;
    std::atomic<int> badSamples{0};
    for (int viewer : {3, 5, 29}) {
        readers.emplace_back([&, viewer] {
            std::vector<float> copied(8192);
            for (int round = 0; round < 300; ++round) {
                h->waitForViewer(viewer, 5ms);
                // Requests climb from 20,000 to 169,500, so the storage can grow while the writer
                // and the other viewers are running.
                h->request(20000 + round * 500);
                h->markViewer(viewer);
                OldSamples::Reader read(*h, viewer);
                // Early on the start is negative and wraps to positions that may still be empty,
                // which the check below accepts. A copy refused during a commit is skipped, not
                // counted as bad.
                if (read.copy(
                        h->markers[static_cast<std::size_t>(viewer)].load() - 8192, 1, 8192, 1.0F, copied.data())) {
                    for (float v : copied) {
                        // The negated form also catches a NaN, which fails every comparison inside
                        // the parentheses.
                        if (!(v == OldSamples::emptySample || (v >= 1.0F && v <= 16'000'000.0F))) {
                            badSamples.fetch_add(1);
                        }
                    }
                }
            }
        });
    }
    // The writer keeps running until the last reader has finished, so all rounds are read against
    // a live ring.
    for (auto& reader : readers) {
        reader.join();
    }
    done.store(true);
    writer.join();
    EXPECT_EQ(badSamples.load(), 0);
    EXPECT_GT(written.load(), 0);
    EXPECT_GE(h->historyLength.load(), 52672);
}
