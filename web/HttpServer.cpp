#include "web/HttpServer.h"

#include "foundation/FaultGuard.h"
#include "foundation/LogEntry.h"
#include "foundation/Logger.h"
#include "platform/Threads.h"
#include "web/AsciiCase.h"
#include "web/ConnectionEviction.h"
#include "web/FrameAncestors.h"
#include "web/HostNames.h"
#include "web/LoginThrottle.h"
#include "web/PeerAddress.h"
#include "web/ReplyWriter.h"
#include "web/RequestHead.h"
#include "web/RequestOrigin.h"
#include "web/RequestQueue.h"
#include "web/WebSocketAccept.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <future>
#include <limits>
#include <set>
#include <unordered_map>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Bytes gathered for one connection are sent once this many are waiting, so that a reply is
// mostly sent after the request mutex has been given up, while memory per worker stays bounded.
constexpr std::size_t sendBatch = 256 * 1024;
// The listener's queue of connections not yet accepted. The event loop accepts at once, so this
// only absorbs bursts of simultaneous connects.
constexpr int listenBacklog = 128;
// A closing connection reads and drops what the peer still sends for this long, so that the
// close does not reset the connection before the peer has read the reply.
constexpr auto drainTime = std::chrono::milliseconds(1000);
// Connections that found no place, waiting out their pause before they close (closeAfterPause),
// beside the places: a crowd that opens its connections anew as soon as they close is held to one
// try a second each, with descriptors to spare under the usual limit of 1,024. Beyond, a connection
// without a place closes at once.
constexpr std::size_t maxPausedRefusals = 256;
constexpr std::size_t drainLimit = 4 * 1024 * 1024;
// Pause after an accept failed for want of descriptors.
constexpr auto acceptPause = std::chrono::milliseconds(100);

} // namespace

// The layer under Beast's WebSocket stream and the plain HTTP connection. Reads go to the socket
// asynchronously on the network thread. Synchronous writes (a worker's reply) are gathered and
// sent with MSG_NOSIGNAL, waiting with poll() in short slices so that a stop or a peer that stopped
// reading ends the send; during the handshake they are swallowed, because the server writes its
// own 101 reply.
class GateStream {
public:
    using executor_type = tcp::socket::executor_type;

    GateStream(tcp::socket socket, const std::atomic<bool>& stopping, std::chrono::milliseconds sendTimeout)
        : socket_(std::move(socket))
        , stopping_(&stopping)
        , sendTimeout_(sendTimeout)
    {
    }
    GateStream(GateStream&&) = default;

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    tcp::socket& socket() noexcept { return socket_; }

    template <class MutableBuffers, class Handler>
    auto async_read_some(const MutableBuffers& buffers, Handler&& handler)
    {
        return socket_.async_read_some(buffers, std::forward<Handler>(handler));
    }
    template <class ConstBuffers, class Handler> auto async_write_some(const ConstBuffers& buffers, Handler&& handler)
    {
        return socket_.async_write_some(buffers, std::forward<Handler>(handler));
    }
    template <class MutableBuffers> std::size_t read_some(const MutableBuffers&, beast::error_code& ec)
    {
        ec = net::error::operation_not_supported; // reads are asynchronous only
        return 0;
    }
    template <class MutableBuffers> std::size_t read_some(const MutableBuffers& buffers)
    {
        beast::error_code ec;
        return read_some(buffers, ec);
    }
    template <class ConstBuffers> std::size_t write_some(const ConstBuffers& buffers, beast::error_code& ec)
    {
        const std::size_t size = net::buffer_size(buffers);
        if (swallow)
            return size;
        if (failed_) {
            ec = net::error::broken_pipe;
            return 0;
        }
        for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
            const net::const_buffer b(*it);
            const auto* p = static_cast<const std::uint8_t*>(b.data());
            pending_.insert(pending_.end(), p, p + b.size());
        }
        if (pending_.size() >= sendBatch && !flush())
            ec = net::error::broken_pipe;
        return size;
    }
    template <class ConstBuffers> std::size_t write_some(const ConstBuffers& buffers)
    {
        beast::error_code ec;
        return write_some(buffers, ec);
    }

    bool queue(std::span<const std::uint8_t> bytes)
    {
        if (failed_)
            return false;
        pending_.insert(pending_.end(), bytes.begin(), bytes.end());
        return pending_.size() < sendBatch || flush();
    }

    // Sends everything gathered; false (and failed from then on) when the peer cannot take it.
    bool flush()
    {
        if (std::exchange(headLinesWanted, false))
            FrameAncestors::addTo(pending_);
        std::size_t done = 0;
        auto lastProgress = Clock::now();
        const int fd = socket_.native_handle();
        while (!failed_ && done < pending_.size()) {
            const ssize_t n = ::send(fd, pending_.data() + done, pending_.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                lastProgress = Clock::now();
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                failed_ = true;
                break;
            }
            if (stopping_->load(std::memory_order_relaxed) && Clock::now() - lastProgress > sendTimeout_ / 4) {
                failed_ = true;
                break;
            }
            if (Clock::now() - lastProgress > sendTimeout_) {
                failed_ = true;
                break;
            }
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
        }
        pending_.clear();
        return !failed_;
    }

    bool failed() const noexcept { return failed_; }
    void markFailed() noexcept { failed_ = true; }

    bool swallow = false;
    // The reply about to be gathered is a plain HTTP one: its head gets the server's own lines.
    bool headLinesWanted = false;

private:
    tcp::socket socket_;
    const std::atomic<bool>* stopping_;
    std::chrono::milliseconds sendTimeout_;
    std::vector<std::uint8_t> pending_;
    bool failed_ = false;
};

// The WebSocket closing handshake ends in a shutdown of the socket; the connection closes it.
void teardown(beast::role_type, GateStream& stream, beast::error_code& ec)
{
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    ec = {};
}

template <class Handler> void async_teardown(beast::role_type, GateStream& stream, Handler&& handler)
{
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    net::post(stream.get_executor(), [h = std::forward<Handler>(handler)]() mutable { h(beast::error_code{}); });
}

