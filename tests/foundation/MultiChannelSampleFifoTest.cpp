#include "foundation/MultiChannelSampleFifo.h"

#include "foundation/InstanceConfig.h"
#include "tests/support/CapturingLogSink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t channels = MultiChannelSampleFifo::channelCount;
constexpr std::uint32_t stride = MultiChannelSampleFifo::planeStride;
constexpr std::uint32_t capacity = MultiChannelSampleFifo::capacity;
constexpr float garbage = -777.0f;
const char* const fifoName = "MPXModulator.mpxAudioFrameInputBuffer";

// Channel c of frame k carries c * 1,000,000 + k: every value tells its plane and frame, and all of
// them are exact in float for the frame numbers used here.
float sampleValue(std::uint32_t channel, std::uint64_t frame)
{
    return static_cast<float>(channel * 1'000'000u + frame);
}

// A caller's planar buffer: five planes `stride` floats apart, then a guard area that no
// operation may touch.
struct PlanarBuffer {
    static constexpr std::uint32_t guard = 8'192;
    std::vector<float> data = std::vector<float>(channels * stride + guard, garbage);
    float* planes() { return data.data(); }
    float& at(std::uint32_t channel, std::uint32_t frame) { return data[channel * stride + frame]; }
    bool guardUntouched() const
    {
        return std::all_of(data.end() - guard, data.end(), [](float s) { return s == garbage; });
    }
};

void fillFrames(PlanarBuffer& buffer, std::uint64_t firstFrame, std::uint32_t count)
{
    for (std::uint32_t c = 0; c < channels; ++c)
        for (std::uint32_t i = 0; i < count; ++i)
            buffer.at(c, i) = sampleValue(c, firstFrame + i);
}

