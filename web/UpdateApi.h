#pragma once

#include "web/RequestMutex.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

class ControlRequest;
class Param;
class ReplyWriter;
class WaveRenderContext;
class WebSessions;

// The binary control API "/update<session>/<group>/<group>/...". A group names one widget by a
// widget word in upper-case hexadecimal (identifier in bits 0-15, forced bit 16, initial bit 17,
// view index from bit 18, signed) and may carry decimal numbers after commas; it ends with "/".
// Each group applies its numbers to the parameter and appends the parameter's record of 16-bit
// little-endian words when it has something to report to the viewer (numbers the viewer may not
// apply are reported by the record, its editable bit clear): a header of six words (widget
// type, body length low and high, identifier, view index, state bits active | enabled << 1 |
// editable << 2 | initial << 3), the label and the widget description when initial, the value
// data when due, then the word 9999.
//
// On plain HTTP the octet-stream head goes first and the words follow; on a WebSocket the words
// form one binary message whose first frame carries the status word 0. The reply leaves in parts
// whenever more than 131,072 words are buffered after a record; until then it waits, so that a
// log-in among the groups gives the session a fresh id that the head names (ControlRequest).
class UpdateApi {
public:
    static constexpr int firstWord = 18; // words 0 to 17 stay free, as the framing reserve
    static constexpr int partWords = 131072;
    static constexpr std::size_t bufferWords = 526336 / 2;
    static constexpr std::uint16_t endOfRecord = 9999;
    static constexpr int maxValues = 2048;
    static constexpr std::size_t maxLabel = 100;
    // Reports per request of bad characters and unknown identifiers; further ones are counted.
    static constexpr int maxReports = 4;
    static constexpr std::size_t reportedText = 64;

    static constexpr std::string_view header = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";

    explicit UpdateApi(ControlRequest& request);
    ~UpdateApi();
    UpdateApi(const UpdateApi&) = delete;
    UpdateApi& operator=(const UpdateApi&) = delete;

    // The whole request: `path` begins with "/update".
    // `lock` holds the request mutex, which is given up while the request waits for the
    // viewer's display refresh; null: the wait holds whatever the caller holds.
    void handle(std::string_view path, ReplyWriter& reply, WebSessions& sessions,
        std::unique_lock<RequestMutex>* lock = nullptr);

    // The groups of one request (the text after the first "/" that follows the session id) for
    // viewer g, with the rows mutex held: applies them and sends every word as the reply's parts.
    void runGroups(std::string_view groups, int viewer, ReplyWriter& reply);

    struct Counters {
        std::uint64_t badCharacters = 0;
        std::uint64_t unknownWidgets = 0;
        std::uint64_t droppedRecords = 0;
    };
    const Counters& counters() const noexcept { return counters_; }

    // Where the bad-character reports go (the standard error stream).
    std::FILE* reportStream = stderr;

private:
    void endGroup(int viewer, int count, ReplyWriter& reply, std::string_view rest);
    void applyWidgetUpdate(Param& param, int viewer, int count);
    void sendPart(ReplyWriter& reply, bool final);
    void reportBadCharacter(std::string_view rest);

    ControlRequest& request_;
    std::unique_ptr<std::uint16_t[]> words_;
    std::array<std::int32_t, maxValues> values_{};
    std::unique_ptr<WaveRenderContext> render_;
    int position_ = firstWord;
    int lastRecordEnd_ = firstWord;
    int reports_ = 0;
    int popups_ = 0;
    Counters counters_;
};