void beast_close_socket(GateStream& stream)
{
    beast::error_code ignored;
    stream.socket().close(ignored);
}

namespace {

// Where a connection stands. A connection whose request has been read waits in the request queue
// (`queued`) until a worker takes it (`serving` is then set, under the queue's lock).
enum class Phase { intake, queued, pausing, channelReading, upgrading, refusing, draining, closed };

// The frame mode of a request path that begins with "FAKEWEBSOCKET": every request is a record of
// 14 bytes (two ignored bytes, of which bit 7 of the second asks for unmasking, a 4-byte mask and
// 8 bytes of path, cut at their first zero byte).
constexpr std::string_view fixedRecordPrefix = "FAKEWEBSOCKET";
constexpr std::size_t fixedRecordSize = 14;

// What the requests of a connection carried so far: the higher, the later it is closed to make
// room (ConnectionEviction).
using Carried = ConnectionEviction::Carried;

class ServerConnection final : public WebConnection, public std::enable_shared_from_this<ServerConnection> {
public:
    ServerConnection(tcp::socket socket, const std::atomic<bool>& stopping, const HttpServerLimits& limits)
        : ws(std::move(socket), stopping, limits.sendTimeout)
        , timer(ws.get_executor())
    {
    }

    bool sendRaw(std::span<const std::uint8_t> bytes) override { return ws.next_layer().queue(bytes); }
    bool sendFrame(bool binary, bool final, std::span<const std::uint8_t> payload) override
    {
        if (ws.next_layer().failed())
            return false;
        beast::error_code ec;
        ws.binary(binary);
        ws.write_some(final, net::const_buffer(payload.data(), payload.size()), ec);
        if (ec)
            ws.next_layer().markFailed();
        return !ec;
    }
    bool isWebSocket() const noexcept override { return upgraded; }
    bool failed() const noexcept override { return ws.next_layer().failed(); }
    void pauseAfterReply(std::chrono::milliseconds pause) override { pauseAfter = std::max(pauseAfter, pause); }
    void servedSession(bool loggedIn) override { raise(loggedIn ? Carried::loggedIn : Carried::webSession); }
    void servedRemoteViewer() override { raise(Carried::remoteViewer); }
    std::uint16_t portMovedTo() const noexcept override
    {
        const std::uint16_t now = servingPort != nullptr ? servingPort->load() : 0;
        return acceptedOn != 0 && now != 0 && now != acceptedOn ? now : 0;
    }

    tcp::socket& socket() noexcept { return ws.next_layer().socket(); }
    Carried carriedSoFar() const noexcept { return static_cast<Carried>(carried.load(std::memory_order_relaxed)); }

    websocket::stream<GateStream> ws;
    net::steady_timer timer;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::empty_body>> parser;
    std::unique_ptr<ReplyWriter> channelWriter;
    Phase phase = Phase::intake; // network thread only
    bool allowed = true;
    bool upgraded = false;
    bool fixedRecords = false; // the request path began with "FAKEWEBSOCKET"
    bool asked = false; // a request of it was read (ConnectionEviction::Connection::asked)
    bool known = false; // its client is known to the decoder (ConnectionEviction::Connection::known)
    std::array<std::uint8_t, fixedRecordSize> record{};
    std::size_t recordFill = 0;
    PeerAddress peer;
    std::string peerAddress; // as the denied page shows it, and as sessions and the log-in brake name it
    PeerAddress::Key peerKey;
    Clock::time_point lastActivity = Clock::now(); // accepted, or the last request read
    std::uint16_t acceptedOn = 0; // the local port it came in on
    const std::atomic<std::uint16_t>* servingPort = nullptr; // the port the server serves on now
    std::atomic<int> carried{0};
    // The request waiting in the queue, and what it asks for; `serving` once a worker took it.
    RequestQueue::JobId queuedJob = 0;
    RequestQueue::Kind queuedKind = RequestQueue::Kind::page;
    bool serving = false; // under the server's queue lock
    std::chrono::milliseconds pauseAfter{0};
    std::size_t scanned = 0; // bytes of the head already looked at for its end
    std::size_t drained = 0;
    std::array<std::uint8_t, 512> scratch{};

private:
    void raise(Carried to) noexcept
    {
        int seen = carried.load(std::memory_order_relaxed);
        while (seen < static_cast<int>(to)
            && !carried.compare_exchange_weak(seen, static_cast<int>(to), std::memory_order_relaxed)) { }
    }
};

struct Job {
    std::shared_ptr<ServerConnection> connection;
    std::string path;
    bool foreign = false;
    bool navigation = false;
    bool unproven = false;
    RequestQueue::Kind kind = RequestQueue::Kind::page;
};

std::string_view fieldOf(const http::request<http::empty_body>& request, std::string_view name)
{
    const auto it = request.find(beast::string_view(name.data(), name.size()));
    if (it == request.end())
        return {};
    return std::string_view(it->value().data(), it->value().size());
}

PeerAddress peerOf(const net::ip::address& address)
{
    if (address.is_v4())
        return PeerAddress::v4(address.to_v4().to_uint());
    const auto bytes = address.to_v6().to_bytes();
    std::array<std::uint8_t, 16> copy{};
    std::copy(bytes.begin(), bytes.end(), copy.begin());
    return PeerAddress::v6(copy);
}

// What the queue makes of a request: files and pages at once; the pages' own sessions (and the
// pages that open them) before the rest of the control requests.
RequestQueue::Kind kindOf(std::string_view path, Carried carried)
{
    WebRouter::takeInstancePrefix(path);
    const auto route = WebRouter::applicationRouteOf(path);
    if (!route)
        return RequestQueue::Kind::page;
    if (carried == Carried::loggedIn)
        return RequestQueue::Kind::operatorControl;
    if (*route == ApplicationRoute::update || *route == ApplicationRoute::json) {
        // "/update<id>/..." and "/json<id>/...": -1 is the remote-control viewer.
        const std::string_view rest = path.substr(*route == ApplicationRoute::update ? 7 : 5);
        return rest.starts_with("-1") ? RequestQueue::Kind::otherControl : RequestQueue::Kind::sessionControl;
    }
    return RequestQueue::Kind::sessionControl;
}

std::chrono::nanoseconds threadProcessorTime() noexcept
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// Binds and listens on `bindAddress`: "::" (or nothing) is every address, IPv6 and IPv4 alike on
// one socket, falling back to IPv4 alone on a system without IPv6.
void listenOn(tcp::acceptor& acceptor, const std::string& bindAddress, std::uint16_t port, beast::error_code& ec)
{
    beast::error_code parsed;
    const auto address = bindAddress.empty() ? net::ip::address(net::ip::address_v6::any())
                                             : net::ip::make_address(bindAddress, parsed);
    tcp::endpoint endpoint(parsed ? net::ip::address(net::ip::address_v6::any()) : address, port);
    ec = {};
    acceptor.open(endpoint.protocol(), ec);
    if (ec && endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
        endpoint = tcp::endpoint(net::ip::address_v4::any(), port);
        ec = {};
        acceptor.open(endpoint.protocol(), ec);
    }
    if (!ec && endpoint.address().is_v6())
        acceptor.set_option(net::ip::v6_only(false), ec);
    if (!ec)
        acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(listenBacklog, ec);
    if (ec) {
        beast::error_code ignored;
        acceptor.close(ignored);
    }
}

// Why a listener could not be opened, in the operator's words.
std::string whyNotOpened(std::uint16_t port, const beast::error_code& ec)
{
    if (ec == net::error::address_in_use)
        return "port " + std::to_string(port) + " is in use by another program";
    if (ec == net::error::access_denied)
        return "port " + std::to_string(port) + " may not be opened by this program (ports below 1024 need the "
            + "right to bind them)";
    return "port " + std::to_string(port) + " could not be opened: " + ec.message();
}

} // namespace

