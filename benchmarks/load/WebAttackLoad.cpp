// The decoder's web interface under the attacks a stranger on the station network can make, with
// many addresses (every address of 127.0.0.0/8 reaches the loopback). Not a test: run it with
// scripts/web-load.sh, or as
//
//   web_attack_load DECODER [SECONDS]
//
// with DECODER the program (zozuzori-decoder). It starts the program in a folder of its own (a
// settings file that lets 127.0.0.0/8 in, no stream), and for each case runs the attack for
// SECONDS (default 10) while an operator's page, opened before the attack from 127.0.0.1, keeps
// its channel polling every 250 ms as the application does, and the operator loads the page anew
// once a second as a browser does: every file the application's page loads, the document's head
// sent a moment after its connection opened, then its session's script, then a channel on a
// connection opened when the load began, and the first reply on it (the moment the page shows its
// log-in form). Cases:
//   quiet              no attack
//   busy channels      511 addresses each keep a channel busy asking the remote-control viewer's
//                      rows ("/json-1/") as fast as they are answered, opening it anew whenever
//                      the decoder closes it, and a new address opens another such channel 20
//                      times a second
//   busy channels, the operator arriving
//                      the same attack with no page of the operator open: every load of the page
//                      is the operator's browser arriving during the attack with nothing open
//   remote-control channels, the operator's script
//                      500 addresses each keep a channel asking the remote-control viewer's rows
//                      every half second, and 20 new ones a second ask at once; in place of the
//                      open page the operator's remote-control script asks them once a second on
//                      a channel from 127.0.0.1, opened anew if the decoder closes it
//   refused requests   1,000 requests a second naming a host the decoder does not answer to, from
//                      rotating addresses, each connection left open and never read
//   refused channels   600 channel handshakes with another site's Origin from the operator's own
//                      address (a foreign page in the operator's browser), left open the same way
// For each it prints the page loads (how many, whether each loaded whole, the time to the log-in
// form: median and longest), the operator's channel (the open page's kept or lost, the script's
// closures; replies per second; "-" with neither) and the share of a core the decoder took (its
// user and system time over the attack). It fails when a page does not load whole within 5 s, the
// open page loses its channel, the script's channel is closed more than once, or the decoder takes
// more than 60 % of a core under an attack.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double maximumShare = 0.6; // of one core, under any attack
constexpr auto pageBound = 5000ms; // to the log-in form
// A browser opens a connection a moment before it sends its request: the document's head waits
// this long after its connection opened, and the channel's connection is opened when the load
// begins.
constexpr auto headDelay = 200ms;

const std::string handshake = "GET /websocket/ HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: "
                              "Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";

std::string clientFrame(const std::string& text)
{
    std::string frame;
    frame += '\x81';
    frame += static_cast<char>(0x80 | text.size());
    const char key[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(key, 4);
    for (std::size_t i = 0; i < text.size(); ++i)
        frame += static_cast<char>(text[i] ^ key[i % 4]);
    return frame;
}

std::string loopback(int group, int i)
{
    return "127." + std::to_string(group) + "." + std::to_string(i / 250 % 250) + "." + std::to_string(1 + i % 250);
}

// A connection from `from` to 127.0.0.1:`port`; blocking unless `nonBlocking`. -1 when it could not
// even start.
int connectFrom(const std::string& from, std::uint16_t port, bool nonBlocking)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0)
        return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // A connection that could not take its client address would count for another client.
    if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1
        || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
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

