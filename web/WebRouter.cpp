/*
 * Decides by the path alone which part of the program answers a request. handleRequest takes off
 * the instance prefix, records the facts and calls route, which tries the log pages, the
 * application's routes, the built-in files and last the general file route. Application routes are
 * served under the request mutex, which route acquires and lends to the handler; log requests need
 * it just for the permission check, and file requests not at all. A request is answered by the
 * first branch that matches, so the order of the tests in route matters.
 */
#include "web/WebRouter.h"

#include "foundation/LogEntry.h"
#include "foundation/Logger.h"
#include "web/RequestMessages.h"
#include "web/RequestPeer.h"
#include "web/UrlNumber.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace {

constexpr std::string_view notFoundText = "Page not found";

bool isDigit(char c) noexcept
{
    return c >= '0' && c <= '9';
}

// A path segment that is a session id: digits, with an optional minus sign.
bool isSessionText(std::string_view text) noexcept
{
    if (text.starts_with('-'))
        text.remove_prefix(1);
    return !text.empty() && text.size() <= 20 && std::all_of(text.begin(), text.end(), isDigit);
}

} // namespace

WebRouter::WebRouter(Parts parts)
    : parts_(parts)
{
}

// Drops everything up to and including the first "/zivuzod" that is a whole segment:
// "/proxy/zivuzod/left/1" becomes "/left/1". A target without such a segment comes back unchanged,
// and one that ends with it gives an empty path.
std::string_view WebRouter::pathOfTarget(std::string_view target) noexcept
{
    // Only a whole path segment counts: "/image/zivuzod.png" names the logo, not the folder.
    constexpr std::string_view folder = "/zivuzod";
    // After a partial match such as "/zivuzod.png" the search resumes one character further on, so
    // a whole segment later in the target is still found.
    for (auto at = target.find(folder); at != std::string_view::npos; at = target.find(folder, at + 1)) {
        const std::size_t end = at + folder.size();
        if (end == target.size() || target[end] == '/' || target[end] == '?') {
            target.remove_prefix(end);
            return target;
        }
    }
    return target;
}

// Shortens the caller's path in place and returns a zero-based index: "/instance2/ov" leaves "/ov"
// and returns 1. Without the prefix the path stays as it is and the index is 0.
int WebRouter::takeInstancePrefix(std::string_view& path) noexcept
{
    constexpr std::string_view word = "/instance";
    if (!path.starts_with(word))
        return 0;
    path.remove_prefix(word.size());
    // The number is read while its digits are still at the front of the path; the loop below then
    // counts them for removal.
    const std::int32_t number = UrlNumber::read(path);
    std::size_t digits = 0;
    while (digits < path.size() && isDigit(path[digits]))
        ++digits;
    path.remove_prefix(digits);
    // A missing number and "/instance0" both select index 0, so the result is never negative.
    return number > 0 ? number - 1 : 0;
}

// Builds the complete reply, head included. Caching is switched off so that a browser does not go
// on showing the refusal after its address has been added to the list.
std::string WebRouter::deniedPage(std::string_view peerAddress)
{
    std::string page = "HTTP/1.0 403 FORBIDDEN\r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache, "
                       "no-store, must-revalidate\r\nPragma: no-cache\r\nExpires: 0\r\n\r\n";
    page += "<HTML><TITLE>Error</TITLE><BODY>";
    page += "<H1>Access denied.</H1>Your IP address is not whitelisted. Please add your IP address using the "
            "following format(comma or space separated for multiple entries):<BR/><BR/><TT>127.0.0.1</TT> Only "
            "from localhost<BR/><TT>192.168.100.127</TT> A specific address<BR/><TT>172.22.16.0/24</TT> "
            "Subnet(anything that starts with 172.22.16.)<BR/> <TT>172.22.16/24</TT> Alternative notation<BR/> "
            "<TT>172.22.16.*</TT> Alternative notation<BR/><TT>127.0.0.1 192.168/16 ";
    page += exampleAddress;
    page += "</TT> Example of a complete whitelist.<BR/><BR/>127.0.0.1 is always whitelisted, regardless of the "
            "settings here.<BR/><BR/>";
    page += "<b>Your IP address is: ";
    page += peerAddress.substr(0, 15);
    page += "</b><BR/>";
    page += "</BODY></HTML>\r\n\r\n";
    return page;
}

void WebRouter::handleRequest(std::string_view path, ReplyWriter& reply, RequestFacts facts)
{
    WebRequest request;
    request.webSocket = reply.webSocket();
    // Must run before the path is stored in the request, because it shortens the path through the
    // reference; route and the handlers then see the same text.
    request.instanceIndex = takeInstancePrefix(path);
    request.path = path;
    request.facts = facts;
    // Names the peer for the length of this call; route reads it back through
    // RequestPeer::current() when it logs a refusal.
    const RequestPeer::Scope peer(facts.peer);
    if (parts_.application != nullptr && !parts_.application->ready())
        return; // the model is being built or torn down: no reply
    route(path, request, reply);
}