class HttpServer::Core {
public:
    Core(HttpServer& owner)
        : owner_(owner)
        , limits_(owner.limits_)
        , sessions_(owner.parts_.sessionHooks)
        , logs_(owner.parts_.logFolder, &stopping_)
        , router_(WebRouter::Parts{
              owner.parts_.files, &logs_, owner.parts_.application, &sessions_, &requestMutex_, owner.parts_.logger})
        , hostNames_(owner.settings_.liveHostNames)
        , port_(owner.settings_.port)
        , retryTimer_(io_)
        , eviction_(ConnectionEviction::Limits{limits_.maxConnections, limits_.maxConnectionsPerPeer})
        , queue_(RequestQueue::Budget{limits_.controlShare, limits_.controlBurst}, RequestQueue::Clock::now())
    {
    }

    void start()
    {
        workGuard_.emplace(net::make_work_guard(io_));
        refreshWhitelist();
        net::post(io_, [this] { openListener(); });
        ioThread_ = platform::startThread({"HTTP Server", -2, 0}, [this] {
            while (!ioStopped_.load()) {
                FaultGuard::runGuarded(FaultGuard::httpServer, [this] { io_.run(); });
                if (io_.stopped())
                    break;
            }
        });
        for (int i = 0; i < workerCount; ++i)
            workers_.push_back(platform::startThread({"HTTP Worker", -2, 0}, [this] { workerLoop(); }));
    }

    void stop()
    {
        stopping_.store(true);
        // No new connections and no new requests: the listener closes and every connection that is
        // not being served now is closed.
        net::post(io_, [this] {
            beast::error_code ignored;
            retryTimer_.cancel();
            if (acceptor_ && acceptor_->is_open()) {
                acceptor_->close(ignored);
                log(ZozuzoriLogger::LOG_INFO, "Closed web server http socket.");
            }
            acceptor_.reset();
            owner_.boundPort_.store(0);
            for (const auto& c : std::set(connections_)) {
                if (c->phase != Phase::queued)
                    closeNow(c);
            }
            for (const auto& c : std::set(refused_))
                closeNow(c);
        });
        // Requests already read are served to their end, within the drain time.
        {
            std::unique_lock lock(jobMutex_);
            jobsClosed_ = true;
            jobWake_.notify_all();
            drained_.wait_for(lock, limits_.stopDrainTimeout, [this] { return queue_.empty() && busyWorkers_ == 0; });
        }
        // Whatever is still sending is cut off: a shutdown wakes its poll.
        {
            std::lock_guard lock(handlingMutex_);
            for (int fd : handlingSockets_)
                ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& worker : workers_)
            worker.join();
        workers_.clear();
        net::post(io_, [this] {
            for (const auto& c : std::set(connections_))
                closeNow(c);
            for (const auto& c : std::set(refused_))
                closeNow(c);
            workGuard_.reset();
            ioStopped_.store(true);
            io_.stop();
        });
        if (ioThread_.joinable())
            ioThread_.join();
        connections_.clear();
        refused_.clear();
        eviction_.clear();
        jobs_.clear();
        owner_.counters_.openConnections.store(0);
    }

    // Opens a listener on `port` beside the one in use and, once it is open, closes the old one:
    // the server, its sessions and its open connections go on. False, with why, when the new port
    // cannot be opened; the old listener then goes on as it was.
    bool movePort(std::uint16_t port, std::string& why)
    {
        auto fresh = std::make_unique<tcp::acceptor>(io_);
        beast::error_code ec;
        openOn(*fresh, port, ec);
        if (ec) {
            why = whyNotOpened(port, ec);
            return false;
        }
        std::promise<void> moved;
        net::post(io_, [this, port, &moved, acceptor = std::move(fresh)]() mutable {
            beast::error_code ignored;
            port_.store(port);
            retryTimer_.cancel();
            if (acceptor_ && acceptor_->is_open())
                acceptor_->close(ignored);
            acceptor_ = std::move(acceptor);
            owner_.boundPort_.store(acceptor_->local_endpoint(ignored).port());
            log(ZozuzoriLogger::LOG_INFO, "Opened web server http socket on port {}.", owner_.boundPort_.load());
            acceptNext(++listenerGeneration_);
            moved.set_value();
        });
        moved.get_future().wait();
        return true;
    }

private:
    // ---- listener -------------------------------------------------------------------------------

