#pragma once

#include "web/IpWhitelist.h"
#include "web/LogViewer.h"
#include "web/WebApplication.h"
#include "web/WebFiles.h"
#include "web/WebRouter.h"
#include "web/WebSessions.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class LoginThrottle;
namespace ZozuzoriLogger {
class Logger;
}

// Where and how the server listens. The whitelist text is read through `liveWhitelist` at every
// accepted connection, so an edit of the setting takes effect for the next connection.
struct HttpServerSettings {
    std::uint16_t port = 8080; // 0: no listener (the threads still run)
    // "::" (or empty): every address, IPv6 and IPv4 on one socket (IPv4 alone where the system has
    // no IPv6); "0.0.0.0": every IPv4 address; tests bind 127.0.0.1.
    std::string bindAddress = "::";
    // Returns a copy of the live whitelist text (the setting's own lock is taken inside).
    std::function<std::string()> liveWhitelist = [] { return std::string("/0"); };
    // The host names the operator lists, besides this machine's own (HostNames); read at every
    // request.
    std::function<std::string()> liveHostNames;
};

// The limits that keep the server answering whatever a network sends. Tests shorten them.
struct HttpServerLimits {
    std::chrono::milliseconds intakeTimeout{10000}; // a request's head must be complete by then
    std::chrono::milliseconds deniedReadTimeout{1000}; // a refused peer gets its page after this
    std::chrono::milliseconds webSocketIdleTimeout{120000}; // no frame for this long closes a channel
    std::chrono::milliseconds sendTimeout{10000}; // a reply that makes no progress for this long is dropped
    std::chrono::milliseconds retryInterval{60000}; // a listener that failed to open tries again
    std::chrono::milliseconds stopDrainTimeout{3000}; // requests in flight may finish within this at stop
    // Open connections in all and from one client address. At a bound a connection makes room:
    // at the client's own bound one of its own, at the bound in all one of anybody's that carries
    // no requests, as ConnectionEviction chooses (one finished with first; never one of a
    // logged-in viewer, nor for a stranger's one of a known client or one whose head may still
    // come from a client that may be a browser opening or holding a page). Connections that carry
    // requests hold all but an eighth of the places.
    std::size_t maxConnections = 512;
    std::size_t maxConnectionsPerPeer = 64; // above what one browser or a local tool needs at once
    std::size_t maxRequestHeader = 32768;
    std::size_t maxWebSocketMessage = 32768;
    // The processor time that the control requests of viewers not logged in may take in all (a
    // share of one core, and what may be spent at once after a quiet time): requests beyond it
    // wait their turn (RequestQueue), so that no flood takes more of the machine.
    double controlShare = 0.2;
    std::chrono::microseconds controlBurst{500000};
};

// What the server is built with; all pointers outlive the server.
struct HttpServerParts {
    WebApplication* application = nullptr; // pages and control APIs; null: those routes get 404
    SessionHooks* sessionHooks = nullptr; // told about every new session (logs its viewer out)
    // The addresses accounts logged in from: with the machine itself, the clients known to the
    // decoder, whose connections strangers' never close (ConnectionEviction). Asked on the network
    // thread at every accepted connection. Null: only the machine itself is known.
    const LoginThrottle* logins = nullptr;
    WebFiles* files = nullptr; // embedded and disk files; null: file routes get 404
    ZozuzoriLogger::Logger* logger = nullptr;
    std::string logFolder; // the log viewer's folder
};

// The embedded web server: one network thread ("HTTP Server") that accepts connections on IPv6
// and IPv4, judges each client against the whitelist when it is accepted, reads request heads
// (in any spelling of the line ends) and WebSocket frames with bounded sizes and times, and ten
// worker threads ("HTTP Worker") that serve the requests in the order of RequestQueue: files and
// pages at once, then the logged-in operator, the pages' sessions and the rest, the application's
// routes one at a time under the request mutex. Every reply head refuses framing by another
// site's page (FrameAncestors). It also judges from the request head whether a browser sent the
// request for another site's page (the router refuses such a request on the application's
// routes; a WebSocket handshake of that kind is refused here). Replies are HTTP/1.0 (one request
// per connection) except on an upgraded WebSocket, which serves one request per client message.
//
// Life cycle: construct, start(), stop() (also run by the destructor); rebuild() stops, takes new
// settings and starts again; movePort() moves a running server to another port without a stop.
// A stop lets requests already read finish (within stopDrainTimeout), closes every connection and
// joins every thread; sessions are forgotten.
class HttpServer {
public:
    static constexpr int workerCount = 10;

    HttpServer(HttpServerParts parts, HttpServerSettings settings, HttpServerLimits limits = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    void start();
    void stop();
    void rebuild(HttpServerSettings settings);
    // Moves the listener to `port`: the new port is opened before the old one is closed, and the
    // sessions and open connections stay. False, with why (in the operator's words), when the new
    // port cannot be opened: the old listener goes on.
    bool movePort(std::uint16_t port, std::string& why);
    // Whether a listener on `bindAddress` (as HttpServerSettings::bindAddress) could open `port`
    // now: it opens one and closes it again. False, with why as movePort says it, when the port
    // cannot be had (another program holds it). Takes no server: any thread may ask.
    static bool canOpen(const std::string& bindAddress, std::uint16_t port, std::string& why);

    // The port the listener is bound to; 0 while none is open.
    std::uint16_t boundPort() const noexcept { return boundPort_.load(); }
    bool running() const noexcept { return running_.load(); }

    struct Counters {
        std::atomic<std::uint64_t> accepted{0};
        std::atomic<std::uint64_t> refusedPeers{0};
        std::atomic<std::uint64_t> requests{0};
        std::atomic<std::uint64_t> webSocketMessages{0};
        std::atomic<std::uint64_t> timedOut{0};
        std::atomic<std::uint64_t> evicted{0};
        std::atomic<std::uint64_t> badRequests{0};
        std::atomic<std::uint64_t> openConnections{0};
    };
    const Counters& counters() const noexcept { return counters_; }

    class Core; // the running machinery; defined in the source

private:
    HttpServerParts parts_;
    HttpServerSettings settings_;
    HttpServerLimits limits_;
    std::mutex lifeMutex_;
    std::unique_ptr<Core> core_;
    std::atomic<std::uint16_t> boundPort_{0};
    std::atomic<bool> running_{false};
    Counters counters_;
};