// The frameset needs an exact "/ov" or a query after it, so "/overview" is not taken. The other
// routes match by prefix, and "/left" without its closing slash is left to the file route.
std::optional<ApplicationRoute> WebRouter::applicationRouteOf(std::string_view path) noexcept
{
    if (path == "/ov" || path.starts_with("/ov?"))
        return ApplicationRoute::framesetPage;
    if (path.starts_with("/objects.js"))
        return ApplicationRoute::objectsScript;
    if (path.starts_with("/old_objects.js"))
        return ApplicationRoute::oldObjectsScript;
    if (path.starts_with("/update"))
        return ApplicationRoute::update;
    if (path.starts_with("/json"))
        return ApplicationRoute::json;
    if (path.starts_with("/left/"))
        return ApplicationRoute::menuPage;
    if (path.starts_with("/right/"))
        return ApplicationRoute::settingsPage;
    return std::nullopt;
}

void WebRouter::route(std::string_view path, WebRequest& request, ReplyWriter& reply)
{
    const bool framed = request.webSocket;
    const auto notFound = [&] { reply.sendStatusPage(404, "NOT FOUND", notFoundText); };
    using Cache = ReplyWriter::CacheForm;

    if (path == "/websocket") {
        // The path alone brings a request here, not an upgrade: a plain request for it learns that
        // no WebSocket is offered, and a frame gets the ordinary 404.
        if (framed)
            notFound();
        else
            reply.sendString("HTTP/1.0 500 NO WEBSOCKETS\r\n\r\n");
        return;
    }
    if (path == "/log") {
        if (framed)
            notFound();
        else
            reply.sendString("HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n");
        return;
    }
    // Log pages and files share nothing with the control requests, so they never wait for the
    // request mutex: a page loads at once however busy the control APIs are.
    if (path.starts_with("/log/")) {
        if (framed || parts_.logs == nullptr) {
            notFound();
            return;
        }
        // "/log/<session>/..." names the page's session (the list's own links stay within it);
        // "/log/..." names none.
        std::string_view rest = path.substr(5);
        // For "/log/12/a.txt" the session becomes 12 and the rest "a.txt". In "/log/12" no slash
        // follows the number, so "12" is taken as a file name and no session is named.
        WebSessions::SessionId session = WebSessions::noSession;
        if (const std::size_t slash = rest.find('/');
            slash != std::string_view::npos && slash > 0 && isSessionText(rest.substr(0, slash))) {
            session = UrlNumber::readWide(rest.substr(0, slash));
            rest.remove_prefix(slash + 1);
        }
        // On false the refusal has already been written, so nothing more may be sent.
        if (!mayReadLogs(session, reply))
            return;
        reply.sendHeader("text/html; charset=UTF-8", Cache::noCache);
        if (rest.empty())
            parts_.logs->writeLogList(reply);
        else
            parts_.logs->writeLogFile(reply, rest);
        return;
    }
    if (const auto application = applicationRouteOf(path)) {
        // Sent by a browser for another site's page: the request may neither change anything nor
        // read a setting. Only opening the frameset in a window stays possible, so that a link
        // from another page still leads to the interface.
        const bool openingPage = *application == ApplicationRoute::framesetPage && request.facts.navigation;
        if (request.facts.foreign && !openingPage) {
            // A WebSocket gets the refusal through sendStatusPage, since the fixed reply begins
            // with an HTTP head.
            if (framed)
                reply.sendStatusPage(403, "FORBIDDEN", WebFiles::foreignRequestText);
            else
                reply.sendString(WebFiles::foreignRequestReply);
            return;
        }
        // The control APIs set values and press buttons: from a browser only where it showed that
        // the decoder's own pages sent the request.
        const bool control = *application == ApplicationRoute::update || *application == ApplicationRoute::json;
        if (request.facts.unproven && control) {
            reply.sendString(WebFiles::unprovenRequestReply);
            return;
        }
        // Created without locking, so that the attempt below can be limited in time instead of
        // blocking a worker for as long as another request runs.
        std::unique_lock<RequestMutex> lock(*parts_.requestMutex, std::defer_lock);
        if (!lock.try_lock_for(requestMutexWait)) {
            // Two control requests never run at once: a request that cannot have the mutex is
            // refused.
            const std::string text = fmt::format("HttpServer: request refused, the server stayed busy for {} ms",
                static_cast<int>(requestMutexWait.count()));
            // The application's summary of log lines is preferred and also receives the peer and a
            // text without the wait time; the plain logger is used only when there is no such
            // summary.
            RequestMessages* messages = parts_.application != nullptr ? parts_.application->requestMessages() : nullptr;
            if (messages != nullptr)
                messages->log(ZozuzoriLogger::LOG_WARNING, "HttpServer: request refused, the server stayed busy",
                    RequestPeer::current(), text);
            else if (parts_.logger != nullptr)
                parts_.logger->log(ZozuzoriLogger::LOG_WARNING, "{}", text);
            reply.sendStatusPage(request.webSocket, 500, "SERVER ERROR", "500 Server error");
            return;
        }
        // The pointer refers to a local variable, so it is valid only during the call below. On
        // return the destructor releases the mutex if it is still held.
        request.lock = &lock;
        serveApplication(*application, request, reply);
        return;
    }
    if (path.starts_with("/empty/")) {
        if (framed)
            return notFound();
        reply.sendHeader("text/html; charset=UTF-8", Cache::noCache);
        reply.sendString(logoPage);
        return;
    }
    if (path.starts_with("/image/") || path.starts_with("/files/")) {
        // Both prefixes are 7 characters long, so one length test finds a missing name and one
        // substr(7) strips either of them.
        if (framed || path.size() <= 7 || parts_.files == nullptr)
            return notFound();
        parts_.files->serveBuiltin(reply, path.substr(7));
        return;
    }
    if (path.starts_with("/favicon.ico")) {
        if (framed || parts_.files == nullptr)
            return notFound();
        parts_.files->serveEmbeddedFile(reply, path.substr(1), "image/x-icon");
        return;
    }
    // Matches nearly every path, so it has to stay behind all the specific routes.
    if (path.starts_with("/")) {
        if (framed || parts_.files == nullptr)
            return notFound();
        serveFileRoute(path, reply);
        return;
    }
    // Reached by paths without a leading slash, among them an empty one.
    notFound();
}