    // The listener's lines go through the program's log, with time and level like every console
    // line (a server built without a logger says nothing).
    template <typename... Args> void log(std::int32_t level, fmt::format_string<Args...> format, Args&&... args)
    {
        if (owner_.parts_.logger != nullptr)
            owner_.parts_.logger->log(level, format, std::forward<Args>(args)...);
    }

    void openOn(tcp::acceptor& acceptor, std::uint16_t port, beast::error_code& ec)
    {
        listenOn(acceptor, owner_.settings_.bindAddress, port, ec);
    }

    void openListener()
    {
        const std::uint16_t port = port_.load();
        if (port == 0 || stopping_.load() || (acceptor_ && acceptor_->is_open()))
            return;
        auto acceptor = std::make_unique<tcp::acceptor>(io_);
        beast::error_code ec;
        openOn(*acceptor, port, ec);
        if (ec) {
            log(ZozuzoriLogger::LOG_ERROR, "Error: Opening web server http socket on port {} failed!", port);
            log(ZozuzoriLogger::LOG_INFO, "Closed web server http socket.");
            retryTimer_.expires_after(limits_.retryInterval);
            retryTimer_.async_wait([this](beast::error_code e) {
                if (!e)
                    openListener();
            });
            return;
        }
        acceptor_ = std::move(acceptor);
        owner_.boundPort_.store(acceptor_->local_endpoint(ec).port());
        log(ZozuzoriLogger::LOG_INFO, "Opened web server http socket on port {}.", port);
        acceptNext(++listenerGeneration_);
    }

    // Accepts for as long as the listener is the one of `generation` (a port change replaces it;
    // the old one's last handler then finds another generation and ends).
    void acceptNext(std::uint64_t generation)
    {
        acceptor_->async_accept([this, generation](beast::error_code ec, tcp::socket socket) {
            if (stopping_.load() || generation != listenerGeneration_ || !acceptor_ || !acceptor_->is_open())
                return;
            if (ec) {
                // Out of descriptors, for example: pause rather than spin, then accept again.
                retryTimer_.expires_after(acceptPause);
                retryTimer_.async_wait([this, generation](beast::error_code e) {
                    if (!e && generation == listenerGeneration_ && acceptor_ && acceptor_->is_open())
                        acceptNext(generation);
                });
                return;
            }
            onAccepted(std::move(socket));
            acceptNext(generation);
        });
    }

    void refreshWhitelist()
    {
        const std::string text = owner_.settings_.liveWhitelist ? owner_.settings_.liveWhitelist() : std::string();
        if (!whitelist_.refresh(text) && whitelistParsed_)
            return;
        whitelistParsed_ = true;
        if (owner_.parts_.logger == nullptr)
            return;
        for (const auto& piece : whitelist_.rejected()) {
            owner_.parts_.logger->log(ZozuzoriLogger::LOG_WARNING,
                "HttpServer: whitelist entry \"{}\" is not a valid address or range and admits nothing", piece);
        }
        if (whitelist_.entries().size() == 1 && !text.empty())
            owner_.parts_.logger->log(ZozuzoriLogger::LOG_WARNING,
                "HttpServer: the whitelist holds no valid entry; only 127.0.0.1 may connect");
    }

    void onAccepted(tcp::socket socket)
    {
        beast::error_code ec;
        const auto remote = socket.remote_endpoint(ec);
        if (ec)
            return;
        ++owner_.counters_.accepted;
        // The verdict is taken once, now, against the whitelist text of this moment.
        refreshWhitelist();
        const PeerAddress peer = peerOf(remote.address());
        const bool known = knownClient(peer);
        const bool room = makeRoomFor(peer.key(), known);
        auto connection = std::make_shared<ServerConnection>(std::move(socket), stopping_, limits_);
        if (!room) {
            ++owner_.counters_.evicted;
            return closeAfterPause(connection); // nothing could make room
        }
        connection->allowed = whitelist_.admits(peer);
        connection->peer = peer;
        connection->peerAddress = peer.text();
        connection->peerKey = peer.key();
        connection->known = known;
        beast::error_code local;
        connection->acceptedOn = connection->socket().local_endpoint(local).port();
        connection->servingPort = &owner_.boundPort_;
        connections_.insert(connection);
        eviction_.opened(connection->peerKey, Clock::now());
        owner_.counters_.openConnections.store(connections_.size());
        if (connection->allowed)
            readRequestHead(connection);
        else
            answerRefusedPeer(connection);
    }

    // ---- making room ----------------------------------------------------------------------------

    // The machine itself, or an address an account logged in from: taken once, when a connection
    // is accepted (a log-in on the connection itself makes it a logged-in viewer's).
    bool knownClient(const PeerAddress& peer) const
    {
        const std::string address = peer.text();
        return LoginThrottle::isMachineItself(address)
            || (owner_.parts_.logins != nullptr && owner_.parts_.logins->loggedInFrom(address));
    }

    // Room for one more connection of `client` (ConnectionEviction chooses whose goes). False when
    // nothing could make room.
    bool makeRoomFor(const PeerAddress::Key& client, bool known)
    {
        switch (eviction_.roomFor(client)) {
        case ConnectionEviction::Room::free: return true;
        case ConnectionEviction::Room::ofClient: return evictOne(client, known);
        case ConnectionEviction::Room::ofAnyone: break;
        }
        return evictOne(std::nullopt, known);
    }

    static ConnectionEviction::State stateOf(const ServerConnection& c) noexcept
    {
        switch (c.phase) {
        case Phase::refusing:
        case Phase::draining:
        case Phase::pausing: return ConnectionEviction::State::finished;
        case Phase::intake: return ConnectionEviction::State::intake;
        case Phase::channelReading: return ConnectionEviction::State::channel;
        case Phase::queued: return ConnectionEviction::State::queued;
        case Phase::upgrading:
        case Phase::closed: break;
        }
        return ConnectionEviction::State::busy;
    }

