/*
 * Compares the sender's wire-format writers with fixed byte strings and with the code that reads
 * them on the receiving side. Protection is held to a worked example, data headers go through the
 * receiver's parser, and recovery rows go through padding, the erasure code and removal of the
 * padding. The last test joins these steps: it encodes a tone stream, takes packets out of its
 * first block and rebuilds them from the recovery datagrams.
 */
#include "tools/WireFormat.h"
#include "reception/ErasureCode.h"
#include "reception/TrpHeader.h"
#include "tools/TestStream.h"

#include <gtest/gtest.h>

#include <set>

using namespace zoztools;

namespace {

// A worked example of the protected form, key 00 01 .. 0f: one enciphered block after the clear
// version byte, the four-byte tail in clear.
TEST(Protection, MatchesWorkedExample)
{
    // 20 bytes become 21: the version byte, a 16-byte block and the tail 18 19 1a 1b. The block
    // has room for the 15 bytes 02 to 17 and the one check byte, which is computed over everything
    // after the version byte.
    const std::vector<std::uint8_t> plain = {0x01, 0x02, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x10, 0x11, 0x12, 0x13,
        0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b};
    const std::vector<std::uint8_t> wire = {0x01, 0x3d, 0x2f, 0x8f, 0xc1, 0x03, 0xf3, 0xe7, 0x6c, 0xd9, 0x97, 0x48,
        0x5f, 0x17, 0x2b, 0xd5, 0xb8, 0x18, 0x19, 0x1a, 0x1b};
    const auto key = parseHexKey("000102030405060708090A0B0c0d0e0f");
    ASSERT_TRUE(key);
    EXPECT_EQ(checkByte(std::span(plain).subspan(1)), 0x8d);
    EXPECT_EQ(protect(plain, *key), wire);
    const std::uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(checkByte(check), 0xF4); // the CRC-8 check value of "123456789"
}

TEST(Protection, RefusesMalformedKeys)
{
    // Lengths 0, 31 and 33 come first, then 32 characters with one that is no hex digit. The last
    // three are also 32 long, with a space or sign opening a pair of digits: " a", "-f" and "+f"
    // would pass a general number conversion such as strtoul, so each character has to be checked.
    for (const char* text :
        {"", "000102030405060708090a0b0c0d0e0", "000102030405060708090a0b0c0d0e0f0", "000102030405060708090a0b0c0d0e0g",
            "00010203040506070809 a0b0c0d0e0f", "000102030405060708090a0b0c0d0e-f", "000102030405060708090a0b0c0d0e+f"})
        EXPECT_FALSE(parseHexKey(text)) << text;
}

// Header fields written here come back through the receiver's parser.
TEST(DataHeader, RoundTripsThroughTheReceiversParser)
{
    struct Case {
        DataHeaderFields fields;
        std::size_t length;
    };
    std::vector<Case> cases;
    DataHeaderFields plain;
    plain.version = 1;
    // Close enough to 2^32 that adding the duration of 2040 wraps, so the upper bits of the
    // timestamp have to survive.
    plain.timestamp = 0xfffffff0u;
    plain.duration = 2040;
    cases.push_back({plain, 8});
    // Each case copies the one before and adds to it. The time raises the header from 8 to 13
    // bytes, the level from 13 to 15.
    DataHeaderFields timed = plain;
    timed.version = 2;
    timed.reset = true;
    timed.timePresent = true;
    // The last second of a day; it needs 17 bits, and the fraction below, 2^20 - 1, needs 20.
    timed.timeSeconds = 86399;
    timed.timeFraction = 1048575;
    cases.push_back({timed, 13});
    DataHeaderFields levelled = timed;
    levelled.version = 3;
    levelled.levelPresent = true;
    levelled.level = 1023;
    levelled.secondHalfDelta = true;
    levelled.noSecondaryChannel = true;
    cases.push_back({levelled, 15});
    for (const Case& c : cases) {
        const auto bytes = writeDataHeader(c.fields);
        TRP::Header h;
        ASSERT_EQ(TRP::parseHeader(bytes, h), TRP::HeaderStatus::ok);
        EXPECT_EQ(static_cast<std::size_t>(h.headerLength), c.length);
        EXPECT_EQ(h.version, c.fields.version);
        EXPECT_EQ(h.reset, c.fields.reset);
        EXPECT_EQ(h.secondHalfDelta, c.fields.secondHalfDelta);
        EXPECT_EQ(h.noSecondaryChannel, c.fields.noSecondaryChannel);
        EXPECT_EQ(h.pilotEnabled, c.fields.pilotEnabled);
        EXPECT_EQ(h.timePresent, c.fields.timePresent);
        EXPECT_EQ(h.timeSeconds, c.fields.timePresent ? c.fields.timeSeconds : 0u);
        // The parser delivers the square of the carried ratio: 1023 / 2047 is about 0.49976, so
        // about 0.24976 is expected. A header without the field must read as 1, which leaves a
        // signal multiplied by it unchanged.
        const float level = c.fields.levelPresent ? float(c.fields.level) / 2047.0f : 1.0f;
        EXPECT_FLOAT_EQ(h.level, level * level);
        EXPECT_EQ(h.timestamp, c.fields.timestamp);
        EXPECT_EQ(h.duration, c.fields.duration);
    }
}

// Row form of the padding rule: the count sits in the last byte(s), its width in byte 1.
TEST(RecoveryRow, PadsAndCountsAsTheReceiverUndoesIt)
{
    // The fill value 0x11 has bits 2 and 3 clear, so whatever the mask 0x0c finds in byte 1 was
    // put there by the padding.
    const std::vector<std::uint8_t> packet(100, 0x11);
    // 104 - 100 = 4 bytes are added, and the count includes the byte that holds it.
    const auto one = recoveryRowOf(packet, 104);
    EXPECT_EQ(one[1] & 0x0c, 0x04);
    EXPECT_EQ(one.back(), 4);
    // 300 does not fit in one byte, so the width becomes 2 and the count is stored high byte
    // first: 1 * 256 + 44.
    const auto two = recoveryRowOf(packet, 400);
    EXPECT_EQ(two[1] & 0x0c, 0x08);
    EXPECT_EQ(two[398] * 256 + two[399], 300);
    const auto exact = recoveryRowOf(packet, 100);
    EXPECT_EQ(exact, packet);
}

// A block of k tone packets loses up to m of them; the recovery packets rebuild them through the
// receiving side's use of the same code, byte for byte after the padding is taken off.
TEST(RecoveryRows, RebuildLostPacketsOfABlock)
{
    TestStreamOptions options;
    options.encoder.version = 3;
    options.k = 5;
    options.m = 3;
    const auto datagrams = encodeToneDatagrams(options, 0.2);
    std::vector<Datagram> data;
    std::vector<Datagram> recovery;
    for (const auto& d : datagrams) {
        if (d.recovery) {
            recovery.push_back(d);
            continue;
        }
        data.push_back(d);
    }
    ASSERT_GE(data.size(), 5u);
    ASSERT_GE(recovery.size(), 3u);

    TRP::RecoveryHeader header;
    ASSERT_TRUE(TRP::parseRecoveryHeader(recovery[0].bytes, header));
    // Ties the first recovery packet to the first data packet, which is what lets the code below
    // take data[0] to data[4] as its block.
    EXPECT_EQ(header.timestamp, data[0].timestamp);
    EXPECT_EQ(header.duration, data[0].duration);
    EXPECT_EQ(header.k, 5);
    EXPECT_EQ(header.m, 3);
    const std::size_t rowLength = recovery[0].bytes.size() - recoveryHeaderLength;
    EXPECT_EQ(rowLength % 8, 0u);

    // Row 0 is the XOR of the data rows, as any sender computes it.
    std::vector<std::uint8_t> xorRow(rowLength, 0);
    for (int i = 0; i < 5; ++i) {
        // Data packets may be shorter than the row, so each is padded to the common length before
        // it is combined.
        const auto row = recoveryRowOf(data[i].bytes, rowLength);
        for (std::size_t b = 0; b < rowLength; ++b)
            xorRow[b] ^= row[b];
    }
    EXPECT_TRUE(std::equal(xorRow.begin(), xorRow.end(), recovery[0].bytes.begin() + recoveryHeaderLength));

    // Losses of one, two and three packets, up to m = 3. As many recovery rows stand in as packets
    // are lost, so the code gets exactly k = 5 rows each time.
    for (const std::set<int>& lost : {std::set<int>{0}, std::set<int>{1, 3}, std::set<int>{0, 2, 4}}) {
        // The rows below hold bare pointers into these buffers, so storage has to outlive them and
        // is filled completely before they are made.
        std::vector<std::vector<std::uint8_t>> storage;
        std::vector<ErasureCode::Row> rows;
        for (int i = 0; i < 5; ++i)
            if (!lost.count(i))
                storage.push_back(recoveryRowOf(data[i].bytes, rowLength));
        for (std::size_t r = 0; r < lost.size(); ++r)
            storage.emplace_back(recovery[r].bytes.begin() + recoveryHeaderLength, recovery[r].bytes.end());
        // Walks storage in the order it was filled. With packets 1 and 3 lost, the row numbers are
        // 0, 2, 4 for data and then 5, 6 for recovery.
        int next = 0;
        for (int i = 0; i < 5; ++i)
            if (!lost.count(i))
                rows.push_back({storage[next++].data(), static_cast<std::uint8_t>(i)});
        for (std::size_t r = 0; r < lost.size(); ++r)
            rows.push_back({storage[next++].data(), static_cast<std::uint8_t>(5 + r)});
        ErasureCode code;
        ASSERT_EQ(code.rebuild(5, 3, rows, rowLength), ErasureCode::ok);
        // After the rebuild, an entry that went in as 5 + r is looked up by the number of the lost
        // data row it now carries.
        for (const auto& row : rows) {
            if (!lost.count(row.row))
                continue;
            const std::uint8_t* p = row.data;
            const int width = (p[1] >> 2) & 3;
            const std::size_t added = width == 0 ? 0
                : width == 1                     ? p[rowLength - 1]
                                                 : p[rowLength - 2] * 256 + p[rowLength - 1];
            std::vector<std::uint8_t> restored(p, p + rowLength - added);
            // Clears the width bits that padding set in byte 1; without this the restored packet
            // would differ from the sent one there.
            restored[1] &= 0xf3;
            EXPECT_EQ(restored, data[row.row].bytes) << "row " << int(row.row);
        }
    }
}

} // namespace
