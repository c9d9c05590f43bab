#pragma once

#include "web/RequestMutex.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

class ControlRequest;
class Param;
class ReplyWriter;
class WebSessions;

// The JSON control API "/json<session>/<URL-encoded object>": an outer object whose quoted keys are
// parameter identifiers, each with an object of pairs "new_value" (the value to set, always a
// quoted string) and "forced" (ignored). Entries are applied in text order, each as its closing
// brace is read and with the program's update step at once, and reported in one object "{ "
// members joined by ", " " }\n" with the state, value and display text of each named parameter as
// the program keeps it, or an error member. Only quoted strings carry
// values; strings have no escapes.
//
// Every text written into the reply is escaped for JSON, so the reply is valid JSON whatever the
// parameters hold; a new value that is not a number leaves a numeric parameter unchanged. A row the
// viewer's rights do not show is reported by its state alone, as the binary API reports it: under
// password protection a client that has not logged in (the remote-control viewer -1 included) reads
// no more than a page that has not. A new value that changes nothing because the viewer may not
// change the row, the row takes none, or the value is not one it takes, is refused in a member
// field "refused" saying why; so is one the program put back after the row took it
// (ControlApiHost::refusal: GPS mode on a card that cannot play it). The
// reply's head waits for its text, which is queued until the entries are applied (unless it
// passes half a megabyte first), so that a log-in among them gives the session a fresh id that
// the head names (ControlRequest).
class JsonApi {
public:
    static constexpr std::string_view header = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n";
    static constexpr int maxDepth = 7;
    static constexpr int maxPairs = 8;

    explicit JsonApi(ControlRequest& request);

    // The whole request: `path` begins with "/json".
    // `lock` holds the request mutex, which is given up while the request waits for the
    // viewer's display refresh; null: the wait holds whatever the caller holds.
    void handle(std::string_view path, ReplyWriter& reply, WebSessions& sessions,
        std::unique_lock<RequestMutex>* lock = nullptr);

    // The object text (still URL-encoded) for viewer g, with the rows mutex held: decodes, parses,
    // applies and sends the reply text (without the HTTP head).
    void answer(std::string_view encoded, int viewer, ReplyWriter& reply);

    // URL decoding: "+" is a blank, "%" and two characters one byte (hexadecimal digits in either
    // case, any other character counting 0). An escape cut by the end of the text gives what it has
    // decoded ("%" alone stays "%", "%" and one character that character's value times 16) and
    // ends the text there.
    static std::string urlDecode(std::string_view text);

    // A log-in: the object {"login": {"user": "<name>", "password": "<digest>"}} (the digest as the
    // pages make it from the password, with the name as salt).
    struct LogInEntry {
        std::string_view user;
        std::string_view password;
    };
    // The log-in a decoded request text holds, when it is one.
    static std::optional<LogInEntry> logInEntry(std::string_view text);

private:
    // Checks the name and password (the brake first), then logs the session's viewer in, taking a
    // slot for a page that has none yet (that of a page not logged in, when every slot is in use).
    // The reply is the one member "login" with "value" "1" (logged in) or "0" and a "text" saying
    // what happened; a log-in gives the session a fresh id, named in the head.
    void logIn(const LogInEntry& entry, std::int64_t sessionId, ReplyWriter& reply, WebSessions& sessions);

    struct Pair {
        std::string_view key;
        std::string_view value;
        bool hasKey = false;
        bool hasValue = false;
    };

    void member(std::string_view body);
    void errorMember(std::string_view name);
    // An entry object closed: returns false when the parse must end at once.
    bool processEntry();
    class MemberWriter;

    // Applies the entry's new value, when it has one, and writes the row's member.
    void reportParameter(Param& param, std::int32_t id, const std::string_view* newValue);
    void stateFields(std::string& out, const Param& param, bool enabled);
    void textField(std::string& out, const Param& param);

    ControlRequest& request_;
    ReplyWriter* reply_ = nullptr;
    int viewer_ = 0;
    bool firstMember_ = true;
    bool stop_ = false;
    std::string text_;
    std::string scratch_;
    std::array<Pair, maxPairs> pairs_{};
    std::string_view idText_;
    bool hasId_ = false;
};