    // The open connections as ConnectionEviction sees them (`described_`); `open_` names each by
    // its id. Kept between calls: a flood needs room at every accept.
    void describe()
    {
        open_.clear();
        described_.clear();
        for (const auto& c : connections_) {
            described_.push_back({open_.size(), c->peerKey, stateOf(*c), c->queuedKind, c->upgraded || c->fixedRecords,
                c->asked, c->carriedSoFar(), c->known, c->lastActivity});
            open_.push_back(c.get());
        }
    }

    bool evictOne(const std::optional<PeerAddress::Key>& ofClient, bool arrivingKnown)
    {
        describe();
        for (const ConnectionEviction::Id id : eviction_.victims(described_, ofClient, arrivingKnown, Clock::now())) {
            ServerConnection* c = open_[id];
            if (c->phase == Phase::queued && !dropQueuedJob(*c))
                continue; // a worker took it meanwhile
            ++owner_.counters_.evicted;
            closeNow(c->shared_from_this());
            return true;
        }
        return false;
    }

    // `arriving`, whose first request was just read (not queued yet), now carries requests: when
    // that is one more than their places hold, one that stands below it makes room, else `arriving`
    // itself (false then: its request is dropped unanswered and it closes after a pause). A
    // connection that must stay (a logged-in viewer's) goes on when none may go.
    bool makeRequestPlaceFor(ServerConnection& arriving)
    {
        if (!arriving.upgraded && !arriving.fixedRecords && arriving.queuedKind == RequestQueue::Kind::page)
            return true; // answered at once
        describe();
        const auto arrivingId
            = static_cast<ConnectionEviction::Id>(std::find(open_.begin(), open_.end(), &arriving) - open_.begin());
        for (const ConnectionEviction::Id id : eviction_.requestPlaceVictims(described_, arrivingId, Clock::now())) {
            ServerConnection* c = open_[id];
            if (c != &arriving && c->phase == Phase::queued && !dropQueuedJob(*c))
                continue; // a worker took it meanwhile
            ++owner_.counters_.evicted;
            if (c == &arriving) {
                closeAfterPause(c->shared_from_this());
                return false;
            }
            closeNow(c->shared_from_this());
            return true;
        }
        return true;
    }

    // Takes a connection's request out of the queue before a worker takes it.
    bool dropQueuedJob(ServerConnection& c)
    {
        std::lock_guard lock(jobMutex_);
        if (c.serving || !queue_.remove(c.queuedJob))
            return false;
        jobs_.erase(c.queuedJob);
        if (queue_.empty() && busyWorkers_ == 0)
            drained_.notify_all();
        return true;
    }

    // ---- plain requests -------------------------------------------------------------------------

    void armTimer(const std::shared_ptr<ServerConnection>& c, std::chrono::milliseconds after)
    {
        c->timer.expires_after(after);
        c->timer.async_wait([this, weak = std::weak_ptr(c)](beast::error_code ec) {
            auto c = weak.lock();
            if (ec || !c || c->phase == Phase::closed || c->phase == Phase::queued)
                return;
            ++owner_.counters_.timedOut;
            closeNow(c);
        });
    }

    void answerRefusedPeer(const std::shared_ptr<ServerConnection>& c)
    {
        ++owner_.counters_.refusedPeers;
        armTimer(c, limits_.deniedReadTimeout);
        c->socket().async_read_some(net::buffer(c->scratch), [this, c](beast::error_code ec, std::size_t n) {
            if (c->phase == Phase::closed)
                return;
            c->timer.cancel();
            if (ec || n == 0)
                return closeNow(c);
            // Nothing but this page reaches a refused peer; its request is never parsed.
            auto page = std::make_shared<std::string>(WebRouter::deniedPage(c->peerAddress));
            FrameAncestors::addTo(*page);
            c->phase = Phase::refusing;
            armTimer(c, limits_.sendTimeout);
            net::async_write(c->socket(), net::buffer(*page),
                [this, c, page](beast::error_code, std::size_t) { closeGracefully(c); });
        });
    }

    void readRequestHead(const std::shared_ptr<ServerConnection>& c)
    {
        c->buffer = beast::flat_buffer(limits_.maxRequestHeader + 1024);
        c->scanned = 0;
        armTimer(c, limits_.intakeTimeout);
        readMoreOfHead(c);
    }

    // The head is read up to its empty line in any spelling of the line ends, or to the client's
    // shutdown of its sending side; then it goes to the parser with CRLF line ends. What came after
    // the head (the first frames of a channel) stays in the buffer.
    void readMoreOfHead(const std::shared_ptr<ServerConnection>& c)
    {
        const std::size_t room = limits_.maxRequestHeader + 1024 - c->buffer.size();
        c->socket().async_read_some(c->buffer.prepare(room), [this, c](beast::error_code ec, std::size_t n) {
            if (c->phase == Phase::closed)
                return;
            c->buffer.commit(n);
            const std::string_view received(static_cast<const char*>(c->buffer.cdata().data()), c->buffer.size());
            std::size_t headEnd = RequestHead::end(received, c->scanned);
            c->scanned = received.size();
            if (headEnd == RequestHead::incomplete) {
                // A request line and then the client's shutdown is a whole request; two bytes are none.
                if (ec == net::error::eof && received.size() >= 3) {
                    headEnd = received.size();
                } else if (ec || received.size() >= limits_.maxRequestHeader) {
                    ++owner_.counters_.badRequests;
                    return closeNow(c);
                } else {
                    return readMoreOfHead(c);
                }
            }
            c->timer.cancel();
            if (headEnd > limits_.maxRequestHeader || !parseHead(*c, received.substr(0, headEnd))) {
                ++owner_.counters_.badRequests;
                return closeNow(c);
            }
            c->buffer.consume(headEnd);
            onRequestHead(c);
        });
    }

