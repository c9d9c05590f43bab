// The block decoder's last stage: conversion to the output rate, the decoded-audio store and the
// expected timestamp, end to end from encoded packets.
#include "codec/ZozuzoriBlockDecoder.h"
#include "tests/codec/CodecPacketWriter.h"
#include "tests/codec/CodecTestSupport.h"
#include "tests/support/CapturingLogSink.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// Feeds packets written by a CodecStream through a real decoder and compares three results: the
// record queued in the ring, the float planes stored in it, and the context's expected timestamp.
// In each case the stream and the context open at the same timestamp, and a reset packet is
// decoded before any data packet. The decoder's planes hold the latest block alone, so stored
// audio is compared before the next decode, or against a copy. Plane p of a block starts at p
// times this stride, however few samples the block has.
constexpr std::uint32_t decoderStride = ZozuzoriBlockDecoder::planeLength;

struct Store : ::testing::Test {
    // Declared before the decoder, which holds a raw pointer to it, so that it is destroyed after
    // the decoder.
    std::unique_ptr<DecodedAudioRing> ring = std::make_unique<DecodedAudioRing>();
    std::unique_ptr<ZozuzoriBlockDecoder> decoder;

    // Replaces the decoder but keeps the ring, so a second call within a case goes on with
    // whatever records and samples are already stored.
    void make(std::uint32_t rate, ZozuzoriInstanceConfig* config = nullptr)
    {
        decoder = std::make_unique<ZozuzoriBlockDecoder>(config, ring.get());
        decoder->setOutputSampleRate(rate);
    }

    // The ring holds the decoder's output-rate planes at the block's timestamp, in the short span
    // (the blocks of these cases lie close together).
    void expectStored(std::uint64_t timestamp, std::uint32_t count)
    {
        std::vector<float> back(count);
        DecodedBlockRecord where;
        where.timestamp = timestamp;
        for (std::uint32_t p = 0; p < 5; ++p) {
            ring->copyOut(p, where, back.data(), count);
            // Exact equality is intended: the store must hold the very floats the decoder
            // produced, not a rescaled or rounded form.
            for (std::uint32_t i = 0; i < count; ++i)
                ASSERT_EQ(back[i], decoder->outputRatePlanes()[p * decoderStride + i]) << p << " " << i;
        }
    }
};

TEST_F(Store, RecordCarriesThePacketAndTheSamplesLandAtItsTimestamp)
{
    make(192000);
    zoztest::CodecStream stream(3, 400);
    stream.samplesPerPacket = 768;
    stream.timestamp = 1'000'000;
    stream.head.pilotPhase = 0x8000;
    stream.head.rdsHead = 0xC0;
    stream.head.rdsPhase = 0x4000;
    // Nine bits, one more than a byte holds, so the comparison below also covers the step into a
    // second byte.
    stream.head.rdsBits = {true, false, true, true, false, false, true, false, true};
    auto context = zoztest::openContext(stream.timestamp);
    auto packet = stream.next(true);
    packet->pilotEnabled = true;
    packet->arrival = 123'456'789;
    packet->recovered = true;
    packet->level = 0.5f;
    // Returns nothing to test, so a refused reset packet shows only in the context's errorState.
    decoder->decodeResetPacket(*packet, *context);
    ASSERT_FALSE(context->errorState);

    DecodedBlockRecord r;
    ASSERT_TRUE(ring->takeEarliest(r));
    EXPECT_EQ(r.timestamp, 1'000'000u);
    // 768 codec samples times 5 output samples each; the end timestamp is therefore 1,000,000 +
    // 3,840.
    EXPECT_EQ(r.sampleCount, 3840u);
    EXPECT_EQ(r.endTimestamp, 1'003'840u);
    EXPECT_EQ(r.rdsGain, context->rdsGain);
    EXPECT_FLOAT_EQ(r.rdsGain, 0.09f);
    EXPECT_EQ(r.pilotPhase, static_cast<float>(0x8000) / 65535.0f);
    EXPECT_TRUE(r.pilotEnabled);
    EXPECT_EQ(r.arrivalTime, 123'456'789);
    EXPECT_TRUE(r.recovered);
    EXPECT_EQ(r.level, 0.5f);
    EXPECT_EQ(r.rdsBits.bitCount, 9u);
    EXPECT_EQ(r.rdsBits.flag7, 1);
    // This phase is scaled by 65,536 (0x4000 / 65536 = 0.25 exactly), unlike the pilot phase
    // above, which is divided by 65,535.
    EXPECT_EQ(r.rdsBits.phase, 0.25f);
    for (std::uint32_t i = 0; i < 9; ++i)
        EXPECT_EQ(r.rdsBits.bit(i), stream.head.rdsBits[i]) << i;
    EXPECT_EQ(context->expectedTimestamp, 1'003'840u);

    // Every fifth output sample is a codec sample, the others are zero.
    const float* codec = decoder->codecRatePlanes();
    const float* out = decoder->outputRatePlanes();
    for (std::uint32_t p = 0; p < 5; ++p)
        for (std::uint32_t j = 0; j < 3840; ++j)
            ASSERT_EQ(out[p * decoderStride + j], j % 5 == 0 ? codec[p * decoderStride + j / 5] : 0.0f);
    expectStored(1'000'000, 3840);

    // The next packet follows at the expected timestamp.
    auto data = stream.next(false);
    ASSERT_TRUE(decoder->decodePacket(*data, *context));
    ASSERT_TRUE(ring->takeEarliest(r));
    EXPECT_EQ(r.timestamp, 1'003'840u);
    expectStored(1'003'840, 3840);
}