// Reads until the server closes or the deadline passes.
std::string readToClose(int fd, Clock::time_point deadline)
{
    std::string out;
    char buffer[16384];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
            return out;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// One frame of the server (its payload), or nothing by the deadline.
std::optional<std::string> readFrame(int fd, std::string& pending, Clock::time_point deadline)
{
    char buffer[16384];
    for (;;) {
        if (pending.size() >= 2) {
            std::size_t length = static_cast<unsigned char>(pending[1]) & 0x7F;
            std::size_t head = 2;
            if (length == 126 && pending.size() >= 4) {
                length = (static_cast<unsigned char>(pending[2]) << 8) | static_cast<unsigned char>(pending[3]);
                head = 4;
            } else if (length == 127 && pending.size() >= 10) {
                length = 0;
                for (int i = 2; i < 10; ++i)
                    length = (length << 8) | static_cast<unsigned char>(pending[static_cast<std::size_t>(i)]);
                head = 10;
            } else if (length >= 126) {
                head = 0;
            }
            if (head != 0 && pending.size() >= head + length) {
                std::string payload = pending.substr(head, length);
                pending.erase(0, head + length);
                return payload;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
            return std::nullopt;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return std::nullopt;
        pending.append(buffer, static_cast<std::size_t>(n));
    }
}

// A channel to the server on `fd` (a connection of 127.0.0.1's, opened now when -1), after its
// handshake; -1 when none opened by the deadline.
int openChannel(std::uint16_t port, std::string& pending, Clock::time_point deadline, int fd = -1)
{
    if (fd < 0)
        fd = connectFrom("127.0.0.1", port, false);
    if (fd < 0 || !sendAll(fd, handshake + "\r\n")) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    char buffer[4096];
    while (pending.find("\r\n\r\n") == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        const ssize_t n
            = left > 0 && ::poll(&p, 1, static_cast<int>(left)) > 0 ? ::recv(fd, buffer, sizeof buffer, 0) : 0;
        if (n <= 0) {
            ::close(fd);
            return -1;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
    }
    if (pending.rfind("HTTP/1.1 101 ", 0) != 0) {
        ::close(fd);
        return -1;
    }
    pending.erase(0, pending.find("\r\n\r\n") + 4);
    return fd;
}

std::string sessionOf(const std::string& script)
{
    const auto at = script.find("GUI_INDEX = \"");
    return at == std::string::npos ? std::string() : script.substr(at + 13, script.find('"', at + 13) - at - 13);
}

// The operator's page as a browser loads it: every file, the session's script, then a channel and
// the first reply on it; the document's head a moment after its connection opened, the channel on a
// connection opened as the load began. The time to that reply, or nothing when a part failed or the
// bound passed.
std::optional<double> loadPage(std::uint16_t port, std::string& why)
{
    const auto start = Clock::now();
    const auto deadline = start + pageBound;
    const int ahead = connectFrom("127.0.0.1", port, false);
    const auto fetch = [&](const std::string& target) {
        const int fd = connectFrom("127.0.0.1", port, false);
        if (fd < 0)
            return std::string();
        if (target == "/")
            std::this_thread::sleep_for(headDelay);
        std::string reply;
        if (sendAll(fd,
                "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port)
                    + "\r\nUser-Agent: Mozilla/5.0\r\nReferer: http://127.0.0.1:" + std::to_string(port) + "/\r\n\r\n"))
            reply = readToClose(fd, deadline);
        ::close(fd);
        return reply;
    };
    const auto failed = [&](std::string what) {
        why = std::move(what);
        if (ahead >= 0)
            ::close(ahead);
        return std::nullopt;
    };
    for (const char* file : {"/", "/js/objectsloader-min.js", "/css/styles.css", "/favicon.ico", "/images/logo.svg",
             "/js/dynamic-min.js", "/layout.json"}) {
        if (fetch(file).rfind("HTTP/1.0 200 OK", 0) != 0)
            return failed(std::string(file) + " not loaded");
    }
    const std::string script = fetch("/objects.js");
    const std::string session = sessionOf(script);
    if (session.empty())
        return failed("/objects.js not loaded");
    if (ahead < 0)
        return failed("no connection opened ahead");
    std::string pending;
    const int fd = openChannel(port, pending, deadline, ahead);
    if (fd < 0) {
        why = "no channel on the connection opened ahead";
        return std::nullopt;
    }
    const bool answered = sendAll(fd, clientFrame("/update" + session + "/")) && readFrame(fd, pending, deadline);
    ::close(fd);
    if (!answered) {
        why = "no reply on the channel";
        return std::nullopt;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The attackers' connections, driven by one poll loop: channels that ask again on every reply (at
// once, or a while after it), some opened anew whenever the decoder closes them, and connections
// that send their bytes once and are then left open, never read.
class Crowd {
public:
    explicit Crowd(std::uint16_t port)
        : port_(port)
    {
    }
    ~Crowd()
    {
        for (const auto& c : connections_)
            ::close(c.fd);
    }

    // A channel from `from` that asks again `every` after each reply (at once for zero); `held`:
    // opened anew whenever it is closed.
    void busyChannel(const std::string& from, bool held = false, Clock::duration every = {})
    {
        add({-1, from, handshake + "\r\n", true, held, every});
    }
    void leaveOpen(const std::string& from, std::string bytes) { add({-1, from, std::move(bytes), false}); }

    // Runs for `span`, calling `every` each `interval` (to open more connections).
    void run(Clock::duration span, Clock::duration interval, const std::function<void()>& every)
    {
        const auto end = Clock::now() + span;
        auto next = Clock::now();
        const std::string ask = clientFrame("/json-1/");
        std::vector<pollfd> polls;
        char buffer[65536];
        while (Clock::now() < end) {
            if (every && Clock::now() >= next) {
                every();
                next += interval;
            }
            polls.clear();
            // A connection left open is not read: only its end (the server's close) is noticed.
            for (const auto& c : connections_)
                polls.push_back({c.fd, static_cast<short>(!c.sent ? POLLOUT : c.busy ? POLLIN : 0), 0});
            ::poll(polls.data(), polls.size(), 5);
            const auto now = Clock::now();
            std::vector<Connection> reopen;
            for (std::size_t i = 0; i < polls.size(); ++i) {
                auto& c = connections_[i];
                if (c.busy && now >= c.askAt) {
                    c.askAt = Clock::time_point::max();
                    ::send(c.fd, ask.data(), ask.size(), MSG_NOSIGNAL);
                }
                if (polls[i].revents == 0 || c.fd < 0)
                    continue;
                if (!c.sent && (polls[i].revents & POLLOUT)) {
                    c.sent = true;
                    ::send(c.fd, c.first.data(), c.first.size(), MSG_NOSIGNAL);
                    continue;
                }
                const ssize_t n = !c.busy || (polls[i].revents & (POLLHUP | POLLERR)) != 0
                    ? 0
                    : ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n <= 0) {
                    ::close(c.fd);
                    c.fd = -1;
                    if (c.held)
                        reopen.push_back(c);
                    continue;
                }
                // The handshake's reply, then the replies: each read asks again, the first at once.
                if (c.every == Clock::duration{} || !std::exchange(c.asking, true))
                    ::send(c.fd, ask.data(), ask.size(), MSG_NOSIGNAL);
                else
                    c.askAt = now + c.every;
                ++replies_;
            }
            connections_.erase(
                std::remove_if(connections_.begin(), connections_.end(), [](const Connection& c) { return c.fd < 0; }),
                connections_.end());
            for (Connection& c : reopen)
                add(std::move(c));
        }
    }

    long replies() const noexcept { return replies_; }
    std::size_t size() const noexcept { return connections_.size(); }

private:
    struct Connection {
        int fd;
        std::string from;
        std::string first;
        bool busy;
        bool held = false;
        Clock::duration every{};
        bool sent = false;
        bool asking = false; // it asked once
        Clock::time_point askAt = Clock::time_point::max();
    };
    // Opens `c` anew (from its address, its first bytes not sent yet).
    void add(Connection c)
    {
        c.fd = connectFrom(c.from, port_, true);
        c.sent = false;
        c.asking = false;
        c.askAt = Clock::time_point::max();
        if (c.fd >= 0)
            connections_.push_back(std::move(c));
    }

    std::uint16_t port_;
    std::vector<Connection> connections_;
    long replies_ = 0;
};

// The decoder, started in a folder of its own; stopped when this goes.
class Decoder {
public:
    Decoder(const std::string& program, std::uint16_t webPort)
    {
        folder_ = std::filesystem::temp_directory_path() / ("web-attack-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
        std::ofstream(folder_ / "zozuzori-decoder.ini", std::ios::binary)
            << "[Web interface]\r\nPort=" << webPort << "\r\nWhitelist=127.0.0.0/8\r\n";
        const std::string home = "HOME=" + folder_.string();
        const std::string common = "ZOZUZORI_COMMON_DIR=" + folder_.string();
        std::vector<std::string> env = {home, common, "JACK_NO_START_SERVER=1", "PATH=/usr/bin:/bin"};
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string log = (folder_ / "decoder.log").string();
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addchdir_np(&actions, folder_.c_str());
        std::string path = std::filesystem::absolute(program).string();
        char* argv[] = {path.data(), nullptr};
        if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Decoder()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    pid_t pid() const noexcept { return pid_; }

    // User and system time so far, in seconds.
    double processorSeconds() const
    {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        double ticks = 0;
        for (int i = 0; i < 15 && fields >> field; ++i) {
            if (i == 11 || i == 12)
                ticks += std::stod(field);
        }
        return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

private:
    std::filesystem::path folder_;
    pid_t pid_ = -1;
};

std::uint16_t freePort()
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    socklen_t size = sizeof address;
    const bool found = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
    if (fd >= 0)
        ::close(fd);
    if (!found) {
        std::perror("no free port for the decoder");
        std::exit(1);
    }
    return ntohs(address.sin6_port);
}

struct Outcome {
    int loads = 0;
    int whole = 0;
    std::vector<double> seconds;
    std::string firstProblem;
    bool channelKept = true; // the open page's
    int channelClosures = 0; // the script's
    double channelRepliesPerSecond = 0;
    double share = 0;
    double crowdRepliesPerSecond = 0; // what the busy channels were answered
};

// Who of the operator's is at work during a case, besides the page loads.
enum class Operator {
    page, // a page opened before the attack, its channel polling every 250 ms as the application does
    arriving, // nothing: every load of the page is the operator's browser arriving
    script, // a remote-control script asking once a second, its channel opened anew if closed
};

// One case: the attack runs on this thread while the operator's open page or script asks and the
// operator loads the page anew once a second, on threads of their own.
Outcome runCase(const Decoder& decoder, std::uint16_t port, std::chrono::seconds span,
    const std::function<void(Crowd&)>& begin, const std::function<void(Crowd&)>& everyInterval, Operator who)
{
    Outcome outcome;
    // The open page: its session, its channel polling every 250 ms; or the script's channel.
    std::string pending;
    std::string why;
    const bool pageOpen = who == Operator::page;
    int channel = who != Operator::arriving ? openChannel(port, pending, Clock::now() + 5s) : -1;
    const int scriptFd = pageOpen ? connectFrom("127.0.0.1", port, false) : -1;
    std::string script;
    if (scriptFd >= 0 && sendAll(scriptFd, "GET /objects.js HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"))
        script = readToClose(scriptFd, Clock::now() + 5s);
    if (scriptFd >= 0)
        ::close(scriptFd);
    const std::string poll = clientFrame(pageOpen ? "/update" + sessionOf(script) + "/" : std::string("/json-1/"));
    std::atomic<bool> attacking{true};
    std::atomic<long> polls{0};
    std::atomic<bool> lost{who != Operator::arriving && channel < 0};
    std::thread operatorChannel([&] {
        while (pageOpen && attacking.load() && !lost.load()) {
            if (!sendAll(channel, poll) || !readFrame(channel, pending, Clock::now() + 5s))
                lost = true;
            else
                ++polls;
            std::this_thread::sleep_for(250ms);
        }
        for (auto next = Clock::now(); who == Operator::script && attacking.load(); next += 1s) {
            std::this_thread::sleep_until(next);
            if (channel >= 0 && sendAll(channel, poll) && readFrame(channel, pending, Clock::now() + 5s)) {
                ++polls;
                continue;
            }
            ++outcome.channelClosures;
            if (channel >= 0)
                ::close(channel);
            pending.clear();
            channel = openChannel(port, pending, Clock::now() + 5s);
        }
    });
    std::thread operatorLoads([&] {
        std::this_thread::sleep_for(1500ms); // the attack in full swing
        while (attacking.load()) {
            const auto started = Clock::now();
            std::string problem;
            const auto seconds = loadPage(port, problem);
            ++outcome.loads;
            if (seconds) {
                ++outcome.whole;
                outcome.seconds.push_back(*seconds);
            } else if (outcome.firstProblem.empty()) {
                outcome.firstProblem = problem;
            }
            std::this_thread::sleep_until(started + 1s);
        }
    });
    Crowd crowd(port);
    if (begin)
        begin(crowd);
    const double before = decoder.processorSeconds();
    const auto from = Clock::now();
    crowd.run(span, 50ms, everyInterval ? [&] { everyInterval(crowd); } : std::function<void()>());
    const double wall = std::chrono::duration<double>(Clock::now() - from).count();
    outcome.share = (decoder.processorSeconds() - before) / wall;
    outcome.crowdRepliesPerSecond = static_cast<double>(crowd.replies()) / wall;
    attacking = false;
    operatorLoads.join();
    operatorChannel.join();
    if (channel >= 0)
        ::close(channel);
    outcome.channelKept = !lost.load();
    outcome.channelRepliesPerSecond = static_cast<double>(polls.load()) / wall;
    return outcome;
}

double quantile(std::vector<double> values, double q)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: web_attack_load DECODER [SECONDS]\n");
        return 2;
    }
    const std::chrono::seconds span(argc > 2 ? std::atoi(argv[2]) : 10);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::signal(SIGPIPE, SIG_IGN);

    const std::uint16_t port = freePort();
    Decoder decoder(argv[1], port);
    if (decoder.pid() <= 0) {
        std::fprintf(stderr, "could not start %s\n", argv[1]);
        return 1;
    }
    // Ready once it serves.
    std::string why;
    const auto startBy = Clock::now() + 20s;
    while (!loadPage(port, why)) {
        if (Clock::now() > startBy) {
            std::fprintf(stderr, "the decoder did not serve its page within 20 s: %s\n", why.c_str());
            return 1;
        }
        std::this_thread::sleep_for(200ms);
    }

    struct Case {
        const char* name;
        std::function<void(Crowd&)> begin;
        std::function<void(Crowd&)> every; // each 50 ms
        bool attack;
        bool crowdAsks = false; // the crowd's requests are served: their rate is a figure of the case
        Operator who = Operator::page; // besides the page loads
    };
    int fresh = 0;
    int refused = 0;
    const Case cases[] = {
        {"quiet", {}, {}, false},
        {"busy channels (511 addresses, 20 new a second)",
            [](Crowd& c) {
                for (int i = 0; i < 511; ++i)
                    c.busyChannel(loopback(30, i), true);
            },
            [&](Crowd& c) { c.busyChannel(loopback(31, fresh++)); }, true, true},
        {"busy channels, the operator arriving (no page open before)",
            [](Crowd& c) {
                for (int i = 0; i < 511; ++i)
                    c.busyChannel(loopback(33, i), true);
            },
            [&](Crowd& c) { c.busyChannel(loopback(34, fresh++)); }, true, true, Operator::arriving},
        {"remote-control channels (500 addresses asking every 0.5 s, 20 new a second), the operator's script",
            [](Crowd& c) {
                for (int i = 0; i < 500; ++i)
                    c.busyChannel(loopback(35, i), true, 500ms);
            },
            [&](Crowd& c) { c.busyChannel(loopback(36, fresh++), false, 500ms); }, true, true, Operator::script},
        {"refused requests (unknown host, 1,000 a second)", {},
            [&](Crowd& c) {
                for (int i = 0; i < 50; ++i)
                    c.leaveOpen(loopback(32, refused++), "GET / HTTP/1.0\r\nHost: attacker.example\r\n\r\n");
            },
            true},
        {"refused channels (600 from the operator's address)",
            [](Crowd& c) {
                for (int i = 0; i < 600; ++i)
                    c.leaveOpen("127.0.0.1", handshake + "Origin: http://attacker.example\r\n\r\n");
            },
            {}, true},
    };
    std::printf("| case | page loads whole within 5 s | log-in form after (median / longest) | operator's channel "
                "| crowd's requests answered | decoder's share of a core |\n|---|---|---|---|---|---|\n");
    bool ok = true;
    for (const Case& c : cases) {
        const Outcome o = runCase(decoder, port, span, c.begin, c.every, c.who);
        const std::string crowd
            = c.crowdAsks ? std::to_string(std::lround(o.crowdRepliesPerSecond)) + " a second" : "-";
        char channel[96] = "-";
        if (c.who == Operator::page)
            std::snprintf(channel, sizeof channel, "page's %s, %.1f replies a second", o.channelKept ? "kept" : "LOST",
                o.channelRepliesPerSecond);
        else if (c.who == Operator::script)
            std::snprintf(channel, sizeof channel, "script's closed %d times, %.1f replies a second", o.channelClosures,
                o.channelRepliesPerSecond);
        std::printf("| %s | %d of %d%s%s | %.2f s / %.2f s | %s | %s | %.0f %% |\n", c.name, o.whole, o.loads,
            o.firstProblem.empty() ? "" : ": ", o.firstProblem.c_str(), quantile(o.seconds, 0.5),
            quantile(o.seconds, 1.0), channel, crowd.c_str(), o.share * 100);
        std::fflush(stdout);
        ok = ok && o.loads > 0 && o.whole == o.loads && o.channelKept && o.channelClosures <= 1
            && (!c.attack || o.share <= maximumShare);
        std::this_thread::sleep_for(2s); // the refused connections drained
    }
    std::printf("%s\n", ok ? "attack run passed" : "attack run FAILED");
    return ok ? 0 : 1;
}
