// Version-0 streams through the block decoder: reset step, entropy stage, legacy back-end, step
// feedback and store, against the plain reference of the reconstruction.
#include "codec/ZozuzoriBlockDecoder.h"
#include "tests/codec/CodecTestSupport.h"
#include "tests/codec/LegacyCodecReference.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr std::uint32_t samplesPerPacket = 96; // 480 output samples at 192 kHz

struct LegacyStream {
    std::uint32_t bitrate;
    std::uint64_t timestamp = 1000;
    std::uint8_t history[16];
    std::uint8_t rRCode = 120, qSCode = 60;
    bool secondHalfDelta = false;
    bool noSecondaryChannel = false;
    std::mt19937 random{7};
    std::vector<std::int32_t> q[3];

    explicit LegacyStream(std::uint32_t b)
        : bitrate(b)
    {
        for (int k = 0; k < 16; ++k)
            history[k] = static_cast<std::uint8_t>(120 + k);
    }

    zoztest::LegacyReference* sender = nullptr; // chooses the indices when set
    double phase = 0.0;

    std::unique_ptr<TRP::Packet> next(bool reset, std::int32_t limit)
    {
        if (sender != nullptr) {
            // Three tones, quantised as a sender would: a stream that stays in range.
            std::vector<double> target[3];
            for (int c = 0; c < 3; ++c) {
                target[c].resize(samplesPerPacket);
                for (std::uint32_t i = 0; i < samplesPerPacket; ++i)
                    target[c][i] = 0.4 * std::sin(0.05 * (c + 1) * (phase + i));
            }
            phase += samplesPerPacket;
            zoztest::LegacyReference copy = *sender;
            copy.encode(target, q, limit);
        } else {
            for (auto& channel : q) {
                channel.assign(samplesPerPacket, 0);
                for (auto& v : channel) {
                    const auto m
                        = static_cast<std::int32_t>(random() % 10 == 0 ? random() % (limit + 1) : random() % 3);
                    v = random() % 2 ? -m : m;
                }
            }
            for (int i = 10; i < 30; ++i)
                q[2][i] = 0; // a run in the second block
        }
        if (noSecondaryChannel)
            std::fill(q[2].begin(), q[2].end(), 0);
        const auto payload = zoztest::legacyPayload(zoztest::legacyAlphabet(bitrate < 64 ? 64 : bitrate), q[0], q[1],
            q[2], secondHalfDelta, noSecondaryChannel);
        auto p = zoztest::packet(0, timestamp, samplesPerPacket * 5, payload,
            reset ? zoztest::resetBlock(bitrate, 0, history, rRCode, qSCode) : std::vector<std::uint8_t>{});
        p->secondHalfDelta = secondHalfDelta;
        p->noSecondaryChannel = noSecondaryChannel;
        timestamp += samplesPerPacket * 5;
        return p;
    }
};

struct LegacyBlockDecoder : ::testing::Test {
    std::unique_ptr<ZozuzoriBlockDecoder> decoder = std::make_unique<ZozuzoriBlockDecoder>(nullptr, nullptr);

    // Decodes `packets` packets of the stream and compares every block with the reference.
    void decodeAgainstReference(LegacyStream& stream, int packets)
    {
        auto context = zoztest::openContext(stream.timestamp);
        zoztest::LegacyReference reference;
        reference.reset(stream.bitrate < 64 ? 64 : stream.bitrate, stream.history, stream.rRCode, stream.qSCode);
        const std::int32_t limit = static_cast<std::int32_t>(reference.levels.size()) - 1; // largest index with a level
        stream.sender = &reference;
        for (int i = 0; i < packets; ++i) {
            SCOPED_TRACE(i);
            auto p = stream.next(i == 0, limit);
            if (i == 0)
                decoder->decodeResetPacket(*p, *context);
            else
                ASSERT_TRUE(decoder->decodePacket(*p, *context));
            ASSERT_FALSE(context->errorState);
            ASSERT_EQ(context->expectedTimestamp, stream.timestamp);
            std::vector<float> want[3];
            std::vector<double> steps[2];
            const float energy = reference.block(stream.q, want, steps);
            for (int c = 0; c < 3; ++c)
                for (std::uint32_t k = 0; k < samplesPerPacket; ++k)
                    ASSERT_EQ(decoder->codecRatePlanes()[c * ZozuzoriBlockDecoder::planeLength + k], want[c][k])
                        << c << " " << k;
            // The feedback moves both scales; its arithmetic has worked examples of its own.
            auto feedback = std::make_unique<DecodeContext>();
            feedback->bitrate = stream.bitrate; // the budget is the stream's own rate
            feedback->reservoir = reference.balance;
            feedback->doubleCoding[0].qS = reference.scale[0];
            feedback->doubleCoding[1].qS = reference.scale[1];
            LegacyDecoder::adaptSteps(
                2500, static_cast<std::uint32_t>(8 + p->payloadBytes), energy, 2 * samplesPerPacket, *feedback);
            reference.balance = feedback->reservoir;
            reference.scale[0] = feedback->doubleCoding[0].qS;
            reference.scale[1] = feedback->doubleCoding[1].qS;
            ASSERT_EQ(context->doubleCoding[0].qS, reference.scale[0]);
        }
    }
};