// Returns true when the log may be sent; otherwise it has written the reply itself. Without an
// application or a session table there is nothing to ask, and the answer is true.
bool WebRouter::mayReadLogs(WebSessions::SessionId session, ReplyWriter& reply)
{
    if (parts_.application == nullptr || parts_.sessions == nullptr)
        return true;
    // Held only for the look at the sessions: the file itself is sent without it.
    std::unique_lock<RequestMutex> lock(*parts_.requestMutex, std::defer_lock);
    // When the wait runs out the sessions cannot be looked at, so the request is refused rather
    // than let through unchecked.
    if (!lock.try_lock_for(requestMutexWait)) {
        reply.sendStatusPage(false, 500, "SERVER ERROR", "500 Server error");
        return false;
    }
    if (parts_.application->mayReadLogs(session, *parts_.sessions))
        return true;
    reply.sendString(WebFiles::logsNeedLogInReply);
    return false;
}

// Must be called with the request mutex held, as route does, because the handler works on the
// shared session table.
void WebRouter::serveApplication(ApplicationRoute route, const WebRequest& request, ReplyWriter& reply)
{
    if (parts_.application == nullptr || parts_.sessions == nullptr) {
        reply.sendStatusPage(404, "NOT FOUND", notFoundText);
        return;
    }
    parts_.application->serve(route, request, reply, *parts_.sessions);
}

// Relies on route having checked that parts_.files is not null.
void WebRouter::serveFileRoute(std::string_view path, ReplyWriter& reply)
{
    const bool disk = path.starts_with("/html/");
    // The offsets are the lengths of "/html/" (6), "/modern/" (8) and "/" (1), so "/modern/app.js"
    // and "/app.js" both ask for "app.js".
    std::string name(path.substr(disk ? 6 : path.starts_with("/modern/") ? 8 : 1));
    // A folder stands for its start page: "/" gives "index.html" and "/modern/css/" gives
    // "css/index.html".
    if (name.empty() || name.back() == '/')
        name += "index.html";
    const auto type = WebFiles::contentTypeByEnding(name);
    // Disk names go on even without a known type, as serveHtmlFile makes that check itself and
    // writes its own refusal.
    if (disk) {
        parts_.files->serveHtmlFile(reply, name);
        return;
    }
    if (!type) {
        // A name with no dot, such as "settings/audio", gets the start page of the embedded
        // application instead of an error. One with a dot but no known ending, such as
        // "notes.txt", is refused.
        if (name.find('.') == std::string::npos) {
            parts_.files->serveEmbeddedFile(reply, "index.html", "text/html; charset=UTF-8");
            return;
        }
        reply.sendString(WebFiles::forbiddenReply);
        return;
    }
    parts_.files->serveEmbeddedFile(reply, name, *type);
}
