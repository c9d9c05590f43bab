#include "foundation/SampleFifo.h"

#include "foundation/InstanceConfig.h"
#include "tests/support/CapturingLogSink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr float staleSample = -777.0f; // what a caller's buffer holds before a read

// An instance configuration whose logger records every line; messages() drains it.
class CapturedLog {
public:
    CapturedLog()
        : capture_(zoztest::attachCapture(config.logger))
    {
    }
    std::vector<std::string> messages()
    {
        config.logger.shutdown(); // every line logged so far is recorded once this returns
        return capture_->messages();
    }
    ZozuzoriInstanceConfig config;

private:
    std::shared_ptr<zoztest::CapturingLogSink> capture_;
};

std::vector<float> ramp(std::uint32_t count, float start)
{
    std::vector<float> v(count);
    for (std::uint32_t i = 0; i < count; ++i)
        v[i] = start + static_cast<float>(i);
    return v;
}

// The FIFO as a plain unbounded array indexed by sample number: what every operation must do,
// written without a ring. Samples the producer has not reached hold 0 until a sliding write adds
// onto them, exactly as a fresh ring does.
class ReferenceFifo {
public:
    ReferenceFifo(std::uint32_t capacity, std::size_t totalSamples)
        : capacity_(capacity)
        , stream_(totalSamples, 0.0f)
    {
    }

    std::uint32_t read(float* dest, std::uint32_t count, std::uint32_t slide)
    {
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(writePos - readPos, count));
        std::copy_n(stream_.begin() + static_cast<std::ptrdiff_t>(readPos), n, dest);
        std::fill(dest + n, dest + count, 0.0f);
        readPos += std::min(slide, n);
        return n;
    }
    std::uint32_t write(const float* src, std::uint32_t count)
    {
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(capacity_ - (writePos - readPos), count));
        std::copy_n(src, n, stream_.begin() + static_cast<std::ptrdiff_t>(writePos));
        writePos += n;
        return n;
    }
    bool writeSliding(const float* src, std::uint32_t count, std::uint32_t slide)
    {
        if (writePos - readPos + count > capacity_)
            return false;
        const std::uint32_t overlap = count - slide;
        for (std::uint32_t i = 0; i < overlap; ++i)
            stream_[writePos + i] += src[i];
        for (std::uint32_t j = overlap; j < count; ++j)
            stream_[writePos + j] = src[j];
        writePos += slide;
        return true;
    }

    std::uint64_t readPos = 0;
    std::uint64_t writePos = 0;

private:
    std::uint64_t capacity_;
    std::vector<float> stream_;
};

constexpr std::uint32_t bigN = 192'000;
using BigFifo = SampleFifo<float, bigN>;

