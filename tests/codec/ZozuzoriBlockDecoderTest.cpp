/*
 * Feeds hand-built packets to the block decoder and checks the sample planes, the context and the
 * status it leaves behind. silentPayload codes the zeros, resetPacket wraps them together with a
 * reset block, and open makes the context ready for a new run. A reset packet has to be decoded
 * before data packets, since it sets up the back-end and the expected timestamp they continue
 * from. The last test uses no decoder and checks how reset blocks and their optional fields are
 * read from the wire.
 */
#include "codec/ZozuzoriBlockDecoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

// A payload that codes n samples per channel, every residual 0: pilot phase, empty RDS section,
// a main block of 2n zeros and an auxiliary block of n zeros. Each block's histogram admits only
// the zero and the zero run (weights 1,024 and 1), so the zero is coded as the single bit 1.
std::vector<std::uint8_t> silentPayload(std::uint32_t n, std::int32_t version)
{
    std::vector<std::uint8_t> p = {0x40, 0x00, 0x00, 0x00, 0x00};
    // Both histogram fields after the entry count have this width, so the payload must be built
    // for the same version as the packet that carries it.
    const int w = version < 3 ? 3 : 4;
    auto block = [&p, w](std::uint32_t count) {
        std::vector<int> bits;
        for (int i = 7; i >= 0; --i)
            bits.push_back(0); // one histogram entry
        for (int i = w - 1; i >= 0; --i)
            bits.push_back((1 >> i) & 1);
        for (int i = w - 1; i >= 0; --i)
            bits.push_back(0); // no escapes
        for (std::uint32_t i = 0; i < count; ++i)
            bits.push_back(1);
        // Each block ends on a whole byte. For n = 48 in version 3 the main block has 8 + 4 + 4 +
        // 96 = 112 bits (14 bytes) and the auxiliary one 64 (8 bytes), which with the 5 leading
        // bytes makes 27.
        while (bits.size() % 8 != 0)
            bits.push_back(0);
        for (std::size_t i = 0; i < bits.size(); i += 8) {
            std::uint8_t b = 0;
            for (int k = 0; k < 8; ++k)
                b = static_cast<std::uint8_t>((b << 1) | bits[i + k]);
            p.push_back(b);
        }
    };
    block(2 * n);
    block(n);
    return p;
}

// GoogleTest builds a new fixture for each test, so no bitrate or back-end carries over from one
// test to the next, only between packets of the same test.
struct Fixture : ::testing::Test {
    std::unique_ptr<ZozuzoriBlockDecoder> decoder = std::make_unique<ZozuzoriBlockDecoder>(nullptr, nullptr);
    std::unique_ptr<DecodeContext> context = std::make_unique<DecodeContext>();

    std::unique_ptr<TRP::Packet> resetPacket(
        std::int32_t version, std::uint32_t bitrate, std::uint8_t history, std::uint32_t n = 48)
    {
        auto packet = std::make_unique<TRP::Packet>();
        packet->version = version;
        packet->reset = true;
        // Five timestamp ticks per codec-rate sample: 48 samples last 240 ticks.
        packet->duration = n * 5; // at 192 kHz
        // The bitrate is big-endian, so 320 goes out as 1, 64. With the flags byte at 0 the block
        // has its full length, 5 + 2 × 18 = 41 bytes.
        std::uint8_t wire[41]
            = {255, 255, static_cast<std::uint8_t>(bitrate >> 8), static_cast<std::uint8_t>(bitrate), 0};
        for (int c = 0; c < 2; ++c) {
            for (int k = 0; k < 16; ++k)
                wire[5 + 18 * c + k] = history;
            wire[5 + 18 * c + 16] = 128;
            wire[5 + 18 * c + 17] = 128;
        }
        EXPECT_EQ(packet->resetInfo.extract(wire, version), 41u);
        const auto payload = silentPayload(n, version);
        std::copy(payload.begin(), payload.end(), packet->payload.begin());
        packet->payloadBytes = static_cast<std::int32_t>(payload.size());
        return packet;
    }

    // A failed decode leaves errorState set, so this runs before each new reset packet. It touches
    // only the context: the decoder keeps its back-end and the last known bitrate.
    void open()
    {
        context->free = false;
        context->errorState = false;
        context->expectedTimestamp = 0;
    }
};

