#pragma once

#include "web/WebConnection.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class ReplyWriter;

// What a reply waits for before its first bytes leave: a head that depends on what the request
// did while its reply was gathered.
class ReplyStart {
public:
    virtual void replyStarts(ReplyWriter& reply) = 0;

protected:
    ~ReplyStart() = default;
};

// The writers of every reply of the web server: raw senders, the "200 OK" head, error pages and
// the message writers that serve replies over a plain connection and over an upgraded WebSocket
// alike. One writer belongs to one connection and is used by one worker at a time.
//
// On a WebSocket the text writers gather text and send it in frames of up to half a megabyte;
// the binary writer leads a message's first frame with a 16-bit big-endian status word (0 for
// control-API data, else the HTTP code of an error page). On a plain connection the same calls
// send the bytes unframed, so handlers call them the same way on both kinds of connection.
class ReplyWriter {
public:
    // Text is sent as a non-final frame once the queue would reach this many bytes.
    static constexpr std::size_t textFlushThreshold = 524288;
    // Longest error-page body over a WebSocket: its even length must fit 16 bits with the status.
    static constexpr std::size_t maxStatusBody = 65534;

    enum class CacheForm { oneHour, noCache };

    static constexpr std::string_view oneHourCacheLine = "Cache-Control: hmax-age=3600\r\n";
    static constexpr std::string_view noCacheLines
        = "Cache-Control: no-cache, no-store, must-revalidate\r\nPragma: no-cache\r\nExpires: 0\r\n";
    static constexpr std::string_view sessionErrorBody = "Session is no longer active. If you are trying to remotely "
                                                         "control Zozuzori, use (fake) session ID -1, so /update-1/...";

    // `webSocket`: replies are framed (only after a completed handshake). `fixedRecords`: the
    // connection reads fixed 14-byte request records (its request path began with
    // "FAKEWEBSOCKET"); without a handshake their replies go out as bare bytes.
    ReplyWriter(WebConnection& connection, bool webSocket);
    ReplyWriter(WebConnection& connection, bool webSocket, bool fixedRecords);

    bool webSocket() const noexcept { return webSocket_; }
    bool fixedRecords() const noexcept { return fixedRecords_; }
    // The connection carries many requests (either of the two above): the control APIs then send
    // no "200 OK" head.
    bool channel() const noexcept { return webSocket_ || fixedRecords_; }
    bool failed() const noexcept { return connection_.failed(); }
    bool messageInProgress() const noexcept { return messageInProgress_; }
    WebConnection& connection() noexcept { return connection_; }

    // Raw senders: the bytes as they stand, unframed.
    bool sendString(std::string_view text);
    bool sendBytes(std::span<const std::uint8_t> bytes);

    // "HTTP/1.0 200 OK" head with the content type, the cache lines and, when asked, the gzip line.
    bool sendHeader(std::string_view contentType, CacheForm cache, bool gzip = false);
    static std::string header(std::string_view contentType, CacheForm cache, bool gzip);

    // An error page: the status line, a fixed head and the body on a plain connection; on a
    // WebSocket one binary frame of status word, body and a pad byte to an even length (or, while
    // a message is in progress, its final continuation frame without status word).
    bool sendStatusPage(int code, std::string_view statusText, std::string_view body);
    // The same with the framing chosen explicitly (the 500 page is always plain HTTP).
    bool sendStatusPage(bool framed, int code, std::string_view statusText, std::string_view body);

    // Queues reply text; sends the queue as a non-final piece first when the text would bring it to
    // the threshold. A text larger than the threshold is split.
    void queueWebSocketText(std::string_view text);
    // Sends the queued text as one frame (FIN when final) and empties the queue; on a plain
    // connection sends the queued bytes, if any.
    bool flushWebSocketText(bool final);
    // Sends one piece of a binary message: on a WebSocket the first piece of a message carries the
    // status word in front of the data; on a plain connection the data alone.
    bool sendBinaryMessage(std::span<const std::uint8_t> data, bool final, std::uint16_t status);

    // One whole text message beside the queued text; nothing on a plain connection.
    bool sendTextMessage(std::string_view text);

    // `start` runs once, right before the first bytes or frame of the reply leave, whichever
    // writer sends them; resetForRequest forgets it.
    void startWith(ReplyStart* start) noexcept { start_ = start; }

    // Drops queued text and ends any message state; used when a new request starts on the
    // connection.
    void resetForRequest() noexcept;

private:
    void starting();

    WebConnection& connection_;
    ReplyStart* start_ = nullptr;
    bool webSocket_;
    bool fixedRecords_;
    bool messageInProgress_ = false;
    std::vector<std::uint8_t> queued_;
    std::vector<std::uint8_t> scratch_;
};
