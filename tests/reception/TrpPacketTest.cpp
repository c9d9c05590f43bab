/*
 * Checks how the part of a datagram after the header is split into reset block, extra bytes,
 * ancillary block and payload. The tests build datagrams piece by piece, parse the header and pass
 * it with the same bytes to frameBody, in that order, because the header's version and reset flag
 * decide what the body holds. Some tests reuse one Packet to show that framing leaves no remains
 * of the previous datagram.
 */
#include "reception/PacketFraming.h"

#include "tests/reception/StreamWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// False stands for a refused header as well as a refused body; the caller cannot tell which.
bool frame(const Bytes& bytes, TRP::Packet& packet)
{
    TRP::Header h;
    if (TRP::parseHeader(bytes, h) != TRP::HeaderStatus::ok)
        return false;
    return TRP::frameBody(bytes, h, packet);
}

// Versions 1 and 2 give 8 bytes here and version 3 gives 9, for its level flag bit. The payload
// offsets checked below count from the end of the header, so they do not change with this.
Bytes header(std::uint8_t version, bool reset)
{
    zoztest::DataHeaderFields f;
    f.version = version;
    f.reset = reset;
    f.timestamp = 4096;
    f.duration = 2040;
    return zoztest::writeDataHeader(f);
}

TEST(TrpPacket, DefaultPacketIsZeroExceptLevelAndExtraScale)
{
    const TRP::Packet p;
    EXPECT_TRUE(std::all_of(p.payload.begin(), p.payload.end(), [](auto b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(p.resetInfo.bytes.begin(), p.resetInfo.bytes.end(), [](auto b) { return b == 0; }));
    EXPECT_FLOAT_EQ(p.level, 1.0f);
    EXPECT_EQ(p.extraScale, 1);
    EXPECT_EQ(p.timestamp, 0u);
    EXPECT_FALSE(p.recovered);
}

TEST(TrpPacket, ExtraScaleDoublingRule)
{
    // The pairs fit a step of 1 up to 32 that then doubles every 16 codes: 96 gives 512 and has a
    // step of 32, so 100 gives 512 + 4 * 32 = 640. 255 fits a step that stays at 512 from 160 on:
    // 8192 + 95 * 512 = 56'832.
    const std::pair<int, int> cases[]
        = {{0, 0}, {32, 32}, {33, 34}, {48, 64}, {64, 128}, {100, 640}, {128, 2048}, {255, 56'832}};
    for (auto [e, scale] : cases)
        EXPECT_EQ(TRP::expandExtraScale(static_cast<std::uint8_t>(e)), scale) << e;
}

TEST(TrpPacket, CompactResetBlockWidensOnlyInVersionThree)
{
    const Bytes block = zoztest::resetBlock(StreamResetInfo::enhancedStream);
    Bytes expected = block;
    // The full block is 5 bytes plus 18 for each of two channels, 41 in all. The compact one
    // leaves out the last 4 history bytes per channel, 17 to 20 and 35 to 38, so it has 33;
    // widening puts zeros there and keeps the codes in place.
    std::fill(expected.begin() + 17, expected.begin() + 21, 0);
    std::fill(expected.begin() + 35, expected.begin() + 39, 0);
    const Bytes payload{9, 8, 7};

    TRP::Packet v3;
    ASSERT_TRUE(
        frame(zoztest::concat(zoztest::concat(header(3, true), zoztest::compactResetBlock(block)), payload), v3));
    EXPECT_EQ(Bytes(v3.resetInfo.bytes.begin(), v3.resetInfo.bytes.end()), expected);
    EXPECT_EQ(v3.payloadOffset, 33);
    EXPECT_EQ(v3.payloadBytes, 3);
    EXPECT_EQ(Bytes(v3.payload.begin(), v3.payload.begin() + 3), payload);

    // Version 2 always sends the whole block, whatever the flag says.
    TRP::Packet v2;
    ASSERT_TRUE(frame(zoztest::concat(zoztest::concat(header(2, true), block), payload), v2));
    EXPECT_EQ(Bytes(v2.resetInfo.bytes.begin(), v2.resetInfo.bytes.end()), block);
    EXPECT_EQ(v2.payloadOffset, 41);
    EXPECT_EQ(v2.payloadBytes, 3);

    // The back-ends get the channel records as fields: 16 history bytes, then the two codes; the
    // compact form carries the first 12 history bytes only.
    for (const auto& [packet, historyBytes] : {std::pair{&v3, 12}, std::pair{&v2, 16}}) {
        const ChannelResetRecords records = packet->resetInfo.channelRecords();
        for (std::size_t c = 0; c < 2; ++c) {
            SCOPED_TRACE(::testing::Message() << "history bytes " << historyBytes << " channel " << c);
            const std::size_t at = 5 + 18 * c;
            for (std::size_t k = 0; k < 16; ++k)
                EXPECT_EQ(records[c].history[k], k < static_cast<std::size_t>(historyBytes) ? block[at + k] : 0) << k;
            EXPECT_EQ(records[c].rRCode, block[at + 16]);
            EXPECT_EQ(records[c].qSCode, block[at + 17]);
        }
    }
}

TEST(TrpPacket, ExtraBytesAndAncillaryBlockAreFramed)
{
    const Bytes block = zoztest::resetBlock(StreamResetInfo::extraFollows | StreamResetInfo::ancillaryFollows);
    // Code 100 expands to 640, and the value is high byte first: 0x03e8 = 1000. The ancillary
    // length below is low byte first, so 05 00 means 5.
    const Bytes extra{100, 0x03, 0xe8};
    const Bytes ancillary{0x05, 0x00, 1, 2, 3, 4, 5};
    const Bytes payload{0xaa, 0xbb};
    Bytes bytes = zoztest::concat(header(1, true), block);
    bytes = zoztest::concat(zoztest::concat(zoztest::concat(bytes, extra), ancillary), payload);
    TRP::Packet p;
    ASSERT_TRUE(frame(bytes, p));
    EXPECT_TRUE(p.extraPresent);
    EXPECT_EQ(p.extraScale, 640);
    EXPECT_EQ(p.extraValue, 1000);
    EXPECT_TRUE(p.ancillaryPresent);
    EXPECT_EQ(p.ancillaryOffset, 41 + 3 + 2) << "the bytes after the length field";
    EXPECT_EQ(p.ancillaryLength, 5);
    EXPECT_EQ(p.payloadOffset, 41 + 3 + 7);
    EXPECT_EQ(p.payloadBytes, 2);
    EXPECT_EQ(p.payload[0], 0xaa);
    EXPECT_EQ(p.payload[1], 0xbb);
    EXPECT_EQ(p.payload[2], 0);
    EXPECT_EQ(p.headerLength, 8);
    EXPECT_EQ(p.timestamp, 4096u);
    EXPECT_EQ(p.duration, 2040u);
    EXPECT_TRUE(p.reset);

    // Every truncation either frames a shorter payload or is refused; none reads past the end.
    for (std::size_t n = 8; n < bytes.size(); ++n) {
        const Bytes cut(bytes.begin(), bytes.begin() + n);
        TRP::Packet c;
        const bool ok = frame(cut, c);
        // The datagram has 8 + 41 + 3 + 7 + 2 = 61 bytes. From 59 on the blocks are whole and
        // framing succeeds, at 59 with an empty payload; a cut inside a block is refused.
        EXPECT_EQ(ok, n >= bytes.size() - payload.size()) << n;
        if (ok)
            EXPECT_EQ(c.payloadBytes, static_cast<int>(n - (bytes.size() - payload.size())));
    }

    // The next packet without a block leaves nothing of this one's behind.
    ASSERT_TRUE(frame(zoztest::concat(header(1, false), payload), p));
    EXPECT_FALSE(p.ancillaryPresent);
    EXPECT_EQ(p.ancillaryLength, 0);
}

TEST(TrpPacket, AncillaryLengthBeyondTheDatagramIsRefused)
{
    const Bytes block = zoztest::resetBlock(StreamResetInfo::ancillaryFollows);
    for (const Bytes& length : {Bytes{0xff, 0xff}, Bytes{0x06, 0x00}}) {
        Bytes bytes = zoztest::concat(zoztest::concat(header(1, true), block), length);
        bytes.insert(bytes.end(), 5, 0x11); // one byte short of a 6-byte block
        TRP::Packet p;
        EXPECT_FALSE(frame(bytes, p));
    }
}

TEST(TrpPacket, PayloadIsCutAtTwoKilobytesButCountedWhole)
{
    Bytes bytes = header(1, false);
    for (int i = 0; i < 2100; ++i)
        bytes.push_back(static_cast<std::uint8_t>(i));
    TRP::Packet p;
    ASSERT_TRUE(frame(bytes, p));
    // payloadBytes reports what arrived, so it must not be taken as the number of bytes kept in
    // payload.
    EXPECT_EQ(p.payloadBytes, 2100);
    EXPECT_EQ(p.payloadOffset, 0);
    EXPECT_EQ(p.payload[2047], static_cast<std::uint8_t>(2047));
}

TEST(TrpPacket, ReframingClearsWhatTheLastPacketLeft)
{
    TRP::Packet p;
    const Bytes block = zoztest::resetBlock(StreamResetInfo::extraFollows);
    // After the three extra bytes 64, 0, 1 comes a payload of four bytes, longer than the next
    // one, so stale bytes would show.
    ASSERT_TRUE(frame(zoztest::concat(zoztest::concat(header(1, true), block), Bytes{64, 0, 1, 5, 5, 5, 5}), p));
    ASSERT_TRUE(p.extraPresent);
    ASSERT_TRUE(frame(zoztest::dataPacket(8192, 2040, 2), p));
    EXPECT_FALSE(p.reset);
    EXPECT_FALSE(p.extraPresent);
    EXPECT_EQ(p.extraScale, 1);
    EXPECT_EQ(p.resetInfo.flags(), 0);
    EXPECT_EQ(p.payload[2], 0); // the old payload's third byte is gone
}

} // namespace
