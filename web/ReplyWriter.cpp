/*
 * Sends replies through one connection, as bare bytes or as WebSocket frames, so that callers need
 * not tell the two apart. Every sending path first runs starting(), which lets a pending
 * ReplyStart put its head in front. Text collects in queued_ until a flush, while binary pieces
 * and error pages are built in scratch_ and go out at once. messageInProgress_ links the calls: it
 * records whether the last frame left a message open, and so whether the next binary one needs a
 * status word.
 */
#include "web/ReplyWriter.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace {

constexpr std::size_t frameReserve = 18;

std::span<const std::uint8_t> bytesOf(std::string_view text) noexcept
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

} // namespace

ReplyWriter::ReplyWriter(WebConnection& connection, bool webSocket)
    : ReplyWriter(connection, webSocket, false)
{
}

ReplyWriter::ReplyWriter(WebConnection& connection, bool webSocket, bool fixedRecords)
    : connection_(connection)
    , webSocket_(webSocket)
    , fixedRecords_(fixedRecords)
{
    queued_.reserve(textFlushThreshold + 2048);
}

void ReplyWriter::resetForRequest() noexcept
{
    queued_.clear();
    start_ = nullptr;
}

// The pointer is cleared before the callback runs, because a callback that sends through this
// writer comes back here and would otherwise start itself again without end.
void ReplyWriter::starting()
{
    if (start_ != nullptr)
        std::exchange(start_, nullptr)->replyStarts(*this);
}

bool ReplyWriter::sendString(std::string_view text)
{
    starting();
    return connection_.sendRaw(bytesOf(text));
}

bool ReplyWriter::sendBytes(std::span<const std::uint8_t> bytes)
{
    starting();
    return connection_.sendRaw(bytes);
}

bool ReplyWriter::sendTextMessage(std::string_view text)
{
    starting();
    if (!webSocket_)
        return true;
    return connection_.sendFrame(false, true, bytesOf(text));
}

std::string ReplyWriter::header(std::string_view contentType, CacheForm cache, bool gzip)
{
    std::string head = "HTTP/1.0 200 OK\r\nContent-Type: ";
    head += contentType;
    head += "\r\n";
    head += cache == CacheForm::oneHour ? oneHourCacheLine : noCacheLines;
    if (gzip)
        head += "Content-Encoding: gzip\r\n";
    head += "\r\n";
    return head;
}

bool ReplyWriter::sendHeader(std::string_view contentType, CacheForm cache, bool gzip)
{
    return sendString(header(contentType, cache, gzip));
}

bool ReplyWriter::sendStatusPage(int code, std::string_view statusText, std::string_view body)
{
    return sendStatusPage(webSocket_, code, statusText, body);
}

bool ReplyWriter::sendStatusPage(bool framed, int code, std::string_view statusText, std::string_view body)
{
    starting();
    // Plain HTTP is used when the caller asks for it, even on a WebSocket, and whenever the
    // connection is not framed at all.
    if (!framed || !webSocket_) {
        char line[64];
        // With the status text cut to 40 characters the line fits the 64 bytes even for the
        // longest int: 9 + 11 + 1 + 40 + 2, and the terminating zero.
        const int n = std::snprintf(line, sizeof line, "HTTP/1.0 %d %.*s\r\n", code,
            static_cast<int>(std::min<std::size_t>(statusText.size(), 40)), statusText.data());
        std::string page(line, static_cast<std::size_t>(std::max(n, 0)));
        page += "Content-Type: text/html\r\n\r\n";
        page += body;
        return sendString(page);
    }
    body = body.substr(0, std::min(body.size(), maxStatusBody));
    scratch_.clear();
    // A new message leads with the code, high byte first: 404 goes out as 0x01 0x94. A message
    // already open had its first frame earlier, so its last piece carries the body alone.
    if (!messageInProgress_) {
        scratch_.push_back(static_cast<std::uint8_t>((code >> 8) & 0xFF));
        scratch_.push_back(static_cast<std::uint8_t>(code & 0xFF));
    }
    scratch_.insert(scratch_.end(), body.begin(), body.end());
    // A body of 5 bytes gets one pad byte, making 8 with the status word; the word itself is even
    // and does not alter the parity.
    if (body.size() % 2 != 0)
        scratch_.push_back(0); // the body's terminating zero pads it to an even length
    messageInProgress_ = false;
    return connection_.sendFrame(true, true, scratch_);
}

void ReplyWriter::queueWebSocketText(std::string_view text)
{
    while (!text.empty()) {
        // The threshold counts the 18 bytes that the outgoing buffer keeps for a frame header.
        if (frameReserve + queued_.size() + text.size() >= textFlushThreshold && !queued_.empty())
            flushWebSocketText(false);
        // A text that alone reaches the threshold goes out in pieces just below it.
        const std::size_t room = textFlushThreshold - frameReserve - 1 - queued_.size();
        // With an empty queue the room is 524288 - 18 - 1 = 524269 bytes. A text of 600000 bytes
        // thus sends 524269 at once and leaves 75731 queued for a later flush.
        const std::size_t take = std::min(text.size(), room);
        queued_.insert(queued_.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(take));
        text.remove_prefix(take);
        if (!text.empty())
            flushWebSocketText(false);
    }
}

bool ReplyWriter::flushWebSocketText(bool final)
{
    starting();
    bool ok = true;
    // A WebSocket gets a frame even when the queue is empty, so a final flush can close a message
    // whose text has already left.
    if (webSocket_) {
        ok = connection_.sendFrame(false, final, queued_);
        messageInProgress_ = !final;
    } else if (!queued_.empty()) {
        ok = connection_.sendRaw(queued_);
    }
    queued_.clear();
    return ok;
}

bool ReplyWriter::sendBinaryMessage(std::span<const std::uint8_t> data, bool final, std::uint16_t status)
{
    starting();
    if (!webSocket_)
        return connection_.sendRaw(data);
    bool ok;
    // Only the first piece is copied, to put the status in front; later pieces are sent straight
    // from the caller's data, and their status argument is ignored.
    if (!messageInProgress_) {
        scratch_.clear();
        scratch_.push_back(static_cast<std::uint8_t>(status >> 8));
        scratch_.push_back(static_cast<std::uint8_t>(status & 0xFF));
        scratch_.insert(scratch_.end(), data.begin(), data.end());
        ok = connection_.sendFrame(true, final, scratch_);
    } else {
        ok = connection_.sendFrame(true, final, data);
    }
    messageInProgress_ = !final;
    return ok;
}
