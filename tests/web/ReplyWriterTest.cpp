/*
 * Checks the bytes that the reply writer produces on a plain HTTP connection and on a WebSocket.
 * The fake connection keeps plain output in raw and each frame, with its first byte and payload,
 * in frames. On a WebSocket the writer remembers whether a message is open, so the order of calls
 * decides whether a frame starts a message or continues one.
 */
#include "web/ReplyWriter.h"

#include "FakeConnection.h"

#include <gtest/gtest.h>

namespace {

using webtest::FakeConnection;

TEST(ReplyWriter, HeadsAndStatusPagesOnPlainConnections)
{
    FakeConnection connection(false);
    ReplyWriter reply(connection, false);
    // The last argument adds the gzip line; the second call below leaves it out and gets none.
    reply.sendHeader("text/css", ReplyWriter::CacheForm::oneHour, true);
    EXPECT_EQ(connection.raw,
        "HTTP/1.0 200 OK\r\nContent-Type: text/css\r\nCache-Control: hmax-age=3600\r\n"
        "Content-Encoding: gzip\r\n\r\n");
    connection.raw.clear();
    reply.sendHeader("text/html; charset=UTF-8", ReplyWriter::CacheForm::noCache);
    EXPECT_EQ(connection.raw,
        "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache, "
        "no-store, must-revalidate\r\nPragma: no-cache\r\nExpires: 0\r\n\r\n");
    connection.raw.clear();
    reply.sendStatusPage(404, "NOT FOUND", "Page not found");
    EXPECT_EQ(connection.raw, "HTTP/1.0 404 NOT FOUND\r\nContent-Type: text/html\r\n\r\nPage not found");
    // The text and binary writers send their bytes unframed.
    connection.raw.clear();
    reply.queueWebSocketText("{ ");
    reply.queueWebSocketText("}\n");
    reply.flushWebSocketText(true);
    const std::uint8_t words[] = {1, 0, 2, 0};
    reply.sendBinaryMessage(words, true, 0);
    // The length 8 is given because the text contains zero bytes, at which a plain literal would
    // end. There is no status word on a plain connection.
    EXPECT_EQ(connection.raw, std::string("{ }\n\x01\x00\x02\x00", 8));
    EXPECT_TRUE(connection.frames.empty());
}

TEST(ReplyWriter, StatusPagesOverAWebSocketCarryTheStatusWordAndAPad)
{
    FakeConnection connection(true);
    ReplyWriter reply(connection, true);
    reply.sendStatusPage(404, "NOT FOUND", "Page not found");
    reply.sendStatusPage(409, "SESSION ERROR", ReplyWriter::sessionErrorBody);
    ASSERT_EQ(connection.frames.size(), 2u);
    EXPECT_EQ(connection.frames[0].byte0, 0x82);
    EXPECT_EQ(connection.frames[0].payload, std::string("\x01\x94Page not found", 16));
    // The pad makes the payload even: 2 + 119 is 121, so one zero byte brings it to 122, while 2 +
    // 14 for the page above is 16 and needs none. The status word 0x0199 is 409.
    EXPECT_EQ(ReplyWriter::sessionErrorBody.size(), 119u);
    EXPECT_EQ(connection.frames[1].payload.size(), 122u);
    EXPECT_EQ(connection.frames[1].payload.substr(0, 2), "\x01\x99");
    EXPECT_EQ(connection.frames[1].payload.back(), '\0');

    // While a message is in progress the page ends it, without a status word.
    reply.sendBinaryMessage(std::span<const std::uint8_t>(), false, 0);
    reply.sendStatusPage(404, "NOT FOUND", "Page not found");
    ASSERT_EQ(connection.frames.size(), 4u);
    EXPECT_EQ(connection.frames[2].byte0, 0x02);
    EXPECT_EQ(connection.frames[2].payload, std::string("\0\0", 2));
    EXPECT_EQ(connection.frames[3].byte0, 0x80);
    EXPECT_EQ(connection.frames[3].payload, "Page not found");
    EXPECT_FALSE(reply.messageInProgress());
    // The 500 page is plain HTTP even on a channel.
    reply.sendStatusPage(false, 500, "SERVER ERROR", "500 Server error");
    EXPECT_EQ(connection.raw.substr(0, 30), "HTTP/1.0 500 SERVER ERROR\r\nCon");
}

// Text goes out in frames below half a megabyte (the threshold counts the 18 bytes kept for a
// frame header); the first frame is text, the middle ones continuations, the last one FIN.
TEST(ReplyWriter, LongTextIsSplitAtTheThreshold)
{
    FakeConnection connection(true);
    ReplyWriter reply(connection, true);
    const std::string piece(100000, 'a');
    for (int i = 0; i < 12; ++i)
        reply.queueWebSocketText(piece);
    reply.flushWebSocketText(true);
    // Five pieces and the header space make 500,018 bytes, a sixth would make 600,018. The twelve
    // pieces therefore split into 5, 5 and 2.
    ASSERT_EQ(connection.frames.size(), 3u);
    EXPECT_EQ(connection.frames[0].byte0, 0x01);
    EXPECT_EQ(connection.frames[1].byte0, 0x00);
    EXPECT_EQ(connection.frames[2].byte0, 0x80);
    EXPECT_EQ(connection.frames[0].payload.size(), 500000u); // a sixth piece would reach 524,288
    EXPECT_EQ(connection.frames[1].payload.size(), 500000u);
    EXPECT_EQ(connection.frames[2].payload.size(), 200000u);

    // A single text larger than the threshold is split rather than overrunning anything.
    FakeConnection other(true);
    ReplyWriter big(other, true);
    big.queueWebSocketText(std::string(1200000, 'b'));
    big.flushWebSocketText(true);
    std::size_t total = 0;
    for (const auto& f : other.frames) {
        // Each frame has to stay below the threshold with its 18 header bytes counted, and the
        // total shows that no text was lost in splitting.
        EXPECT_LT(f.payload.size() + 18, ReplyWriter::textFlushThreshold);
        total += f.payload.size();
    }
    EXPECT_EQ(total, 1200000u);
    EXPECT_EQ(other.frames.back().byte0, 0x80);

    // An empty final flush is an empty FIN frame.
    FakeConnection empty(true);
    ReplyWriter none(empty, true);
    none.flushWebSocketText(true);
    ASSERT_EQ(empty.frames.size(), 1u);
    // No frame went out before, so this one both starts and ends the message: text with FIN is
    // 0x81, not the 0x80 of a continuation.
    EXPECT_EQ(empty.frames[0].byte0, 0x81);
    EXPECT_TRUE(empty.frames[0].payload.empty());
}

TEST(ReplyWriter, BinaryMessagesLeadWithTheStatusWordOnce)
{
    FakeConnection connection(true);
    ReplyWriter reply(connection, true);
    const std::uint8_t words[] = {1, 2, 3, 4};
    // The second argument ends the message and the third is the status word. This call is a
    // message of its own; the next one opens a second message, with a status word again, and the
    // third call finishes it with its four bytes alone.
    reply.sendBinaryMessage(words, true, 0);
    reply.sendBinaryMessage(words, false, 0);
    reply.sendBinaryMessage(words, true, 0);
    ASSERT_EQ(connection.frames.size(), 3u);
    EXPECT_EQ(connection.frames[0].byte0, 0x82);
    EXPECT_EQ(connection.frames[0].payload, std::string("\0\0\x01\x02\x03\x04", 6));
    EXPECT_EQ(connection.frames[1].byte0, 0x02);
    EXPECT_EQ(connection.frames[1].payload.size(), 6u);
    EXPECT_EQ(connection.frames[2].byte0, 0x80);
    EXPECT_EQ(connection.frames[2].payload, std::string("\x01\x02\x03\x04", 4));
}

} // namespace