    static bool parseHead(ServerConnection& c, std::string_view head)
    {
        const std::string text = RequestHead::normalised(head);
        if (text.empty())
            return false;
        c.parser.emplace();
        c.parser->header_limit(static_cast<std::uint32_t>(text.size() + 1));
        // The body is never read, so its announced length is no reason to refuse the request.
        c.parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        c.parser->eager(false);
        beast::error_code ec;
        c.parser->put(net::buffer(text), ec);
        return !ec && c.parser->is_header_done();
    }

    void onRequestHead(const std::shared_ptr<ServerConnection>& c)
    {
        const auto& request = c->parser->get();
        const std::string_view method(request.method_string().data(), request.method_string().size());
        if (!equalsIgnoringCase(method, "GET") && !equalsIgnoringCase(method, "POST")) {
            ++owner_.counters_.badRequests;
            return closeNow(c);
        }
        const std::string_view target(request.target().data(), request.target().size());
        const std::string_view path = WebRouter::pathOfTarget(target);
        const OriginHeaders origin{fieldOf(request, "Sec-Fetch-Site"), fieldOf(request, "Sec-Fetch-Mode"),
            fieldOf(request, "Origin"), fieldOf(request, "Referer"), fieldOf(request, "Host"),
            fieldOf(request, "User-Agent"), fieldOf(request, "Upgrade-Insecure-Requests"),
            fieldOf(request, RequestOrigin::controlHeader)};
        // A page whose name was made to resolve to this machine names itself as Host.
        if (!hostNames_.admits(origin.host)) {
            const std::string name = HostNames::hostOf(origin.host);
            return refuse(c,
                WebFiles::unknownHostReply(
                    name.empty() ? origin.host.substr(0, std::min<std::size_t>(origin.host.size(), 255)) : name,
                    reachedAt(*c)));
        }
        const bool foreign = RequestOrigin::isForeign(origin, reachedAt(*c));
        const bool unproven = RequestOrigin::isUnproven(origin);
        c->fixedRecords = path.starts_with(fixedRecordPrefix);
        if (request.find(http::field::sec_websocket_key) != request.end()) {
            // A channel opened by another site's page would let that page drive the control APIs.
            if (foreign)
                return refuse(c, WebFiles::foreignRequestReply);
            if (unproven)
                return refuse(c, WebFiles::unprovenRequestReply);
            return upgrade(c);
        }
        if (c->fixedRecords) {
            if (foreign)
                return refuse(c, WebFiles::foreignRequestReply);
            if (unproven)
                return refuse(c, WebFiles::unprovenRequestReply);
            // No handshake: no reply to the request itself, and bare replies to every record.
            c->channelWriter = std::make_unique<ReplyWriter>(*c, false, true);
            return readRecord(c);
        }
        dispatch(c, std::string(path), foreign, RequestOrigin::isNavigation(origin), unproven);
    }

    // The address and port the client reached the server by: stands in for a missing Host, and is
    // the address the unknown-host page offers.
    static std::string reachedAt(ServerConnection& c)
    {
        beast::error_code ec;
        const auto local = c.socket().local_endpoint(ec);
        if (ec)
            return {};
        return peerOf(local.address()).authority(local.port());
    }

    void refuse(const std::shared_ptr<ServerConnection>& c, std::string_view text)
    {
        auto reply = std::make_shared<std::string>(text);
        FrameAncestors::addTo(*reply);
        c->phase = Phase::refusing;
        armTimer(c, limits_.sendTimeout);
        net::async_write(
            c->socket(), net::buffer(*reply), [this, c, reply](beast::error_code, std::size_t) { closeGracefully(c); });
    }

    // ---- WebSocket channel ----------------------------------------------------------------------