// Writes of random lengths and overlapping reads over more than three laps; the reference is the
// frame numbering itself, since every frame written is the next one of the stream.
TEST(MultiChannelSampleFifoTest, FramesCrossTheWrapInAllFivePlanes)
{
    ZozuzoriInstanceConfig config; // logger off: provoked overruns log nothing here
    auto fifo = std::make_unique<MultiChannelSampleFifo>(fifoName, &config);
    std::mt19937 random(5);
    PlanarBuffer in, out;
    std::uint64_t written = 0, consumed = 0;
    int readsAcrossWrap = 0;

    while (written < 120'000) {
        const std::uint32_t count = std::uniform_int_distribution<std::uint32_t>(0, 9'000)(random);
        fillFrames(in, written, count);
        const std::uint64_t room = capacity - (written - consumed);
        const std::uint32_t stored = fifo->write(in.planes(), count);
        ASSERT_EQ(stored, std::min<std::uint64_t>(room, count));
        written += stored;

        const std::uint32_t readCount = std::uniform_int_distribution<std::uint32_t>(0, 9'000)(random);
        const std::uint32_t slide = std::uniform_int_distribution<std::uint32_t>(0, readCount)(random);
        std::fill(out.data.begin(), out.data.end(), garbage);
        const std::uint32_t n = fifo->read(out.planes(), readCount, slide);
        ASSERT_EQ(n, std::min<std::uint64_t>(written - consumed, readCount));
        readsAcrossWrap += n > 0 && consumed / capacity != (consumed + n - 1) / capacity;
        for (std::uint32_t c = 0; c < channels; ++c) {
            for (std::uint32_t i = 0; i < n; ++i)
                ASSERT_EQ(out.at(c, i), sampleValue(c, consumed + i)) << "channel " << c << " frame " << consumed + i;
            for (std::uint32_t i = n; i < readCount; ++i)
                ASSERT_EQ(out.at(c, i), 0.0f);
            if (readCount < stride) {
                ASSERT_EQ(out.at(c, readCount), garbage) << "wrote beyond the window of channel " << c;
            }
        }
        consumed += std::min(slide, n);
        ASSERT_EQ(fifo->available(), written - consumed);
    }
    EXPECT_GT(readsAcrossWrap, 0);
}

TEST(MultiChannelSampleFifoTest, ShortReadZerosEveryPlaneAndOverfullWriteKeepsTheFirstFrames)
{
    ZozuzoriInstanceConfig config;
    auto capture = zoztest::attachCapture(config.logger);
    auto fifo = std::make_unique<MultiChannelSampleFifo>(fifoName, &config);
    PlanarBuffer in, out;

    fillFrames(in, 0, 3'000);
    ASSERT_EQ(fifo->write(in.planes(), 3'000), 3'000u);
    EXPECT_EQ(fifo->read(out.planes(), 8'192, 7'680), 3'000u);
    EXPECT_EQ(fifo->available(), 0u);
    for (std::uint32_t c = 0; c < channels; ++c) {
        EXPECT_EQ(out.at(c, 2'999), sampleValue(c, 2'999));
        EXPECT_EQ(out.at(c, 3'000), 0.0f);
        EXPECT_EQ(out.at(c, 8'191), 0.0f);
        EXPECT_EQ(out.at(c, 8'192), garbage) << "channel " << c;
    }

    fillFrames(in, 3'000, 32'000);
    ASSERT_EQ(fifo->write(in.planes(), 32'000), 32'000u);
    fillFrames(in, 35'000, 1'000);
    EXPECT_EQ(fifo->write(in.planes(), 1'000), 768u); // room for 768 frames
    EXPECT_EQ(fifo->available(), capacity);

    std::fill(out.data.begin(), out.data.end(), garbage);
    ASSERT_EQ(fifo->read(out.planes(), capacity, capacity), capacity);
    for (std::uint32_t c = 0; c < channels; ++c) {
        EXPECT_EQ(out.at(c, 0), sampleValue(c, 3'000));
        EXPECT_EQ(out.at(c, capacity - 1), sampleValue(c, 35'767));
    }

    // A window wider than a plane: the planes of a caller's buffer end at planeStride frames, so
    // the zeros stop there instead of running into the next plane or past the buffer.
    std::fill(out.data.begin(), out.data.end(), garbage);
    EXPECT_EQ(fifo->read(out.planes(), 40'000, 40'000), 0u);
    EXPECT_TRUE(out.guardUntouched());
    EXPECT_TRUE(std::all_of(out.data.begin(), out.data.end() - PlanarBuffer::guard, [](float s) { return s == 0.0f; }));

    config.logger.shutdown();
    EXPECT_EQ(capture->messages(),
        (std::vector<std::string>{
            "Buffer empty, but 8192 samples requested @ MPXModulator.mpxAudioFrameInputBuffer (reading 3000 "
            "instead, sliding size 7680)",
            "Buffer too full: cannot write 1000 samples @ MPXModulator.mpxAudioFrameInputBuffer (writing 768)",
            "Buffer empty, but 40000 samples requested @ MPXModulator.mpxAudioFrameInputBuffer (reading 0 "
            "instead, sliding size 40000)",
        }));
}

TEST(MultiChannelSampleFifoTest, ResetEmptiesTheFifo)
{
    ZozuzoriInstanceConfig config;
    auto fifo = std::make_unique<MultiChannelSampleFifo>(fifoName, &config);
    PlanarBuffer in, out;
    fillFrames(in, 0, 1'000);
    fifo->write(in.planes(), 1'000);
    fifo->reset();
    EXPECT_EQ(fifo->available(), 0u);
    EXPECT_EQ(fifo->readPos.load(), 0u);
    EXPECT_EQ(fifo->writePos.load(), 0u);

    fillFrames(in, 0, 10);
    fifo->write(in.planes(), 10);
    ASSERT_EQ(fifo->read(out.planes(), 10, 10), 10u);
    EXPECT_EQ(out.at(4, 9), sampleValue(4, 9));
}

// A ramp scales exactly the frames it names, in every plane, with the raised-cosine shape (its
// gains of mirrored frames add to one), also across the wrap of the storage; frames already read
// are not touched.
TEST(MultiChannelSampleFifoTest, RampsScaleOnlyTheQueuedFramesTheyName)
{
    ZozuzoriInstanceConfig config;
    auto fifo = std::make_unique<MultiChannelSampleFifo>(fifoName, &config);
    PlanarBuffer in, out;
    // Move the positions close to the end of the storage first.
    const std::uint32_t lead = MultiChannelSampleFifo::capacity - 300;
    fillFrames(in, 0, 8'000);
    for (std::uint32_t done = 0; done < lead; done += 8'000) {
        const std::uint32_t n = std::min(8'000u, lead - done);
        fifo->write(in.planes(), n);
        fifo->read(out.planes(), n, n);
    }
    fillFrames(in, 0, 1'000);
    ASSERT_EQ(fifo->write(in.planes(), 1'000), 1'000u);
    ASSERT_EQ(fifo->read(out.planes(), 100, 100), 100u); // 900 queued
    fifo->applyRamp(700, 512, false); // frames 300 .. 811 of what was written fall
    fifo->applyRamp(2'000, 4, true); // beyond what is queued: from frame 100, 4 frames rise
    ASSERT_EQ(fifo->read(out.planes(), 900, 900), 900u);
    for (std::uint32_t c = 0; c < MultiChannelSampleFifo::channelCount; ++c) {
        for (std::uint32_t i = 0; i < 900; ++i) {
            const std::uint32_t frame = i + 100;
            double gain = 1.0;
            if (frame < 104)
                gain = 0.5 - 0.5 * std::cos(3.141592653589793 * (frame - 100 + 0.5) / 4.0);
            else if (frame >= 300 && frame < 812)
                gain = 0.5 + 0.5 * std::cos(3.141592653589793 * (frame - 300 + 0.5) / 512.0);
            ASSERT_NEAR(out.at(c, i), sampleValue(c, frame) * gain, 1e-4 * std::abs(sampleValue(c, frame)) + 1e-6)
                << c << " " << frame;
        }
    }
}

} // namespace
