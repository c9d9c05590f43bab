#pragma once

#include "web/ReplyWriter.h"
#include "web/RequestMutex.h"
#include "web/WebSessions.h"

#include <mutex>
#include <string_view>

// The routes whose replies the parameter pages and the control APIs write; the server finds them,
// holds the request mutex and hands them over.
class RequestMessages;

enum class ApplicationRoute {
    framesetPage, // "/ov", or "/ov?<session>" carrying a page's session to a new port
    objectsScript, // "/objects.js..."
    oldObjectsScript, // "/old_objects.js..."
    update, // "/update..." (binary control API)
    json, // "/json..." (JSON control API)
    menuPage, // "/left/..."
    settingsPage, // "/right/..."
};

// What the server learnt about a request besides its path.
struct RequestFacts {
    bool foreign = false; // a browser sent it for a page of another origin
    bool navigation = false; // it opens a page in a window or frame
    bool unproven = false; // a browser sent it, and nothing shows it came from the decoder's pages
    std::string_view peer; // the client's address as text ("192.0.2.1", "2001:db8::1"); empty: the program's own
};

struct WebRequest {
    std::string_view path; // the routed path: prefixes taken off, the query part kept
    int instanceIndex = 0;
    bool webSocket = false; // a data frame of an upgraded connection
    RequestFacts facts;
    // The request mutex as the router holds it; a handler may give it up while it waits for
    // something that needs none of the shared state (and take it again before going on).
    std::unique_lock<RequestMutex>* lock = nullptr;
};

// What the web server needs of the rest of the program. Called on web worker threads, one at a
// time (under the server's request mutex, which a handler may give up while it waits).
class WebApplication {
public:
    virtual ~WebApplication() = default;
    // The parameter model is built; before that requests get no reply.
    virtual bool ready() const = 0;
    // Writes the whole reply of one of the application's routes. `sessions` is the server's
    // session table.
    virtual void serve(ApplicationRoute route, const WebRequest& request, ReplyWriter& reply, WebSessions& sessions)
        = 0;
    // Whether a request with this session id may read the log files: they name user names and
    // client addresses, so under password protection only the session of a viewer logged in with
    // the right to see the settings may (from the address that holds it). Called under the request
    // mutex.
    virtual bool mayReadLogs(WebSessions::SessionId /*session*/, WebSessions& /*sessions*/) { return true; }
    // Where the log lines that requests cause are summed up; null: the server logs them itself.
    virtual RequestMessages* requestMessages() noexcept { return nullptr; }
};
