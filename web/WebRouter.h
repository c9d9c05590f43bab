#pragma once

#include "web/LogViewer.h"
#include "web/ReplyWriter.h"
#include "web/RequestMutex.h"
#include "web/WebApplication.h"
#include "web/WebFiles.h"
#include "web/WebSessions.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ZozuzoriLogger {
class Logger;
}

// The request pass of the web server: takes the instance prefix off the path, waits for the
// request mutex, checks that the parameter model is built and runs the first URL rule that
// matches. The rules, in order:
//   "/websocket" (exact)  500 NO WEBSOCKETS      "/log" (exact)   302 to "/log/"
//   "/log/" (exact)       log list               "/log/<name>"    one log file (without the mutex);
//                         "/log/<session>/" and "/log/<session>/<name>" the same for a page's session
//   "/ov" (exact, or with "?<session>"), "/objects.js", "/old_objects.js", "/update", "/json", "/left/", "/right/":
//                         the application's pages and control APIs
//   "/empty/"             the logo page          "/image/", "/files/"  built-in files
//   "/favicon.ico"        the store's icon       other "/..."    store, "/modern/" or "/html/" files
//   anything else         404 "Page not found"
// On an upgraded WebSocket only the status pages and the application's replies are framed; the
// plain-HTTP replies of the other routes would corrupt the channel, so those routes answer a
// WebSocket frame with the framed 404.
class WebRouter {
public:
    static constexpr auto requestMutexWait = std::chrono::milliseconds(2000);
    static constexpr std::string_view exampleAddress = "198.51.100.211";

    struct Parts {
        WebFiles* files = nullptr;
        LogViewer* logs = nullptr;
        WebApplication* application = nullptr;
        WebSessions* sessions = nullptr;
        RequestMutex* requestMutex = nullptr;
        ZozuzoriLogger::Logger* logger = nullptr;
    };

    explicit WebRouter(Parts parts);

    // One request pass for a path (a request target after the "/zivuzod" rule, or a frame's
    // payload up to its first NUL).
    void handleRequest(std::string_view path, ReplyWriter& reply, RequestFacts facts = {});
    // The application's route of a path (instance prefix taken off), if it is one.
    static std::optional<ApplicationRoute> applicationRouteOf(std::string_view path) noexcept;

    // The path part of a request target: after the first "/zivuzod", when there is one.
    static std::string_view pathOfTarget(std::string_view target) noexcept;
    // Takes "/instance<N>" off a path; returns the instance index (N - 1 when N > 0, else 0).
    static int takeInstancePrefix(std::string_view& path) noexcept;
    // The whole 403 page for a peer outside the whitelist, quoting its address.
    static std::string deniedPage(std::string_view peerAddress);

    static constexpr std::string_view logoPage
        = "<html><body bgcolor=#000000><table cellpadding=0 cellspacing=0 border=0 width=100% height=100%><tr "
          "valign=middle><td align=center><img src=\"/image/zivuzod.png\" "
          "width=\"75%\"></td></tr></table></body></html>";

private:
    void route(std::string_view path, WebRequest& request, ReplyWriter& reply);
    void serveApplication(ApplicationRoute route, const WebRequest& request, ReplyWriter& reply);
    // Whether the log pages may be sent to a request of this session; when not, the refusal is sent.
    bool mayReadLogs(WebSessions::SessionId session, ReplyWriter& reply);
    void serveFileRoute(std::string_view path, ReplyWriter& reply);

    Parts parts_;
};