// Plain writes of random lengths (some larger than the room) and reads with random windows, over
// more than three laps of a 192,000-sample ring, against the reference.
TEST(SampleFifoTest, ReadsAndWritesAcrossTheWrapMatchTheReference)
{
    ZozuzoriInstanceConfig config; // logger not enabled: the overruns provoked here log nothing
    auto fifo = std::make_unique<BigFifo>("MPXD.inputBuffer", &config);
    ReferenceFifo reference(bigN, 700'000);
    std::mt19937 random(12345);
    std::vector<float> src(20'000), got(20'001), expected(20'000); // got: one more for the guard
    float next = 1.0f;
    int readsAcrossWrap = 0, writesAcrossWrap = 0;

    while (reference.writePos < 650'000) {
        const std::uint32_t count = std::uniform_int_distribution<std::uint32_t>(0, 19'000)(random);
        for (std::uint32_t i = 0; i < count; ++i)
            src[i] = next++;
        const std::uint64_t w = reference.writePos;
        ASSERT_EQ(fifo->write(src.data(), count), reference.write(src.data(), count));
        writesAcrossWrap += (w / bigN) != ((reference.writePos - 1) / bigN) && reference.writePos > w;

        const std::uint32_t readCount = std::uniform_int_distribution<std::uint32_t>(0, 20'000)(random);
        const std::uint32_t slide = std::uniform_int_distribution<std::uint32_t>(0, readCount + 100)(random);
        const std::uint64_t r = reference.readPos;
        std::fill(got.begin(), got.end(), staleSample);
        const std::uint32_t n = fifo->read(got.data(), readCount, slide);
        ASSERT_EQ(n, reference.read(expected.data(), readCount, slide));
        readsAcrossWrap += n > 0 && (r / bigN) != ((r + n - 1) / bigN);
        ASSERT_TRUE(std::equal(got.begin(), got.begin() + readCount, expected.begin())) << "at sample " << r;
        ASSERT_EQ(got[readCount], staleSample) << "wrote beyond the window";
        ASSERT_EQ(fifo->readPos.load(), reference.readPos);
        ASSERT_EQ(fifo->writePos.load(), reference.writePos);
        ASSERT_EQ(fifo->available(), reference.writePos - reference.readPos);
    }
    EXPECT_GT(readsAcrossWrap, 0);
    EXPECT_GT(writesAcrossWrap, 0);
}

// Overlap-add frames with a fixed overlap and random hops (so that the add part and the store part
// each cross slot N - 1 on their own), read back in random windows, against the reference.
TEST(SampleFifoTest, SlidingWritesAcrossTheWrapMatchTheReference)
{
    ZozuzoriInstanceConfig config;
    auto fifo = std::make_unique<BigFifo>("MPXD.leftReconstructionBuffer", &config);
    ReferenceFifo reference(bigN, 700'000);
    std::mt19937 random(777);
    constexpr std::uint32_t overlap = 1'024;
    std::vector<float> frame(overlap + 8'192), got(8'192), expected(8'192);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    int addsAcrossWrap = 0, storesAcrossWrap = 0, refused = 0;

    while (reference.writePos < 650'000) {
        const std::uint64_t p = reference.writePos % bigN;
        std::uint32_t slide = std::uniform_int_distribution<std::uint32_t>(1, 8'192)(random);
        // Once a lap, land the next frame 500 samples before the end, so its add part wraps.
        if (p < bigN - 500 && bigN - 500 - p <= 8'192)
            slide = static_cast<std::uint32_t>(bigN - 500 - p);
        const std::uint32_t count = overlap + slide;
        for (std::uint32_t i = 0; i < count; ++i)
            frame[i] = value(random);
        const bool accepted = reference.writeSliding(frame.data(), count, slide);
        fifo->writeSliding(frame.data(), count, slide);
        ASSERT_EQ(fifo->writePos.load(), reference.writePos);
        if (accepted) {
            addsAcrossWrap += p + overlap > bigN;
            storesAcrossWrap += p + overlap < bigN && p + count > bigN;
        }
        refused += !accepted;

        // Reads lag behind now and then, so the ring fills up and frames are refused.
        if (std::uniform_int_distribution<int>(0, 9)(random) < 8) {
            const std::uint32_t readCount = std::uniform_int_distribution<std::uint32_t>(1, 8'192)(random);
            const std::uint32_t readSlide = std::uniform_int_distribution<std::uint32_t>(0, readCount)(random);
            std::fill(got.begin(), got.end(), staleSample);
            const std::uint32_t n = fifo->read(got.data(), readCount, readSlide);
            ASSERT_EQ(n, reference.read(expected.data(), readCount, readSlide));
            ASSERT_TRUE(std::equal(got.begin(), got.begin() + readCount, expected.begin()));
            ASSERT_EQ(fifo->readPos.load(), reference.readPos);
        }
    }
    EXPECT_GT(addsAcrossWrap, 0);
    EXPECT_GT(storesAcrossWrap, 0);
    EXPECT_GT(refused, 0);
}

struct ReadCase {
    const char* what;
    std::uint32_t queued, count, slide;
    std::uint32_t returned, consumed;
    const char* logged; // nullptr: no line
};

TEST(SampleFifoTest, ShortReadsFillZerosConsumeWhatTheyReturnAndLogOnce)
{
    const ReadCase cases[] = {
        {"empty", 0, 100, 100, 0, 0,
            "Buffer empty, but 100 samples requested @ MPXModulator.rdsInputBuffer (reading 0 instead, sliding size "
            "100)"},
        {"short window, more than the slide", 8'000, 8'192, 7'680, 8'000, 7'680,
            "Buffer empty, but 8192 samples requested @ MPXModulator.rdsInputBuffer (reading 8000 instead, sliding "
            "size 7680)"},
        {"short window, less than the slide", 5'000, 8'192, 7'680, 5'000, 5'000,
            "Buffer empty, but 8192 samples requested @ MPXModulator.rdsInputBuffer (reading 5000 instead, sliding "
            "size 7680)"},
        {"exact amount", 8'192, 8'192, 7'680, 8'192, 7'680, nullptr},
        {"whole window", 9'000, 8'192, 7'680, 8'192, 7'680, nullptr},
        {"count = slide", 600, 512, 512, 512, 512, nullptr},
        {"nothing asked", 10, 0, 0, 0, 0, nullptr},
    };
    CapturedLog log;
    std::vector<std::string> expectedLines;
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto fifo = std::make_unique<SampleFifo<float, 32'768>>("MPXModulator.rdsInputBuffer", &log.config);
        const std::vector<float> queued = ramp(c.queued, 1.0f);
        ASSERT_EQ(fifo->write(queued.data(), c.queued), c.queued);

        std::vector<float> dest(c.count + 16, staleSample);
        EXPECT_EQ(fifo->read(dest.data(), c.count, c.slide), c.returned);
        EXPECT_TRUE(std::equal(dest.begin(), dest.begin() + c.returned, queued.begin()));
        EXPECT_TRUE(std::all_of(dest.begin() + c.returned, dest.begin() + c.count, [](float s) { return s == 0.0f; }));
        EXPECT_TRUE(std::all_of(dest.begin() + c.count, dest.end(), [](float s) { return s == staleSample; }));
        EXPECT_EQ(fifo->readPos.load(), c.consumed);
        EXPECT_EQ(fifo->available(), c.queued - c.consumed);
        if (c.logged != nullptr)
            expectedLines.push_back(c.logged);
    }
    EXPECT_EQ(log.messages(), expectedLines);
}

TEST(SampleFifoTest, OverlappingWindowsLeaveTheirTailForTheNextRead)
{
    ZozuzoriInstanceConfig config;
    auto fifo = std::make_unique<SampleFifo<float, 4'096>>("MPXD.pilotReconstructionBuffer", &config);
    const std::vector<float> src = ramp(4'096, 0.0f);
    fifo->write(src.data(), 4'096);

    std::vector<float> window(1'024);
    for (std::uint32_t start = 0; start + 1'024 <= 4'096; start += 768) {
        ASSERT_EQ(fifo->read(window.data(), 1'024, 768), 1'024u);
        EXPECT_EQ(window.front(), static_cast<float>(start));
        EXPECT_EQ(window.back(), static_cast<float>(start + 1'023));
    }
    EXPECT_EQ(fifo->available(), 4'096u - 5 * 768);
}

TEST(SampleFifoTest, OverfullWritesStoreWhatFitsAndLog)
{
    CapturedLog log;
    auto fifo = std::make_unique<SampleFifo<float, 1'024>>("GeneratedToneBuffer", &log.config);
    const std::vector<float> first = ramp(1'014, 1.0f);
    const std::vector<float> second = ramp(24, 5'000.0f);
    ASSERT_EQ(fifo->write(first.data(), 1'014), 1'014u);

    EXPECT_EQ(fifo->write(second.data(), 24), 10u);
    EXPECT_EQ(fifo->available(), 1'024u);
    EXPECT_EQ(fifo->write(second.data(), 24), 0u); // full
    EXPECT_EQ(fifo->write(second.data(), 0), 0u); // nothing asked, nothing logged

    std::vector<float> all(1'024);
    ASSERT_EQ(fifo->read(all.data(), 1'024, 1'024), 1'024u);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), all.begin()));
    EXPECT_TRUE(std::equal(second.begin(), second.begin() + 10, all.begin() + 1'014)); // the first 10 are kept

    EXPECT_EQ(log.messages(),
        (std::vector<std::string>{
            "Buffer too full: cannot write 24 samples @ GeneratedToneBuffer (writing 10)",
            "Buffer too full: cannot write 24 samples @ GeneratedToneBuffer (writing 0)",
        }));
}

// A test-signal generator's FIFO is exactly one frame long: a 1,024 / 512 frame fits only into an
// empty FIFO, publishes 512 and keeps 512 as the tail for the next frame.
TEST(SampleFifoTest, FrameLongFifoAcceptsAFrameOnlyWhenEmpty)
{
    CapturedLog log;
    auto fifo = std::make_unique<SampleFifo<float, 1'024>>("GeneratedToneBuffer", &log.config);
    const std::vector<float> a = ramp(1'024, 1.0f);
    const std::vector<float> b = ramp(1'024, 10'000.0f);

    fifo->writeSliding(a.data(), 1'024, 512);
    EXPECT_EQ(fifo->available(), 512u);
    fifo->writeSliding(b.data(), 1'024, 512); // 512 still queued: refused, nothing changes
    EXPECT_EQ(fifo->available(), 512u);
    EXPECT_EQ(fifo->writePos.load(), 512u);

    std::vector<float> got(512);
    ASSERT_EQ(fifo->read(got.data(), 512, 512), 512u);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), a.begin()));

    fifo->writeSliding(b.data(), 1'024, 512); // empty now: accepted, adds onto a's tail
    ASSERT_EQ(fifo->read(got.data(), 512, 512), 512u);
    for (std::uint32_t i = 0; i < 512; ++i)
        ASSERT_EQ(got[i], a[512 + i] + b[i]) << i;

    EXPECT_EQ(log.messages(),
        (std::vector<std::string>{
            "Buffer too full: cannot write 1024 samples in sliding window @ GeneratedToneBuffer",
        }));
}

// A refused frame leaves the pending tail alone, so the next accepted frame still adds onto it;
// a hop equal to the frame length stores the frame as it is.
TEST(SampleFifoTest, RefusedSlidingWriteKeepsThePendingTail)
{
    ZozuzoriInstanceConfig config;
    auto fifo = std::make_unique<SampleFifo<float, 8'192>>("GeneratedToneBuffer", &config);
    const std::vector<float> a = ramp(8'192, 1.0f);
    const std::vector<float> b = ramp(8'192, 20'000.0f);
    const std::vector<float> c = ramp(8'192, 40'000.0f);
    std::vector<float> got(8'192);

    fifo->writeSliding(a.data(), 8'192, 7'680);
    fifo->writeSliding(b.data(), 8'192, 7'680); // refused: 7,680 queued
    ASSERT_EQ(fifo->read(got.data(), 7'680, 7'680), 7'680u);
    fifo->writeSliding(c.data(), 8'192, 7'680);
    ASSERT_EQ(fifo->read(got.data(), 7'680, 7'680), 7'680u);
    for (std::uint32_t i = 0; i < 512; ++i)
        ASSERT_EQ(got[i], a[7'680 + i] + c[i]) << i;
    EXPECT_TRUE(std::equal(got.begin() + 512, got.begin() + 7'680, c.begin() + 512));

    // Hop = frame length: no overlap, no tail. The tail that c left is overwritten, not added to.
    fifo->reset();
    fifo->writeSliding(a.data(), 4'000, 4'000);
    fifo->writeSliding(b.data(), 4'000, 4'000);
    ASSERT_EQ(fifo->read(got.data(), 8'000, 8'000), 8'000u);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 4'000, a.begin()));
    EXPECT_TRUE(std::equal(got.begin() + 4'000, got.begin() + 8'000, b.begin()));
}

// A hop larger than the frame, or a frame larger than the ring, would run the overlap-add off the
// frame or over unread samples: both are refused with a line and change nothing.
TEST(SampleFifoTest, ImpossibleSlidingWindowsAreRefused)
{
    CapturedLog log;
    auto fifo = std::make_unique<SampleFifo<float, 4'096>>("MPXD.pilotReconstructionBuffer", &log.config);
    std::vector<float> frame(8'192, 1.0f);

    fifo->writeSliding(frame.data(), 100, 200);
    fifo->writeSliding(frame.data(), 4'097, 3'072);
    EXPECT_EQ(fifo->writePos.load(), 0u);

    std::vector<float> got(4'096, staleSample);
    fifo->writeSliding(frame.data(), 4'096, 4'096); // the whole ring, empty: fits
    ASSERT_EQ(fifo->read(got.data(), 4'096, 4'096), 4'096u);
    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](float s) { return s == 1.0f; }));

    EXPECT_EQ(log.messages(),
        (std::vector<std::string>{
            "Invalid sliding window: cannot write 100 samples with slide 200 @ MPXD.pilotReconstructionBuffer",
            "Buffer too full: cannot write 4097 samples in sliding window @ MPXD.pilotReconstructionBuffer",
        }));
}

// Between the two stores of a reset the write counter is below the read counter: the FIFO must
// then look empty, not hold four billion samples.
TEST(SampleFifoTest, WriteCounterBehindReadCounterMeansEmpty)
{
    ZozuzoriInstanceConfig config;
    auto fifo = std::make_unique<SampleFifo<float, 1'024>>("BackupFilePlayer.buffer", &config);
    const std::vector<float> src = ramp(300, 1.0f);
    fifo->write(src.data(), 300);
    std::vector<float> got(300, staleSample);
    fifo->read(got.data(), 200, 200);

    fifo->writePos.store(0); // as reset() leaves it half-way
    EXPECT_EQ(fifo->available(), 0u);
    EXPECT_EQ(fifo->read(got.data(), 50, 50), 0u);
    EXPECT_EQ(fifo->readPos.load(), 200u);
    EXPECT_TRUE(std::all_of(got.begin(), got.begin() + 50, [](float s) { return s == 0.0f; }));
    fifo->readPos.store(0);
    EXPECT_EQ(fifo->available(), 0u);
}

// Feeding a reset FIFO gives exactly what a fresh one gives: the first frame after the reset adds
// its overlap onto zeros, not onto samples of the stream before it.
TEST(SampleFifoTest, ResetThenFeedEqualsFresh)
{
    ZozuzoriInstanceConfig config;
    auto used = std::make_unique<SampleFifo<float, 32'768>>("MPXModulator.mpxOutputBuffer", &config);
    auto fresh = std::make_unique<SampleFifo<float, 32'768>>("MPXModulator.mpxOutputBuffer", &config);
    std::mt19937 random(99);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> frame(8'192), a(7'680), b(7'680);

    for (int i = 0; i < 9; ++i) { // more than a lap, and stop with a tail pending and samples queued
        std::generate(frame.begin(), frame.end(), [&] { return value(random); });
        used->writeSliding(frame.data(), 8'192, 7'680);
        if (i % 3 != 2)
            used->read(a.data(), 7'680, 7'680);
    }
    used->reset();
    EXPECT_EQ(used->available(), 0u);

    for (int i = 0; i < 6; ++i) {
        std::generate(frame.begin(), frame.end(), [&] { return value(random); });
        used->writeSliding(frame.data(), 8'192, 7'680);
        fresh->writeSliding(frame.data(), 8'192, 7'680);
        ASSERT_EQ(used->read(a.data(), 7'680, 7'680), fresh->read(b.data(), 7'680, 7'680));
        ASSERT_EQ(a, b) << "frame " << i;
    }
}

// One producer thread and one consumer thread, both with random chunk sizes; the consumer sees
// every sample exactly once and in order. ThreadSanitizer runs this test to check the ordering of
// counters and samples.
TEST(SampleFifoTest, ProducerAndConsumerThreadsHandOverEverySampleInOrder)
{
    ZozuzoriInstanceConfig config; // logger off: underruns are expected here and log nothing
    auto fifo = std::make_unique<SampleFifo<float, 8'192>>("BackupFilePlayer.buffer", &config);
    constexpr std::uint32_t total = 400'000; // well below 2^24: every index is exact as a float
    std::atomic<bool> consumerDone{false}; // a failing consumer stops early; the producer must not wait for ever

    std::thread producer([&] {
        std::mt19937 random(1);
        std::vector<float> chunk(3'000);
        std::uint32_t next = 0;
        while (next < total && !consumerDone) {
            const std::uint32_t count
                = std::min(std::uniform_int_distribution<std::uint32_t>(1, 3'000)(random), total - next);
            for (std::uint32_t i = 0; i < count; ++i)
                chunk[i] = static_cast<float>(next + i);
            std::uint32_t done = 0;
            while (done < count && !consumerDone) {
                done += fifo->write(chunk.data() + done, count - done);
                if (done < count)
                    std::this_thread::yield();
            }
            next += count;
        }
    });

    std::mt19937 random(2);
    std::vector<float> window(4'000);
    std::uint32_t expected = 0;
    bool inOrder = true;
    while (expected < total && inOrder) {
        const std::uint32_t count = std::uniform_int_distribution<std::uint32_t>(1, 4'000)(random);
        const std::uint32_t slide = std::uniform_int_distribution<std::uint32_t>(1, count)(random);
        const std::uint32_t n = fifo->read(window.data(), count, slide);
        for (std::uint32_t i = 0; i < n && inOrder; ++i)
            inOrder = window[i] == static_cast<float>(expected + i);
        expected += std::min(slide, n);
        if (n == 0)
            std::this_thread::yield();
    }
    consumerDone = true;
    producer.join();
    EXPECT_TRUE(inOrder) << "near sample " << expected;
    EXPECT_EQ(expected, total);
}

// The same with overlap-add frames: the producer splits every sample k into a part it adds with
// one frame and a part it stores as the tail of the frame before, so the consumer must read
// exactly k everywhere; a tail published early or added twice shows.
TEST(SampleFifoTest, SlidingProducerAndConsumerThreadsAgree)
{
    ZozuzoriInstanceConfig config;
    auto fifo = std::make_unique<SampleFifo<float, 4'096>>("MPXD.pilotReconstructionBuffer", &config);
    constexpr std::uint32_t overlap = 512;
    constexpr std::uint32_t total = 300'000;
    // The tail part: k/4 and k - k/4 are exact in float for k < 2^22, and add up to exactly k.
    auto tailPart = [](std::uint64_t k) { return static_cast<float>(k) * 0.25f; };
    std::atomic<bool> consumerDone{false};

    std::thread producer([&] {
        std::mt19937 random(3);
        std::vector<float> frame(overlap + 3'000);
        std::uint64_t w = 0;
        while (w < total && !consumerDone) {
            const std::uint32_t slide = std::uniform_int_distribution<std::uint32_t>(overlap, 3'000)(random);
            const std::uint32_t count = overlap + slide;
            for (std::uint32_t i = 0; i < count; ++i) {
                const std::uint64_t k = w + i;
                if (i < overlap)
                    frame[i] = static_cast<float>(k) - (w == 0 ? 0.0f : tailPart(k));
                else if (i < slide)
                    frame[i] = static_cast<float>(k);
                else
                    frame[i] = tailPart(k);
            }
            while (fifo->writePos.load() == w && !consumerDone) {
                fifo->writeSliding(frame.data(), count, slide);
                if (fifo->writePos.load() == w)
                    std::this_thread::yield();
            }
            w += slide;
        }
    });

    std::mt19937 random(4);
    std::vector<float> window(3'000);
    std::uint32_t expected = 0;
    bool inOrder = true;
    while (expected < total && inOrder) {
        const std::uint32_t count = std::uniform_int_distribution<std::uint32_t>(1, 3'000)(random);
        const std::uint32_t n = fifo->read(window.data(), count, count);
        for (std::uint32_t i = 0; i < n && inOrder; ++i)
            inOrder = window[i] == static_cast<float>(expected + i);
        expected += n;
        if (n == 0)
            std::this_thread::yield();
    }
    consumerDone = true;
    producer.join();
    EXPECT_TRUE(inOrder) << "near sample " << expected;
    EXPECT_GE(expected, total);
}

TEST(SampleFifoTest, StorageStartsOnACacheLine)
{
    ZozuzoriInstanceConfig config;
    auto fifo = std::make_unique<SampleFifo<float, 1'024>>("GeneratedToneBuffer", &config);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&fifo->readPos) % 64, 0u);
    EXPECT_EQ(fifo->name, "GeneratedToneBuffer");
    EXPECT_EQ(fifo->owner, &config);
}

} // namespace
