// Load run of the web server on loopback (not a test: run it with scripts/web-load.sh). Both runs
// lift the budget of processor time that bounds a flood of control requests (see capacityLimits):
// they measure what the server can carry; web_attack_load measures the program under attack.
//
// Run "pages [pollers] [seconds]": that many clients poll the JSON control API as fast as they
// are answered while one client loads a static page again and again; each control request waits
// for the next display refresh (one sound-card block), as the control APIs do. Prints the control
// requests per second and the page latencies.
//
// Default run: 200 clients (each from an address of its own) make 20,000 plain requests between
// them while 50 WebSocket clients poll for updates, as the browser application does. Beside them a thread wakes on the
// sound card's block clock (1,024 frames at 192 kHz) and records every block whose deadline it missed, the way the
// output callback would underrun if the web threads held it up. The run fails when a request
// fails, a block is late, or a descriptor or a thread is left behind after the server stops; it
// prints requests per second and the latency percentiles.
#include "web/HttpServer.h"
#include "web/UrlNumber.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The display refresh: the sound card's block clock (1,024 frames at 192 kHz) that a control
// request waits for before it reads the displays.
class BlockClock {
public:
    void tick()
    {
        {
            std::lock_guard lock(mutex_);
            ++blocks_;
        }
        changed_.notify_all();
    }
    void waitForNext()
    {
        std::unique_lock lock(mutex_);
        const auto seen = blocks_;
        changed_.wait_for(lock, 150ms, [&] { return blocks_ != seen; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t blocks_ = 0;
};

// Waits for the refresh as the control APIs do: with the request mutex given up when the server
// lets a handler give it up.
template <class Request> void waitForRefresh(BlockClock& clock, const Request& request)
{
    if constexpr (requires { request.lock; }) {
        if (request.lock != nullptr && request.lock->owns_lock()) {
            request.lock->unlock();
            clock.waitForNext();
            request.lock->lock();
            return;
        }
    }
    clock.waitForNext();
}

class LoadApplication : public WebApplication {
public:
    bool ready() const override { return true; }
    void serve(ApplicationRoute route, const WebRequest& request, ReplyWriter& reply, WebSessions& sessions) override
    {
        if (sessions.findSession(UrlNumber::readWide(request.path.substr(route == ApplicationRoute::json ? 5 : 7)))
            < 0) {
            reply.sendStatusPage(409, "SESSION ERROR", ReplyWriter::sessionErrorBody);
            return;
        }
        if (refresh != nullptr)
            waitForRefresh(*refresh, request);
        if (route == ApplicationRoute::update) {
            if (!reply.webSocket())
                reply.sendString("HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n");
            std::vector<std::uint8_t> words(2048, 7); // about one page of value records
            reply.sendBinaryMessage(words, true, 0);
            return;
        }
        if (!reply.webSocket())
            reply.sendString("HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n");
        reply.queueWebSocketText(
            "{ \"418\": { \"enabled\": \"1\", \"active\": \"1\", \"value\": \"25\", \"text\": \"25\" } }\n");
        reply.flushWebSocketText(true);
    }

    BlockClock* refresh = nullptr; // set: control requests wait for a display refresh
};

std::size_t countEntries(const char* folder)
{
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        (void)e, ++n;
    return n;
}

// A connection from loopback address `from` (each of 127.0.0.0/8 is a client of its own, as the
// clients of a station network are: the server's bound per client would otherwise be the one
// measured).
int connectTo(std::uint16_t port, const std::string& from = "127.0.0.1")
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // A connection that could not take its client address would count for another client.
    if (fd < 0 || ::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1
        || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

std::string clientAddress(int group, int i)
{
    return "127." + std::to_string(group) + "." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
}

bool sendAll(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool readExactly(int fd, std::size_t n, std::string& out)
{
    out.clear();
    char buffer[16384];
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0)
            return false;
        const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
        if (got <= 0)
            return false;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

std::string readToClose(int fd)
{
    std::string out;
    char buffer[16384];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0)
            return out;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            return out;
        out.append(buffer, static_cast<std::size_t>(got));
    }
}

std::string maskedFrame(const std::string& payload)
{
    std::string frame = "\x81";
    frame += static_cast<char>(0x80 | payload.size());
    const char key[4] = {1, 2, 3, 4};
    frame.append(key, 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
        frame += static_cast<char>(payload[i] ^ key[i % 4]);
    return frame;
}

std::uint16_t freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("no free port on 127.0.0.1");
        std::exit(1);
    }
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

// The channel's 101 reply, read up to its empty line (nothing follows it before the first request).
bool readUpgradeReply(int fd, std::string& reply)
{
    reply.clear();
    char c = 0;
    while (reply.size() < 4096 && !reply.ends_with("\r\n\r\n")) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0 || ::recv(fd, &c, 1, 0) != 1)
            return false;
        reply += c;
    }
    return reply.starts_with("HTTP/1.1 101 ");
}

// The server's own capacity: the share of a core that the control requests of viewers not logged
// in may take (what bounds a flood, measured by web_attack_load against the program) is lifted
// here, so that these runs measure the server's machinery, as before it had one.
HttpServerLimits capacityLimits()
{
    HttpServerLimits limits;
    limits.controlShare = 64.0;
    return limits;
}

double percentileOf(std::vector<double>& values, double p)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// One plain request; its reply, read to the close.
std::string fetch(std::uint16_t port, const std::string& target)
{
    const int fd = connectTo(port);
    if (fd < 0)
        return {};
    const bool sent = sendAll(fd, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    std::string reply = sent ? readToClose(fd) : std::string();
    ::close(fd);
    return reply;
}

int pageRun(int pollers, int seconds)
{
    BlockClock clock;
    LoadApplication application;
    application.refresh = &clock;
    HttpServerParts parts;
    parts.application = &application;
    HttpServerSettings settings;
    settings.port = freePort();
    settings.bindAddress = "127.0.0.1";
    auto server = std::make_unique<HttpServer>(parts, settings, capacityLimits());
    server->start();
    while (server->boundPort() == 0)
        std::this_thread::sleep_for(1ms);
    const std::uint16_t port = server->boundPort();

    std::atomic<bool> running{true};
    std::thread blocks([&] {
        const auto period = std::chrono::nanoseconds(1'000'000'000LL * 1024 / 192000);
        auto deadline = Clock::now() + period;
        while (running.load()) {
            std::this_thread::sleep_until(deadline);
            clock.tick();
            deadline += period;
        }
    });

    std::atomic<long> controlReplies{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> pollerThreads;
    for (int i = 0; i < pollers; ++i) {
        pollerThreads.emplace_back([&] {
            while (running.load()) {
                const std::string reply = fetch(port, "/json-1/");
                if (!reply.starts_with("HTTP/1.0 200 OK"))
                    ++failures;
                else
                    ++controlReplies;
            }
        });
    }
    std::vector<double> pageLatencies;
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(seconds)) {
        const auto t0 = Clock::now();
        if (!fetch(port, "/empty/").starts_with("HTTP/1.0 200 OK"))
            ++failures;
        pageLatencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        std::this_thread::sleep_for(10ms); // a person's browser, not a flood
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    running = false;
    for (auto& t : pollerThreads)
        t.join();
    blocks.join();
    server->stop();

    std::printf("control requests: %.0f requests/s from %d pollers\n",
        static_cast<double>(controlReplies.load()) / elapsed, pollers);
    std::printf("page loads: %zu, median %.2f ms, 99th percentile %.2f ms, max %.2f ms\n", pageLatencies.size(),
        percentileOf(pageLatencies, 0.5), percentileOf(pageLatencies, 0.99), percentileOf(pageLatencies, 1.0));
    std::printf("failed requests: %d\n", failures.load());
    std::printf("%s\n", failures.load() == 0 ? "page run passed" : "page run FAILED");
    return failures.load() == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string_view(argv[1]) == "pages")
        return pageRun(argc > 2 ? std::atoi(argv[2]) : 50, argc > 3 ? std::atoi(argv[3]) : 10);
    const int connections = argc > 1 ? std::atoi(argv[1]) : 200;
    const int requests = argc > 2 ? std::atoi(argv[2]) : 20000;
    const int webSocketClients = argc > 3 ? std::atoi(argv[3]) : 50;

    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    const std::size_t descriptorsBefore = countEntries("/proc/self/fd");
    const std::size_t threadsBefore = countEntries("/proc/self/task");

    LoadApplication application;
    HttpServerParts parts;
    parts.application = &application;
    HttpServerSettings settings;
    settings.port = freePort();
    settings.bindAddress = "127.0.0.1";
    auto server = std::make_unique<HttpServer>(parts, settings, capacityLimits());
    server->start();
    while (server->boundPort() == 0)
        std::this_thread::sleep_for(1ms);

    // The sound card's block clock: 1,024 frames at 192 kHz is 5.333 ms; a wake-up later than one
    // block period after its deadline is a block the output would have missed.
    std::atomic<bool> running{true};
    std::atomic<int> lateBlocks{0};
    std::atomic<long> worstLateMicroseconds{0};
    std::thread audio([&] {
        sched_param param{};
        param.sched_priority = 10;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &param); // as the callback thread runs; best effort
        const auto period = std::chrono::nanoseconds(1'000'000'000LL * 1024 / 192000);
        auto deadline = Clock::now() + period;
        while (running.load()) {
            std::this_thread::sleep_until(deadline);
            const auto late = Clock::now() - deadline;
            worstLateMicroseconds = std::max<long>(worstLateMicroseconds.load(),
                static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(late).count()));
            if (late > period)
                ++lateBlocks;
            deadline += period;
        }
    });

    // The WebSocket clients poll /update-1/ until the plain requests are done.
    std::atomic<bool> plainDone{false};
    std::atomic<long> webSocketReplies{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> webSockets;
    for (int i = 0; i < webSocketClients; ++i) {
        webSockets.emplace_back([&, i] {
            const int fd = connectTo(server->boundPort(), clientAddress(41, i));
            std::string reply;
            if (fd < 0
                || !sendAll(fd,
                    "GET /websocket/ HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
                || !readUpgradeReply(fd, reply)) {
                ++failures;
                if (fd >= 0)
                    ::close(fd);
                return;
            }
            while (!plainDone.load()) {
                // 0x82, 126, 16-bit length 2,050, status word 0, 2,048 data bytes.
                if (!sendAll(fd, maskedFrame("/update-1/")) || !readExactly(fd, 4 + 2050, reply)
                    || static_cast<std::uint8_t>(reply[0]) != 0x82) {
                    ++failures;
                    break;
                }
                ++webSocketReplies;
                std::this_thread::sleep_for(20ms); // the application's polling pace
            }
            ::close(fd);
        });
    }

    std::mutex latencyMutex;
    std::vector<double> latencies;
    latencies.reserve(static_cast<std::size_t>(requests));
    std::atomic<int> next{0};
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < connections; ++i) {
        clients.emplace_back([&, i] {
            std::vector<double> mine;
            while (next.fetch_add(1) < requests) {
                const auto t0 = Clock::now();
                const int fd = connectTo(server->boundPort(), clientAddress(40, i));
                const bool sent = fd >= 0 && sendAll(fd, "GET /json-1/ HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
                const std::string reply = sent ? readToClose(fd) : std::string();
                if (fd >= 0)
                    ::close(fd);
                if (!reply.starts_with("HTTP/1.0 200 OK") || !reply.ends_with("} }\n"))
                    ++failures;
                mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            }
            std::lock_guard lock(latencyMutex);
            latencies.insert(latencies.end(), mine.begin(), mine.end());
        });
    }
    for (auto& c : clients)
        c.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    plainDone = true;
    for (auto& w : webSockets)
        w.join();
    server->stop();
    server.reset();
    running = false;
    audio.join();

    std::sort(latencies.begin(), latencies.end());
    const auto percentile = [&](double p) {
        return latencies.empty() ? 0.0
                                 : latencies[static_cast<std::size_t>(p * static_cast<double>(latencies.size() - 1))];
    };
    const std::size_t descriptorsAfter = countEntries("/proc/self/fd");
    const std::size_t threadsAfter = countEntries("/proc/self/task");
    std::printf("requests: %zu in %.2f s, %.0f requests/s\n", latencies.size(), seconds,
        static_cast<double>(latencies.size()) / seconds);
    std::printf("latency: median %.2f ms, 99th percentile %.2f ms, max %.2f ms\n", percentile(0.5), percentile(0.99),
        percentile(1.0));
    std::printf("WebSocket replies: %ld from %d clients\n", webSocketReplies.load(), webSocketClients);
    std::printf("failed requests: %d\n", failures.load());
    std::printf("late audio blocks: %d (worst wake-up %ld us late)\n", lateBlocks.load(), worstLateMicroseconds.load());
    std::printf("descriptors: %zu before, %zu after; threads: %zu before, %zu after\n", descriptorsBefore,
        descriptorsAfter, threadsBefore, threadsAfter);
    const bool ok = failures.load() == 0 && lateBlocks.load() == 0 && descriptorsAfter == descriptorsBefore
        && threadsAfter == threadsBefore;
    std::printf("%s\n", ok ? "load run passed" : "load run FAILED");
    return ok ? 0 : 1;
}