// 544-576 kbit/s need the largest alphabet (515 leaves); below 64 kbit/s the stream decodes like
// 64 kbit/s.
TEST_F(LegacyBlockDecoder, StreamsDecodeLikeTheReference)
{
    for (std::uint32_t bitrate : {32u, 64u, 256u, 576u}) {
        SCOPED_TRACE(bitrate);
        LegacyStream stream(bitrate);
        decodeAgainstReference(stream, 6);
        EXPECT_TRUE(decoder->hasLegacyDecoder());
        EXPECT_EQ(decoder->legacyEntropy().turnoverPoint, bitrate <= 64 ? 1 : bitrate >= 544 ? 256 : 8);
    }
    LegacyStream delta(300);
    delta.secondHalfDelta = true;
    decodeAgainstReference(delta, 4);
    LegacyStream noAux(300);
    noAux.noSecondaryChannel = true;
    decodeAgainstReference(noAux, 4);
}

// A legacy stream after one of version 1: the back-end is swapped, and the cell-width planes,
// which the legacy back-end does not write, hold zeros rather than the last stream's widths.
TEST_F(LegacyBlockDecoder, SwitchFromCurrentVersionClearsCellWidths)
{
    zoztest::CodecStream current(1, 400);
    auto first = zoztest::openContext(current.timestamp);
    decoder->decodeResetPacket(*current.next(true), *first);
    ASSERT_FALSE(first->errorState);
    ASSERT_TRUE(decoder->hasDoubleDecoder());
    LegacyStream stream(128);
    decodeAgainstReference(stream, 2);
    EXPECT_FALSE(decoder->hasDoubleDecoder());
    for (int p = 3; p < 5; ++p)
        for (std::uint32_t k = 0; k < samplesPerPacket; ++k)
            ASSERT_EQ(decoder->codecRatePlanes()[p * ZozuzoriBlockDecoder::planeLength + k], 0.0f);
}

// An escape whose magnitude has no level (the escape field reaches 2^bits - 1, the table fewer)
// fails the packet; so does a packet whose version has no back-end.
TEST_F(LegacyBlockDecoder, IndexWithoutLevelFailsThePacket)
{
    LegacyStream stream(64); // 18 levels, 5 escape bits
    auto context = zoztest::openContext(stream.timestamp);
    decoder->decodeResetPacket(*stream.next(true, 17), *context);
    ASSERT_FALSE(context->errorState);
    stream.q[0][5] = 18;
    const auto payload = zoztest::legacyPayload(zoztest::legacyAlphabet(64), stream.q[0], stream.q[1], stream.q[2]);
    auto bad = zoztest::packet(0, stream.timestamp, samplesPerPacket * 5, payload);
    EXPECT_FALSE(decoder->decodePacket(*bad, *context));
    EXPECT_TRUE(context->errorState);

    auto other = zoztest::openContext(0);
    other->version = 0;
    auto versionOne = zoztest::packet(1, 0, samplesPerPacket * 5, payload);
    EXPECT_FALSE(decoder->decodePacket(*versionOne, *other));
}

TEST_F(LegacyBlockDecoder, NoAllocationAfterTheBackEndExists)
{
    LegacyStream stream(256);
    auto context = zoztest::openContext(stream.timestamp);
    decoder->decodeResetPacket(*stream.next(true, 40), *context);
    ASSERT_FALSE(context->errorState);
    std::vector<std::unique_ptr<TRP::Packet>> packets;
    for (int i = 0; i < 10; ++i)
        packets.push_back(stream.next(false, 40));
    auto second = zoztest::openContext(stream.timestamp);
    auto reset = stream.next(true, 40);
    zoztest::AllocationScope counter;
    for (auto& p : packets)
        EXPECT_TRUE(decoder->decodePacket(*p, *context));
    decoder->decodeResetPacket(*reset, *second);
    EXPECT_EQ(counter.count(), 0u);
    EXPECT_FALSE(second->errorState);
}

} // namespace