    void upgrade(const std::shared_ptr<ServerConnection>& c)
    {
        const auto& request = c->parser->get();
        const auto keyField = request[http::field::sec_websocket_key];
        const std::string key(keyField.data(), keyField.size());
        // Beast checks the upgrade request and takes the stream into its open state; its own reply
        // is swallowed, because the channel's 101 reply has a fixed text of its own.
        beast::error_code ec;
        c->ws.next_layer().swallow = true;
        c->ws.read_message_max(limits_.maxWebSocketMessage);
        c->ws.auto_fragment(false);
        c->ws.accept(request, ec);
        c->ws.next_layer().swallow = false;
        if (ec) {
            ++owner_.counters_.badRequests;
            return closeNow(c);
        }
        c->upgraded = true;
        c->channelWriter = std::make_unique<ReplyWriter>(*c, true, c->fixedRecords);
        auto reply = std::make_shared<std::string>("HTTP/1.1 101 Web Socket Protocol Handshake\r\nContent-Type: "
                                                   "application/json\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                                   "Sec-WebSocket-Accept: ");
        *reply += WebSocketAccept::key(key);
        *reply += "\r\n\r\n";
        c->phase = Phase::upgrading; // nothing may close it while the reply is written
        armTimer(c, limits_.sendTimeout);
        net::async_write(c->socket(), net::buffer(*reply), [this, c, reply](beast::error_code ec, std::size_t) {
            c->timer.cancel();
            if (ec || stopping_.load())
                return closeNow(c);
            c->phase = Phase::channelReading;
            if (c->fixedRecords)
                readRecord(c);
            else
                readFrame(c);
        });
    }

    // The next fixed record: first from what came with the request head, then from the socket.
    void readRecord(const std::shared_ptr<ServerConnection>& c)
    {
        if (stopping_.load() || c->failed())
            return endRecords(c);
        c->phase = Phase::channelReading;
        const auto early = c->buffer.cdata();
        const std::size_t take = std::min(early.size(), fixedRecordSize - c->recordFill);
        std::memcpy(c->record.data() + c->recordFill, early.data(), take);
        c->buffer.consume(take);
        c->recordFill += take;
        if (c->recordFill == fixedRecordSize)
            return onRecord(c);
        armTimer(c, limits_.webSocketIdleTimeout);
        net::async_read(c->socket(), net::buffer(c->record.data() + c->recordFill, fixedRecordSize - c->recordFill),
            [this, c](beast::error_code ec, std::size_t) {
                if (c->phase == Phase::closed)
                    return;
                c->timer.cancel();
                if (ec)
                    return endRecords(c);
                c->recordFill = fixedRecordSize;
                onRecord(c);
            });
    }

    void onRecord(const std::shared_ptr<ServerConnection>& c)
    {
        c->recordFill = 0;
        auto& r = c->record;
        if (r[1] & 0x80) {
            for (std::size_t i = 0; i < 8; ++i)
                r[6 + i] ^= r[2 + i % 4];
        }
        std::string path(reinterpret_cast<const char*>(r.data() + 6), 8);
        path.resize(std::min(path.size(), path.find('\0')));
        ++owner_.counters_.webSocketMessages;
        c->lastActivity = Clock::now();
        dispatch(c, std::move(path));
    }

    // A record that could not be read ends the channel with a bare close frame.
    void endRecords(const std::shared_ptr<ServerConnection>& c)
    {
        if (c->phase == Phase::closed)
            return;
        static constexpr std::uint8_t bareClose[] = {0x88, 0x00};
        c->phase = Phase::refusing;
        armTimer(c, limits_.sendTimeout);
        net::async_write(
            c->socket(), net::buffer(bareClose), [this, c](beast::error_code, std::size_t) { closeGracefully(c); });
    }

    void readFrame(const std::shared_ptr<ServerConnection>& c)
    {
        if (stopping_.load() || c->failed())
            return closeNow(c);
        c->phase = Phase::channelReading;
        c->buffer = beast::flat_buffer(limits_.maxWebSocketMessage + 1024);
        armTimer(c, limits_.webSocketIdleTimeout);
        c->ws.async_read(c->buffer, [this, c](beast::error_code ec, std::size_t) {
            if (c->phase == Phase::closed)
                return;
            c->timer.cancel();
            if (ec)
                return closeNow(c); // a close frame (answered by the stream), a protocol error or the end
            ++owner_.counters_.webSocketMessages;
            c->lastActivity = Clock::now();
            const auto data = c->buffer.cdata();
            std::string path(static_cast<const char*>(data.data()), data.size());
            path.resize(std::min(path.size(), path.find('\0')));
            dispatch(c, std::move(path));
        });
    }

    // ---- workers --------------------------------------------------------------------------------

    void dispatch(const std::shared_ptr<ServerConnection>& c, std::string path, bool foreign = false,
        bool navigation = false, bool unproven = false)
    {
        c->phase = Phase::queued;
        const RequestQueue::Kind kind = kindOf(path, c->carriedSoFar());
        c->queuedKind = kind;
        if (!std::exchange(c->asked, true) && !makeRequestPlaceFor(*c))
            return; // it was the one to make room
        std::lock_guard lock(jobMutex_);
        const RequestQueue::JobId id = ++lastJob_;
        c->queuedJob = id;
        c->serving = false;
        jobs_.emplace(id, Job{c, std::move(path), foreign, navigation, unproven, kind});
        queue_.push(id, kind, c->peerKey);
        jobWake_.notify_one();
    }

    void workerLoop()
    {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(jobMutex_);
                for (;;) {
                    RequestQueue::Clock::time_point retryAt;
                    // At the stop, requests already read are served to their end, budget or not.
                    if (const auto id = queue_.take(RequestQueue::Clock::now(), retryAt, !jobsClosed_)) {
                        const auto found = jobs_.find(*id);
                        job = std::move(found->second);
                        jobs_.erase(found);
                        job.connection->serving = true;
                        break;
                    }
                    if (jobsClosed_) {
                        drained_.notify_all();
                        return;
                    }
                    if (retryAt == RequestQueue::Clock::time_point::max())
                        jobWake_.wait(lock);
                    else
                        jobWake_.wait_until(lock, retryAt);
                }
                ++busyWorkers_;
            }
            const auto before = threadProcessorTime();
            serve(job);
            const auto used = threadProcessorTime() - before;
            {
                std::lock_guard lock(jobMutex_);
                queue_.charge(job.kind, used, RequestQueue::Clock::now());
                --busyWorkers_;
                if (queue_.empty() && busyWorkers_ == 0)
                    drained_.notify_all();
            }
        }
    }

    void serve(Job& job)
    {
        auto& c = *job.connection;
        const int fd = c.socket().native_handle();
        {
            std::lock_guard lock(handlingMutex_);
            handlingSockets_.insert(fd);
        }
        const bool ok = FaultGuard::runGuarded(FaultGuard::httpWorker, [&] {
            ++owner_.counters_.requests;
            const RequestFacts facts{job.foreign, job.navigation, job.unproven, c.peerAddress};
            if (c.channelWriter) {
                c.channelWriter->resetForRequest();
                router_.handleRequest(job.path, *c.channelWriter, facts);
            } else {
                c.ws.next_layer().headLinesWanted = true;
                ReplyWriter writer(c, false);
                router_.handleRequest(job.path, writer, facts);
            }
            c.ws.next_layer().flush();
        });
        if (!ok)
            c.ws.next_layer().markFailed();
        {
            std::lock_guard lock(handlingMutex_);
            handlingSockets_.erase(fd);
        }
        net::post(io_, [this, conn = job.connection] { afterReply(conn); });
    }

    // The next frame is read, or the connection closes; a reply that asked for a pause (a request
    // for an unknown session) waits on the network thread first, holding no worker and no lock.
    void afterReply(const std::shared_ptr<ServerConnection>& c)
    {
        if (c->phase == Phase::closed)
            return;
        if (c->pauseAfter.count() > 0 && !stopping_.load()) {
            const auto pause = c->pauseAfter;
            c->pauseAfter = {};
            c->phase = Phase::pausing;
            c->timer.expires_after(pause);
            c->timer.async_wait([this, c](beast::error_code) { afterReply(c); });
            return;
        }
        c->lastActivity = Clock::now();
        if (c->fixedRecords && c->channelWriter)
            readRecord(c);
        else if (c->upgraded && !c->failed() && !stopping_.load())
            readFrame(c);
        else
            closeGracefully(c);
    }

    // ---- closing --------------------------------------------------------------------------------

    // Ends the sending side and reads what the peer still sends for a short while, so that the
    // peer sees the whole reply rather than a reset. The connection is finished with meanwhile:
    // it is the first to make room.
    void closeGracefully(const std::shared_ptr<ServerConnection>& c)
    {
        if (c->phase == Phase::closed)
            return;
        c->phase = Phase::draining;
        beast::error_code ignored;
        c->socket().shutdown(tcp::socket::shutdown_send, ignored);
        c->drained = 0;
        armTimer(c, std::chrono::duration_cast<std::chrono::milliseconds>(drainTime));
        drain(c);
    }

    // Closes a connection that found no place (for itself, or for its request) a while after, not
    // at once: a crowd that opens each connection anew as soon as it is closed would otherwise keep
    // the network thread busy with nothing but its own arrivals. Meanwhile it holds no place: nothing
    // makes room for it, and it makes room for nobody. What the client sends is read and dropped.
    void closeAfterPause(const std::shared_ptr<ServerConnection>& c)
    {
        if (refused_.size() >= maxPausedRefusals)
            return closeNow(c);
        if (connections_.erase(c) != 0)
            eviction_.closed(c->peerKey, c->carriedSoFar(), Clock::now());
        owner_.counters_.openConnections.store(connections_.size());
        refused_.insert(c);
        c->phase = Phase::draining;
        c->drained = 0;
        armTimer(c, std::chrono::duration_cast<std::chrono::milliseconds>(drainTime));
        drain(c);
    }

    void drain(const std::shared_ptr<ServerConnection>& c)
    {
        c->socket().async_read_some(net::buffer(c->scratch), [this, c](beast::error_code ec, std::size_t n) {
            c->drained += n;
            if (ec || c->drained >= drainLimit || c->phase == Phase::closed)
                return closeNow(c);
            drain(c);
        });
    }

    void closeNow(const std::shared_ptr<ServerConnection>& c)
    {
        if (c->phase == Phase::closed)
            return;
        c->phase = Phase::closed;
        beast::error_code ignored;
        c->timer.cancel();
        c->socket().shutdown(tcp::socket::shutdown_both, ignored);
        c->socket().close(ignored);
        if (connections_.erase(c) != 0)
            eviction_.closed(c->peerKey, c->carriedSoFar(), Clock::now());
        refused_.erase(c);
        owner_.counters_.openConnections.store(connections_.size());
    }

    HttpServer& owner_;
    const HttpServerLimits limits_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> ioStopped_{false};
    RequestMutex requestMutex_;
    WebSessions sessions_;
    LogViewer logs_;
    WebRouter router_;
    IpWhitelist whitelist_;
    bool whitelistParsed_ = false;
    HostNames hostNames_; // network thread only

    net::io_context io_{1};
    std::optional<net::executor_work_guard<net::io_context::executor_type>> workGuard_;
    std::atomic<std::uint16_t> port_; // the port listened on, or tried again while it fails
    std::unique_ptr<tcp::acceptor> acceptor_; // network thread only; replaced by a port change
    std::uint64_t listenerGeneration_ = 0; // counts the listeners opened; network thread only
    net::steady_timer retryTimer_;
    std::set<std::shared_ptr<ServerConnection>> connections_; // in their places; network thread only
    std::set<std::shared_ptr<ServerConnection>> refused_; // waiting out closeAfterPause; network thread only
    ConnectionEviction eviction_; // the open connections by client; network thread only
    std::vector<ServerConnection*> open_; // describe's; network thread only
    std::vector<ConnectionEviction::Connection> described_;

    std::mutex jobMutex_;
    std::condition_variable jobWake_;
    std::condition_variable drained_;
    RequestQueue queue_;
    std::unordered_map<RequestQueue::JobId, Job> jobs_; // the waiting requests, by their number in the queue
    RequestQueue::JobId lastJob_ = 0;
    bool jobsClosed_ = false;
    int busyWorkers_ = 0;

    std::mutex handlingMutex_;
    std::set<int> handlingSockets_;

    std::thread ioThread_;
    std::vector<std::thread> workers_;
};

