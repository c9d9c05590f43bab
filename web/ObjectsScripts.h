#pragma once

#include "web/WebSessions.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

class Param;
class ParamRegistry;
class ReplyWriter;
struct HelpTextTable;

// The two generated scripts that declare every widget of the pages to the browser:
//   "/objects.js[?<session>]": the session id, the widget-type and scale-type codes, the largest
//     canvas sizes and the table T from every identifier to its widget type, for the browser
//     application;
//   "/old_objects.js[?<session>]": the classic GUI's widget model: the same definitions, the widget
//     library, one declaration call per row with the row's state, texts and values as the
//     session's viewer sees them, and the rows' published help texts.
// A missing or 0 session id opens a new session, -1 is the remote-control viewer (29), any other id
// must be live or the reply is the fixed 409 text. The browser application's script only hands the
// id out: it takes a slot when the page uses it; the classic widget model is written for its
// viewer, so its id takes a slot at once (a 503 reply when none can be had now). Rows without an identifier and copy
// rows are left out. Plain HTTP only; text is gathered and sent in pieces of just over 32 KB.
class ObjectsScripts {
public:
    static constexpr std::string_view sessionErrorReply
        = "HTTP/1.0 409 SERVER ERROR\r\nContent-Type: application/octet-stream\r\n\r\nSession is no longer active";
    static constexpr std::string_view contentType = "application/javascript; charset=ISO-8859-1";
    static constexpr std::size_t sendThreshold = 32768;

    // `startedMs`: when the program started (ms since 1970), which both scripts tell the page.
    ObjectsScripts(
        ParamRegistry& rows, std::recursive_mutex& rowsMutex, const HelpTextTable& helpTexts, std::int64_t startedMs);

    // `path` begins with "/objects.js" or "/old_objects.js" respectively.
    void writeObjectsJs(std::string_view path, ReplyWriter& reply, WebSessions& sessions);
    void writeOldObjectsJs(std::string_view path, ReplyWriter& reply, WebSessions& sessions);

    // The declaration line of one row for a viewer (a call of the widget library), and its help
    // line (empty when the row has no published help text).
    std::string declaration(const Param& param, int viewer) const;
    std::string helpLine(std::int32_t id) const;

private:
    // The session id of the path's query (a new one without) and, with `seat`, the viewer that
    // holds it; -1 as viewer after the 409 or 503 reply.
    struct Session {
        WebSessions::SessionId id = 0;
        int viewer = -1;
    };
    Session resolveSession(
        std::string_view path, std::size_t nameLength, ReplyWriter& reply, WebSessions& sessions, bool seat);

    ParamRegistry& rows_;
    std::recursive_mutex& rowsMutex_;
    const HelpTextTable& helpTexts_;
    std::int64_t startedMs_;
};