TEST_F(Store, TimestampsWrapAt32Bits)
{
    make(192000);
    zoztest::CodecStream stream(2, 320);
    stream.samplesPerPacket = 768;
    // 296 below 2^32, so the block of 3,840 samples crosses the wrap and ends at 3,840 - 296 =
    // 3,544.
    stream.timestamp = 4'294'967'000;
    auto context = zoztest::openContext(stream.timestamp);
    decoder->decodeResetPacket(*stream.next(true), *context);
    ASSERT_FALSE(context->errorState);
    DecodedBlockRecord r;
    ASSERT_TRUE(ring->takeEarliest(r));
    EXPECT_EQ(r.endTimestamp, 3544u);
    EXPECT_EQ(context->expectedTimestamp, 3544u);
    ASSERT_TRUE(decoder->decodePacket(*stream.next(false), *context));
    ASSERT_TRUE(ring->takeEarliest(r));
    EXPECT_EQ(r.timestamp, 3544u);
}

TEST_F(Store, ContiguousBlocksAt176kHzAreJoinedByARamp)
{
    make(176400);
    zoztest::CodecStream stream(3, 400);
    stream.samplesPerPacket = 32;
    stream.outputRate = 176400;
    // 176,400 Hz gives 4.59375 output samples per codec sample, and 32 * 4.59375 is exactly 147,
    // so the block has no fractional end.
    ASSERT_EQ(stream.duration(), 147u);
    stream.timestamp = 5'000'000;
    auto context = zoztest::openContext(stream.timestamp);
    decoder->decodeResetPacket(*stream.next(true), *context);
    ASSERT_FALSE(context->errorState);
    ASSERT_EQ(decoder->lastOutputSamples(), 147u);
    // Copied because the second decode overwrites the decoder's planes, while the ramp is computed
    // from the first block's original samples.
    std::vector<float> before(5 * 147);
    for (std::uint32_t p = 0; p < 5; ++p)
        std::copy_n(decoder->outputRatePlanes() + p * decoderStride, 147, before.begin() + p * 147);
    // Has to come before the second packet, whose decoding rewrites the last four stored samples
    // of this block.
    expectStored(5'000'000, 147);

    ASSERT_TRUE(decoder->decodePacket(*stream.next(false), *context));
    const std::uint64_t start = 5'000'147;
    const float weights[5] = {0.0f, 0.2176871f, 0.4353741f, 0.6530612f, 0.8707483f}; // by i
    for (std::uint32_t p = 0; p < 5; ++p) {
        const float u = decoder->outputRatePlanes()[p * decoderStride];
        const float v = before[p * 147 + 146]; // the first block's last sample
        for (std::uint32_t i = 1; i <= 4; ++i) {
            // The old block's share grows with the distance from the seam: one sample before it,
            // 0.218 old and 0.782 new; four samples before it, 0.871 old and 0.129 new.
            const float w = static_cast<float>(i) / 4.59375f;
            EXPECT_FLOAT_EQ(w, weights[i]);
            const float own = before[p * 147 + 147 - i];
            // The first three planes ramp from the old block's last sample held constant, the
            // other two from each position's own old sample. At i = 1 both are the same sample, so
            // the forms differ only from i = 2 on.
            const float expected = p < 3 ? v * w + u * (1.0f - w) : own * w + u * (1.0f - w);
            EXPECT_EQ(ring->span(p, false)[DecodedAudioRing::indexIn(start - i, false)], expected) << p << " " << i;
        }
        // At i = 5 the weight would be 5 / 4.59375, above 1, so the ramp ends before this sample.
        EXPECT_EQ(ring->span(p, false)[DecodedAudioRing::indexIn(start - 5, false)], before[p * 147 + 142])
            << "only four samples are blended";
    }
    expectStored(start, 147);
}