HttpServer::HttpServer(HttpServerParts parts, HttpServerSettings settings, HttpServerLimits limits)
    : parts_(std::move(parts))
    , settings_(std::move(settings))
    , limits_(limits)
{
}

HttpServer::~HttpServer()
{
    stop();
}

void HttpServer::start()
{
    std::lock_guard lock(lifeMutex_);
    if (core_)
        return;
    core_ = std::make_unique<Core>(*this);
    core_->start();
    running_.store(true);
}

void HttpServer::stop()
{
    std::lock_guard lock(lifeMutex_);
    if (!core_)
        return;
    core_->stop();
    core_.reset();
    boundPort_.store(0);
    running_.store(false);
}

void HttpServer::rebuild(HttpServerSettings settings)
{
    stop();
    {
        std::lock_guard lock(lifeMutex_);
        settings_ = std::move(settings);
    }
    start();
}

bool HttpServer::canOpen(const std::string& bindAddress, std::uint16_t port, std::string& why)
{
    if (port == 0) {
        why = "port 0 is no port";
        return false;
    }
    net::io_context io;
    tcp::acceptor acceptor(io);
    beast::error_code ec;
    listenOn(acceptor, bindAddress, port, ec);
    if (ec) {
        why = whyNotOpened(port, ec);
        return false;
    }
    acceptor.close(ec);
    return true;
}

bool HttpServer::movePort(std::uint16_t port, std::string& why)
{
    std::lock_guard lock(lifeMutex_);
    if (port == 0) {
        why = "port 0 is no port";
        return false;
    }
    if (!core_) {
        settings_.port = port;
        return true;
    }
    if (boundPort_.load() == port)
        return true;
    if (!core_->movePort(port, why))
        return false;
    settings_.port = port; // for the next start
    return true;
}
