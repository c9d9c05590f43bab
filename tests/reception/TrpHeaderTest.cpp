/*
 * Checks how the headers of data and recovery packets are read from raw bytes. Fixed byte vectors
 * pin the bit layout on their own; headers built by the zoztest writer then go back through the
 * parser, and shortened or altered copies cover refusal. The last tests cover the looser shape
 * check and the flag bits of byte 1 that tell recovery and reset packets apart.
 */
#include "reception/TrpHeader.h"

#include "tests/reception/StreamWriter.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A wrong status is reported with EXPECT, so the header still comes back and the caller's field
// checks run too.
TRP::Header parsed(const Bytes& bytes, TRP::HeaderStatus expected = TRP::HeaderStatus::ok)
{
    TRP::Header h;
    EXPECT_EQ(TRP::parseHeader(bytes, h), expected);
    return h;
}

// Vectors worked out by hand from the bit layout, independent of both writer and parser.
TEST(TrpHeader, ParsesHandWorkedVectors)
{
    {
        const auto h = parsed({0x01, 0x02, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06});
        EXPECT_EQ(h.version, 1);
        EXPECT_TRUE(h.pilotEnabled);
        EXPECT_EQ(h.timestamp, 0x01020304u);
        EXPECT_EQ(h.duration, 0x0506u);
        EXPECT_EQ(h.headerLength, 8);
    }
    {
        // Version 3 puts a level flag bit ahead of the timestamp. It is 0 here, so the level reads
        // 1 and the rest sits one bit late: 01 02 03 04 appears as 00 81 01 82 0. 1 + 32 + 16 = 49
        // bits take 7 bytes, 9 with the first two.
        const auto h = parsed({0x03, 0x02, 0x00, 0x81, 0x01, 0x82, 0x02, 0x83, 0x00});
        EXPECT_EQ(h.timestamp, 0x01020304u);
        EXPECT_EQ(h.duration, 0x0506u);
        EXPECT_FLOAT_EQ(h.level, 1.0f);
        EXPECT_EQ(h.headerLength, 9);
    }
    {
        // With the flag set, 11 level bits follow: ff f is the flag and 2047, and 2047 / 2047
        // squared is 1. The timestamp then starts on a half byte. 12 + 48 = 60 bits take 8 bytes,
        // 10 in all.
        const auto h = parsed({0x03, 0x02, 0xff, 0xf0, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60});
        EXPECT_FLOAT_EQ(h.level, 1.0f);
        EXPECT_EQ(h.timestamp, 0x01020304u);
        EXPECT_EQ(h.duration, 0x0506u);
        EXPECT_EQ(h.headerLength, 10);
    }
    {
        // Bit 0x01 of byte 1 puts 17 bits of seconds and 20 bits of fraction ahead of the level
        // flag. The first 17 bits hold 1, the next 20 hold 2, and the level is 3. 37 + 12 + 48 =
        // 97 bits take 13 bytes, 15 in all.
        const auto h
            = parsed({0x03, 0x43, 0x00, 0x00, 0x80, 0x00, 0x14, 0x01, 0x80, 0x00, 0x00, 0x02, 0x00, 0x02, 0x80});
        EXPECT_TRUE(h.reset);
        EXPECT_TRUE(h.timePresent);
        EXPECT_EQ(h.timeSeconds, 1u);
        EXPECT_FLOAT_EQ(h.timeFraction, 2.0f / 1'048'575.0f * 65'536.0f);
        EXPECT_FLOAT_EQ(h.level, (3.0f / 2047.0f) * (3.0f / 2047.0f));
        EXPECT_EQ(h.timestamp, 4u);
        EXPECT_EQ(h.duration, 5u);
        EXPECT_EQ(h.headerLength, 15);
    }
    {
        // Version 2 has no level flag, so the timestamp follows the fraction directly: 37 + 48 =
        // 85 bits take 11 bytes, 13 in all.
        const auto h = parsed({0x02, 0x03, 0x00, 0x00, 0x80, 0x00, 0x10, 0x00, 0x00, 0x00, 0x20, 0x00, 0x28});
        EXPECT_EQ(h.timeSeconds, 1u);
        EXPECT_EQ(h.timestamp, 4u);
        EXPECT_EQ(h.duration, 5u);
        EXPECT_EQ(h.headerLength, 13);
    }
    {
        // In version 0 the low bit of byte 1 is the top bit of the timestamp, not a time flag;
        // setting it turns 1 into 2'147'483'649. The duration likewise begins in the last bit of
        // byte 5, so a final 08 00 means 0x0800 >> 1 = 1024.
        const auto h = parsed({0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00});
        EXPECT_EQ(h.timestamp, 1u);
        EXPECT_EQ(h.duration, 0u);
        EXPECT_FALSE(h.timePresent);
        EXPECT_EQ(parsed({0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00}).timestamp, 2'147'483'649u);
        const auto reset = parsed({0x00, 0x43, 0x00, 0x00, 0x00, 0x02, 0x08, 0x00});
        EXPECT_TRUE(reset.reset);
        EXPECT_TRUE(reset.pilotEnabled);
        EXPECT_EQ(reset.timestamp, 0x80000001u);
        EXPECT_EQ(reset.duration, 1024u);
    }
}

TEST(TrpHeader, EveryVariantRoundTripsThroughTheWriter)
{
    struct Variant {
        std::uint8_t version;
        bool time, level;
        int length;
    };
    // Version 0 has no time variant because its timestamp uses that flag bit. Version 3 with time
    // but no level still spends the level flag: 37 + 1 + 48 = 86 bits, which round up to the same
    // 13 bytes as version 2.
    const Variant variants[] = {{0, false, false, 8}, {1, false, false, 8}, {1, true, false, 13}, {2, false, false, 8},
        {2, true, false, 13}, {3, false, false, 9}, {3, false, true, 10}, {3, true, false, 13}, {3, true, true, 15}};
    for (const Variant& v : variants) {
        zoztest::DataHeaderFields f;
        f.version = v.version;
        f.reset = true;
        f.secondHalfDelta = true;
        f.noSecondaryChannel = false;
        f.padding = 2;
        f.pilotEnabled = true;
        f.timePresent = v.time;
        // Seconds and fraction have all 17 and 20 bits set, the largest values that fit. The full
        // fraction reads as exactly 65'536, since it is divided by 1'048'575 before scaling.
        f.timeSeconds = 131'071;
        f.timeFraction = 1'048'575;
        f.levelPresent = v.level;
        f.level = 1000;
        f.timestamp = 0xfedc'ba98u;
        f.duration = 0xabcd;
        const Bytes bytes = zoztest::writeDataHeader(f);
        ASSERT_EQ(bytes.size(), static_cast<std::size_t>(v.length));
        SCOPED_TRACE(testing::Message() << "version " << int(v.version) << " time " << v.time << " level " << v.level);
        const auto h = parsed(bytes);
        EXPECT_EQ(h.headerLength, v.length);
        EXPECT_EQ(h.version, v.version);
        EXPECT_TRUE(h.reset);
        EXPECT_TRUE(h.secondHalfDelta);
        EXPECT_FALSE(h.noSecondaryChannel);
        EXPECT_EQ(h.padding, 2);
        EXPECT_TRUE(h.pilotEnabled);
        EXPECT_EQ(h.timestamp, 0xfedc'ba98u);
        EXPECT_EQ(h.duration, 0xabcdu);
        EXPECT_EQ(h.timePresent, v.time);
        EXPECT_EQ(h.timeSeconds, v.time ? 131'071u : 0u);
        EXPECT_FLOAT_EQ(h.timeFraction, v.time ? 65'536.0f : 0.0f);
        EXPECT_FLOAT_EQ(h.level, v.level ? (1000.0f / 2047.0f) * (1000.0f / 2047.0f) : 1.0f);
    }
}

TEST(TrpHeader, EveryTruncationIsRefusedWithoutReadingPastTheEnd)
{
    zoztest::DataHeaderFields f;
    f.version = 3;
    f.timePresent = true;
    f.levelPresent = true;
    f.timestamp = 77;
    const Bytes full = zoztest::writeDataHeader(f);
    ASSERT_EQ(full.size(), 15u);
    for (std::size_t n = 0; n < full.size(); ++n) {
        // A copy of exactly n bytes, so that AddressSanitizer sees any read beyond them.
        const Bytes cut(full.begin(), full.begin() + n);
        TRP::Header h;
        const auto status = TRP::parseHeader(cut, h);
        // Below 8 bytes no version can be complete. From 8 to 14 the flags are readable and show
        // that this header needs 15, hence the other status.
        EXPECT_EQ(status, n < 8 ? TRP::HeaderStatus::tooShort : TRP::HeaderStatus::truncated) << n;
        EXPECT_EQ(h.headerLength, 0) << n;
    }
    EXPECT_EQ(parsed(full).timestamp, 77u);
}

TEST(TrpHeader, RefusesVersionsAboveThree)
{
    Bytes bytes = zoztest::dataPacket(1, 2);
    bytes[0] = 4;
    const auto h = parsed(bytes, TRP::HeaderStatus::newerVersion);
    EXPECT_EQ(h.version, 4);
    EXPECT_EQ(h.headerLength, 0);
}

TEST(TrpHeader, RecoveryHeaderFieldsOffByteBoundaries)
{
    // A single kind bit precedes the timestamp, so the fields after it all straddle bytes: 1 + 32
    // + 16 + 3 * 8 = 73 bits take 10 bytes, 11 with the version.
    const Bytes bytes = zoztest::writeRecoveryHeader(3, 123'456'789, 1024, 2, 10, 3);
    EXPECT_EQ(bytes, (Bytes{0x03, 0x83, 0xad, 0xe6, 0x8a, 0x82, 0x00, 0x01, 0x05, 0x01, 0x80}));
    EXPECT_TRUE(TRP::isRecoveryPacket(bytes));
    TRP::RecoveryHeader r;
    ASSERT_TRUE(TRP::parseRecoveryHeader(bytes, r));
    EXPECT_EQ(r.version, 3);
    EXPECT_EQ(r.timestamp, 123'456'789u);
    EXPECT_EQ(r.duration, 1024u);
    EXPECT_EQ(r.row, 2);
    EXPECT_EQ(r.k, 10);
    EXPECT_EQ(r.m, 3);
    EXPECT_EQ(r.headerLength, 11);

    for (std::size_t n = 0; n < 11; ++n) {
        const Bytes cut(bytes.begin(), bytes.begin() + n);
        TRP::RecoveryHeader c;
        EXPECT_FALSE(TRP::parseRecoveryHeader(cut, c)) << n;
    }
}

TEST(TrpHeader, TellsThePacketShapeEverySenderGivesFromAnythingElse)
{
    auto withPadding = [](Bytes b) {
        b[1] |= 0x04;
        return b;
    };
    auto withVersion = [](Bytes b, std::uint8_t v) {
        b[0] = v;
        return b;
    };
    const Bytes data = zoztest::dataPacket(1'000, 2040);
    const Bytes recovery = zoztest::writeRecoveryHeader(2, 5'000, 2040, 1, 4, 2); // row 1 of 2
    const std::string text = "hello";
    struct Case {
        const char* name;
        Bytes bytes;
        bool shaped;
    };
    // Versions up to 15 pass here although parseHeader refuses those above 3, so a newer sender is
    // still recognised. Recovery rows count from 0, so row 2 of 2 is out; 200 + 100 = 300 rows
    // exceed 256.
    const std::vector<Case> cases{
        {"data packet", zoztest::dataPacket(1'000, 2040), true},
        {"reset packet", zoztest::resetPacket(1'000, 2040), true},
        {"data packet of a newer version", withVersion(zoztest::dataPacket(1'000, 2040), 4), true},
        {"highest plausible version", withVersion(zoztest::dataPacket(1'000, 2040), 15), true},
        {"first byte of no version", withVersion(zoztest::dataPacket(1'000, 2040), 16), false},
        {"padding bits set", withPadding(zoztest::dataPacket(1'000, 2040)), false},
        {"truncated header", Bytes(data.begin(), data.begin() + 7), false},
        {"recovery packet", recovery, true},
        {"recovery row beyond its count", zoztest::writeRecoveryHeader(2, 5'000, 2040, 2, 4, 2), false},
        {"recovery without data rows", zoztest::writeRecoveryHeader(2, 5'000, 2040, 0, 0, 2), false},
        {"recovery of more than 256 rows", zoztest::writeRecoveryHeader(2, 5'000, 2040, 0, 200, 100), false},
        {"recovery of no duration", zoztest::writeRecoveryHeader(2, 5'000, 0, 0, 4, 2), false},
        {"truncated recovery header", Bytes(recovery.begin(), recovery.begin() + 10), false},
        {"text", Bytes(text.begin(), text.end()), false},
        {"empty", Bytes{}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TRP::looksLikeStreamPacket(c.bytes), c.shaped) << c.name;
}

TEST(TrpHeader, KindIsTakenFromByteOne)
{
    EXPECT_FALSE(TRP::isRecoveryPacket(Bytes{}));
    EXPECT_FALSE(TRP::isRecoveryPacket(Bytes{0x80})); // too short: a data packet
    EXPECT_TRUE(TRP::isRecoveryPacket(Bytes{0x00, 0x80}));
    EXPECT_TRUE(TRP::isResetDataPacket(Bytes{0x00, 0x40}));
    // 0xc0 carries both the recovery bit 0x80 and the reset bit 0x40; the recovery bit decides.
    EXPECT_FALSE(TRP::isResetDataPacket(Bytes{0x00, 0xc0}));
}

} // namespace