TEST_F(Fixture, SilentResetPacketDecodesToSilenceOnBothBackEnds)
{
    for (std::int32_t version : {1, 3}) {
        open();
        auto packet = resetPacket(version, 320, 128);
        decoder->decodeResetPacket(*packet, *context);
        ASSERT_FALSE(context->errorState) << version;
        EXPECT_EQ(decoder->lastSamples(), 48u);
        // Planes lie 32768 floats apart. History bytes of 128 stand for zero, so with zero
        // residuals the output must be exactly 0, not just close to it.
        for (std::uint32_t i = 0; i < 48; ++i)
            for (int plane = 0; plane < 3; ++plane)
                EXPECT_EQ(decoder->codecRatePlanes()[plane * 32768 + i], 0.0f);
        EXPECT_EQ(context->expectedTimestamp, 240u);
        EXPECT_NEAR(context->pilotGain, 0.18f, 1e-7f);
        EXPECT_NEAR(context->rdsGain, 0.09f, 1e-7f);
    }
}

TEST_F(Fixture, WorkerChannelMatchesTheCallingThreadsChannel)
{
    // Both channels get the same seed and the same residuals: channel 1 (rebuilt on the worker)
    // must equal channel 0 (rebuilt on this thread) bit for bit, and stay finite.
    for (std::int32_t version : {2, 3}) {
        open();
        auto packet = resetPacket(version, 400, 200);
        decoder->decodeResetPacket(*packet, *context);
        ASSERT_FALSE(context->errorState);
        for (std::uint32_t i = 0; i < 48; ++i) {
            EXPECT_EQ(decoder->codecRatePlanes()[i], decoder->codecRatePlanes()[32768 + i]) << i;
            EXPECT_TRUE(std::isfinite(decoder->codecRatePlanes()[i]));
            EXPECT_EQ(decoder->codecRatePlanes()[3 * 32768 + i], decoder->codecRatePlanes()[4 * 32768 + i]);
        }
        // A following data packet continues the stream.
        auto data = resetPacket(version, 400, 200);
        // The same payload serves as a data packet once the flag is cleared; its timestamp must
        // then be where the reset packet ended.
        data->reset = false;
        data->timestamp = context->expectedTimestamp;
        EXPECT_TRUE(decoder->decodePacket(*data, *context));
    }
}

TEST_F(Fixture, BackEndsAreKeptAcrossResetsAndReleasedOnAKindChange)
{
    open();
    decoder->decodeResetPacket(*resetPacket(1, 320, 128), *context);
    const auto* first = decoder->doubleBackEnd();
    ASSERT_NE(first, nullptr);
    open();
    // Versions 1 and 2 both use the double back-end, so the address must not change; version 3
    // switches to the float one.
    decoder->decodeResetPacket(*resetPacket(2, 320, 128), *context);
    EXPECT_EQ(decoder->doubleBackEnd(), first);
    open();
    decoder->decodeResetPacket(*resetPacket(3, 320, 128), *context);
    EXPECT_TRUE(decoder->hasFloatDecoder());
    EXPECT_FALSE(decoder->hasDoubleDecoder());
}

TEST_F(Fixture, BitrateClampsChangesAndUnknownRate)
{
    open();
    // This case has to come first: a new decoder has no earlier rate to fall back on, whereas the
    // 0 at the end of the test keeps 1000.
    decoder->decodeResetPacket(*resetPacket(1, 0, 128), *context);
    EXPECT_TRUE(context->errorState); // no bitrate known: nothing decoded, context refused
    EXPECT_EQ(context->version, 1);
    EXPECT_NEAR(context->pilotGain, 0.18f, 1e-7f);

    open();
    // The upper limit depends on the version: 576 for version 1, 1000 for version 3.
    decoder->decodeResetPacket(*resetPacket(1, 700, 128), *context);
    EXPECT_EQ(decoder->status().streamBitrate.load(), 576u);
    open();
    decoder->decodeResetPacket(*resetPacket(3, 1200, 128), *context);
    EXPECT_EQ(decoder->status().streamBitrate.load(), 1000u);
    open();
    decoder->decodeResetPacket(*resetPacket(3, 0, 128), *context); // keeps the known rate
    EXPECT_FALSE(context->errorState);
    EXPECT_EQ(context->bitrate, 1000u);
}