TEST_F(Store, AFullStoreDropsTheRecordButTheStreamGoesOn)
{
    ZozuzoriInstanceConfig config;
    auto capture = zoztest::attachCapture(config.logger, ZozuzoriLogger::LOG_CRITICAL);
    make(192000, &config);
    // Empty records suffice to use up the record slots; no audio is written for them.
    for (std::uint32_t i = 0; i < DecodedAudioRing::recordCapacity; ++i)
        ASSERT_TRUE(ring->append(DecodedBlockRecord{}));
    zoztest::CodecStream stream(1, 320);
    stream.timestamp = 90'000;
    auto context = zoztest::openContext(90'000);
    decoder->decodeResetPacket(*stream.next(true), *context);
    EXPECT_FALSE(context->errorState);
    EXPECT_EQ(context->expectedTimestamp, 90'000u + stream.duration());
    EXPECT_EQ(ring->recordCount(), DecodedAudioRing::recordCapacity);
    // The samples are written even though their record was refused: 2,040 of them, 408 codec
    // samples times 5.
    expectStored(90'000, 2040);
    config.logger.shutdown();
    EXPECT_EQ(capture->messages(), std::vector<std::string>{"Cannot store decoded audio metadata, no space left"});
}

TEST_F(Store, SampleCountLimitPerOutputRate)
{
    // 4,096 codec samples per channel is the most a packet may carry.
    struct Case {
        // Each limit is the converted length of 4,096 samples plus 4: 4,096 * 5 + 4 = 20,484 and
        // 4,096 * 4.59375 + 4 = 18,820.
        std::uint32_t rate, lastAccepted;
    } cases[] = {{192000, 20484}, {176400, 18820}};
    for (const Case& c : cases) {
        make(c.rate);
        zoztest::CodecStream stream(3, 400);
        stream.samplesPerPacket = 4096;
        stream.outputRate = c.rate;
        stream.mainLimit = 0; // silence: a zero costs one bit, so 12,288 values fit in a packet
        stream.auxLimit = 0;
        auto context = zoztest::openContext(0);
        auto reset = stream.next(true);
        // Overrides the duration the stream would give, so the packet claims the longest accepted
        // length while still carrying 4,096 samples per channel.
        reset->duration = c.lastAccepted;
        decoder->decodeResetPacket(*reset, *context);
        EXPECT_FALSE(context->errorState) << c.rate;
        EXPECT_EQ(decoder->lastSamples(), 4096u) << c.rate;
        auto tooLong = stream.next(false);
        // The reset packet's duration was changed by hand, so the timestamp is set to what the
        // context expects; the refusal then comes from the length, not from a gap.
        tooLong->timestamp = context->expectedTimestamp;
        tooLong->duration = c.lastAccepted + 1;
        EXPECT_FALSE(decoder->decodePacket(*tooLong, *context)) << c.rate;
        EXPECT_TRUE(context->errorState);
    }
}

} // namespace