TEST_F(Fixture, PacketsWithoutABackEndFailInsteadOfReplayingOldAudio)
{
    open();
    auto data = resetPacket(3, 320, 128);
    // No reset packet has come before this one, so there is no back-end to decode it.
    data->reset = false;
    EXPECT_FALSE(decoder->decodePacket(*data, *context));
    EXPECT_TRUE(context->errorState);

    open();
    decoder->decodeResetPacket(*resetPacket(0, 320, 128), *context); // version 0: back-end not here
    EXPECT_TRUE(context->errorState);
}

TEST_F(Fixture, EveryTruncationOfAPayloadFailsCleanly)
{
    open();
    auto reset = resetPacket(3, 320, 128);
    decoder->decodeResetPacket(*reset, *context);
    ASSERT_FALSE(context->errorState);
    const auto full = static_cast<std::uint32_t>(reset->payloadBytes);
    for (std::uint32_t len = 0; len < full; ++len) {
        auto data = resetPacket(3, 320, 128);
        data->reset = false;
        data->payloadBytes = static_cast<std::int32_t>(len);
        // Each length gets its own copy, because a failure marks the context it was given and
        // would spoil the next round.
        auto c = std::make_unique<DecodeContext>(*context);
        EXPECT_FALSE(decoder->decodePacket(*data, *c)) << len;
        EXPECT_TRUE(c->errorState);
    }
    // Too many samples for one packet.
    auto big = resetPacket(3, 320, 128);
    big->duration = 20481 * 5;
    auto c = std::make_unique<DecodeContext>(*context);
    EXPECT_FALSE(decoder->decodePacket(*big, *c));
}

TEST(StreamResetInfoTest, WireFormsAndTruncations)
{
    EXPECT_EQ(TRP::expandExtraScale(32), 32);
    EXPECT_EQ(TRP::expandExtraScale(33), 34);
    EXPECT_EQ(TRP::expandExtraScale(64), 128);
    // Codes 160 and 255 are 95 apart, and 8192 + 95 × 512 = 56832.
    EXPECT_EQ(TRP::expandExtraScale(160), 8192);
    EXPECT_EQ(TRP::expandExtraScale(255), 56832);

    // 33 bytes of short reset block, 3 of extra scale and value, 2 of ancillary length and 1
    // ancillary byte, 39 in all.
    std::vector<std::uint8_t> wire(33 + 3 + 2 + 1);
    for (std::size_t i = 0; i < 33; ++i)
        wire[i] = static_cast<std::uint8_t>(i + 1);
    wire[4] = StreamResetInfo::enhancedStream | StreamResetInfo::extraFollows | StreamResetInfo::ancillaryFollows;
    wire[33] = 100;
    // Unlike the ancillary length, the extra value is big-endian: 1 × 256 + 64 = 320.
    wire[34] = 0x01;
    wire[35] = 0x40;
    wire[36] = 1; // ancillary length 1, little-endian
    wire[37] = 0;
    TRP::Packet info;
    info.version = 3;
    info.reset = true;
    ASSERT_TRUE(info.readBody(wire));
    EXPECT_EQ(info.payloadOffset, static_cast<std::int32_t>(wire.size()));
    // The short block is spread out to the full 41-byte layout: bytes 0 to 16 stay in place, 17 to
    // 20 are filled with zeros, and wire byte 17, which holds 18, moves to 21. By the last byte
    // the shift has grown to 8, from 32 to 40.
    EXPECT_EQ(info.resetInfo.bytes[16], 17);
    for (int i = 17; i < 21; ++i)
        EXPECT_EQ(info.resetInfo.bytes[i], 0);
    EXPECT_EQ(info.resetInfo.bytes[21], 18);
    EXPECT_EQ(info.resetInfo.bytes[40], 33);
    EXPECT_TRUE(info.extraPresent);
    EXPECT_EQ(info.extraScale, TRP::expandExtraScale(100));
    EXPECT_EQ(info.extraValue, 320);
    // Every proper prefix, 0 to 38 bytes, must be refused, including one that lacks only the
    // ancillary byte.
    for (std::size_t len = 0; len < wire.size(); ++len)
        EXPECT_FALSE(info.readBody(std::span(wire.data(), len))) << len;
    // Versions below 3 always carry the full block.
    std::vector<std::uint8_t> full(41, 0);
    full[4] = StreamResetInfo::enhancedStream;
    StreamResetInfo block;
    EXPECT_EQ(block.extract(full, 2), 41u);
}

} // namespace
