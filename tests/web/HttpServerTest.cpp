#include "web/HttpServer.h"
#include "params/PasswordDigest.h"
#include "web/AccountManager.h"
#include "web/RequestPeer.h"
#include "web/UrlNumber.h"

#include "QuietAccountRows.h"
#include "WebTestClient.h"
#include "foundation/Logger.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/FreePort.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using webtest::RawClient;

// A stand-in for the pages and control APIs: "/json<sid>/<n>" answers n bytes of JSON text ("{}"
// without n),
// "/update<sid>/" four bytes of binary data, "/objects.js" a new session id; an unknown session
// gets the 409 page, as the real control APIs answer it.
class FakeApplication : public WebApplication {
public:
    bool ready() const override { return isReady.load(); }
    void serve(ApplicationRoute route, const WebRequest& request, ReplyWriter& reply, WebSessions& sessions) override
    {
        if (request.path.starts_with("/json/login/") && accounts != nullptr) {
            // "/json/login/<viewer>/<name>/<password>": a log-in through the real account checks.
            std::string_view rest = request.path.substr(12);
            const int viewer = UrlNumber::read(rest);
            rest = rest.substr(rest.find('/') + 1);
            const std::string name(rest.substr(0, rest.find('/')));
            const std::string password(rest.substr(rest.find('/') + 1));
            login->loginName[static_cast<std::size_t>(viewer)].setNew(name);
            login->loginPassword[static_cast<std::size_t>(viewer)].setNew(PasswordDigest::compute(name, password));
            accounts->submitLogin(viewer);
            const bool braked = accounts->loginNotice(viewer).starts_with("Log-in not checked");
            reply.sendString(std::string("HTTP/1.0 200 OK\r\n\r\n")
                + (accounts->loggedIn(viewer) ? "in"
                        : braked              ? "braked"
                                              : "out"));
            return;
        }
        if (request.path.starts_with("/json/slow")) {
            std::this_thread::sleep_for(slowFor);
            reply.sendString("HTTP/1.0 200 OK\r\n\r\nslow done");
            return;
        }
        if (route == ApplicationRoute::objectsScript) {
            reply.sendHeader("application/javascript; charset=ISO-8859-1", ReplyWriter::CacheForm::oneHour);
            reply.sendString("GUI_INDEX=" + std::to_string(sessions.createSession()));
            return;
        }
        if (route != ApplicationRoute::json && route != ApplicationRoute::update) {
            reply.sendStatusPage(404, "NOT FOUND", "Page not found");
            return;
        }
        const std::string_view rest = request.path.substr(route == ApplicationRoute::json ? 5 : 7);
        const int viewer = sessions.findSession(UrlNumber::readWide(rest));
        if (viewer < 0) {
            recordSessionCounters(sessions);
            reply.sendStatusPage(409, "SESSION ERROR", ReplyWriter::sessionErrorBody);
            reply.connection().pauseAfterReply(sessionErrorPause); // as the control APIs brake it
            return;
        }
        ++controlServed;
        recordSessionCounters(sessions);
        // As the control APIs tell it.
        if (viewer == WebSessions::remoteGuiIndex)
            reply.connection().servedRemoteViewer();
        else
            reply.connection().servedSession(sessions.loggedIn(viewer));
        if (route == ApplicationRoute::update) {
            if (!reply.channel())
                reply.sendString("HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                 "\r\n");
            const std::uint8_t words[] = {1, 0, 2, 0};
            reply.sendBinaryMessage(words, true, 0);
            return;
        }
        if (!reply.channel())
            reply.sendString("HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n");
        const auto size = static_cast<std::size_t>(std::max(0, UrlNumber::readAfter(rest, '/')));
        // "/json-1/" alone (all that fits a fixed record) answers an empty object.
        reply.queueWebSocketText(rest == "-1/" ? std::string("{}") : std::string(size, 'x'));
        reply.flushWebSocketText(true);
    }

    bool mayReadLogs(WebSessions::SessionId, WebSessions&) override
    {
        return logsAllowed.load() || RequestPeer::current() == "127.0.0.1";
    }

    AccountManager* accounts = nullptr; // the log-in route's, when set
    LoginState* login = nullptr;
    std::atomic<bool> isReady{true};
    std::atomic<bool> logsAllowed{true}; // false: only 127.0.0.1 may read the logs
    std::chrono::milliseconds slowFor{300};
    std::chrono::milliseconds sessionErrorPause{50};
    std::atomic<int> controlServed{0}; // control requests of a live session answered
    // The session table's counts as of the last control request (read under the request mutex).
    std::atomic<std::uint64_t> missesChecked{0};
    std::atomic<std::uint64_t> refusedUnchecked{0};

private:
    void recordSessionCounters(const WebSessions& sessions)
    {
        missesChecked = sessions.missesChecked();
        refusedUnchecked = sessions.refusedUnchecked();
    }
};

// Crowds of connections need more descriptors than a shell's default allows: up to 4,096.
void allowManyDescriptors()
{
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
    ::setrlimit(RLIMIT_NOFILE, &files);
}

// Runs `body` on a thread of its own in a private network whose loopback also has the IPv6
// `addresses` (sockets, a server's included, belong to the network of the thread that made them).
// "" when it ran, else why it could not (beginning with "unshare" where the machine gives no
// private networks).
std::string inPrivateNetwork(const std::vector<std::string>& addresses, const std::function<void()>& body)
{
    std::string failure;
    std::thread([&] {
        failure = zoztest::enterPrivateNetwork();
        for (const std::string& address : addresses) {
            if (failure.empty())
                failure = zoztest::addLoopbackAddress6(address.c_str());
        }
        if (failure.empty())
            body();
    }).join();
    return failure;
}

std::size_t openDescriptors()
{
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        (void)entry, ++n;
    return n;
}

// The server's own threads ("HTTP Server" and the "HTTP Worker"s), by name: a sanitizer's or the
// test framework's helper threads come and go on their own schedule and must not count.
std::size_t threadCount()
{
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.starts_with("HTTP "))
            ++n;
    }
    return n;
}

// The count once it reached `expected` (each thread names itself when it starts), or the count
// after a second of waiting for it.
std::size_t threadCountOnceAt(std::size_t expected)
{
    for (int i = 0; i < 200 && threadCount() != expected; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return threadCount();
}

// Every reply head of the server ends in the refusal to be drawn inside another site's page; a
// reply is compared without these lines once they are found there (a WebSocket's 101 reply and
// frames carry none).
const std::string frameLines = "X-Frame-Options: SAMEORIGIN\r\nContent-Security-Policy: frame-ancestors 'self'\r\n";

std::string unframed(std::string reply)
{
    const std::size_t end = reply.find("\r\n\r\n");
    if (!reply.starts_with("HTTP/1.0 ") || end == std::string::npos)
        return reply;
    const std::size_t at = end + 2 >= frameLines.size() ? end + 2 - frameLines.size() : 0;
    EXPECT_EQ(reply.substr(at, frameLines.size()), frameLines) << reply.substr(0, end);
    if (reply.compare(at, frameLines.size(), frameLines) == 0)
        reply.erase(at, frameLines.size());
    return reply;
}

const std::uint8_t gzipIndex[] = {0x1f, 0x8b, 'i', 'n', 'd', 'e', 'x'};
const std::uint8_t gzipCss[] = {0x1f, 0x8b, 'c', 's', 's'};
const std::uint8_t spacerGif[] = {'G', 'I', 'F', '8', '9', 'a'};
const std::uint8_t icon[] = {0, 0, 1, 0};

class HttpServerTest : public ::testing::Test {
protected:
    HttpServerTest()
    {
        std::filesystem::create_directory(root / "html");
        std::filesystem::create_directory(root / "logs");
        std::filesystem::create_directory(root / "web");
        std::ofstream(root / "html/ok.json") << "{\"ok\":1}";
        std::ofstream(root / "secret.json") << "SECRET";
        std::ofstream(root / "logs/zozuzori_1.log") << "2024-01-02 03:04:05.678     info: started\n";
        std::ofstream(root / "logs/zozuzori_2.log") << "SECRET\n";
        std::filesystem::create_symlink(root / "secret.json", root / "html/link.json");
        std::filesystem::create_symlink(root / "secret.json", root / "web/link.json");
        std::ofstream(root / "web/override.json") << "{\"from\":\"web\"}";
        files = std::make_unique<WebFiles>(WebFiles::Folders{root / "html", root / "web"});
        files->addStoreMember("index.html.gz", gzipIndex);
        files->addStoreMember("css/styles.css.gz", gzipCss);
        files->addBuiltin("web__s.gif", spacerGif);
        files->addBuiltin("favicon.ico", icon);
    }
    ~HttpServerTest() override
    {
        if (server)
            server->stop();
    }

    void start(HttpServerLimits limits = shortLimits())
    {
        HttpServerParts parts;
        parts.application = &application;
        parts.sessionHooks = sessionHooks;
        parts.logins = logins;
        parts.files = files.get();
        parts.logFolder = root / "logs";
        HttpServerSettings settings;
        settings.port = pickPort();
        settings.bindAddress = "127.0.0.1";
        settings.liveWhitelist = [this] {
            std::lock_guard lock(whitelistMutex);
            return whitelist;
        };
        settings.liveHostNames = [] { return std::string("decoder.station, Studio-B.example."); };
        server = std::make_unique<HttpServer>(parts, settings, limits);
        server->start();
        for (int i = 0; i < 200 && server->boundPort() == 0; ++i)
            std::this_thread::sleep_for(5ms);
        ASSERT_NE(server->boundPort(), 0);
        port = server->boundPort();
    }

    static HttpServerLimits shortLimits()
    {
        HttpServerLimits limits;
        limits.intakeTimeout = 400ms;
        limits.deniedReadTimeout = 300ms;
        limits.webSocketIdleTimeout = 2000ms;
        limits.sendTimeout = 1000ms;
        limits.retryInterval = 200ms;
        limits.stopDrainTimeout = 2000ms;
        return limits;
    }

    static std::uint16_t pickPort() { return static_cast<std::uint16_t>(zoztest::freePort(SOCK_STREAM)); }

    // A server on port 8080 of the calling thread's private network (zoztest::enterPrivateNetwork),
    // on every address, admitting `admitted`; serving once it returns.
    std::unique_ptr<HttpServer> startInPrivateNetwork(const HttpServerLimits& limits, std::string admitted)
    {
        HttpServerParts parts;
        parts.application = &application;
        parts.logFolder = root / "logs";
        HttpServerSettings settings;
        settings.port = 8080; // nothing else listens in this network
        settings.bindAddress = "::";
        settings.liveWhitelist = [admitted] { return admitted; };
        auto started = std::make_unique<HttpServer>(parts, settings, limits);
        started->start();
        for (int i = 0; i < 200 && started->boundPort() == 0; ++i)
            std::this_thread::sleep_for(5ms);
        return started;
    }

    std::string get(const std::string& target, const char* from = "127.0.0.1")
    {
        RawClient client(port, from);
        client.send("GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
        return unframed(client.readAll());
    }

    zoztest::TemporaryFolder root;
    std::unique_ptr<WebFiles> files;
    FakeApplication application;
    SessionHooks* sessionHooks = nullptr;
    const LoginThrottle* logins = nullptr;
    std::mutex whitelistMutex;
    std::string whitelist = "127.0.0.1";
    std::unique_ptr<HttpServer> server;
    std::uint16_t port = 0;
};

const std::string noCacheHtml = "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache, "
                                "no-store, must-revalidate\r\nPragma: no-cache\r\nExpires: 0\r\n\r\n";
const std::string notFoundPage = "HTTP/1.0 404 NOT FOUND\r\nContent-Type: text/html\r\n\r\nPage not found";
const std::string forbidden = "HTTP/1.0 403 FORBIDDEN\r\nContent-Type: text/html; charset=UTF-8\r\n\r\nNo access to "
                              "this URL!";
const std::string missingDisk = "HTTP/1.0 404 NOT FOUND\r\nContent-Type: text/html; charset=UTF-8\r\n\r\nRequested "
                                "file not found inside Zozuzori subdirectory!";
const std::string missingStore = "HTTP/1.0 404 NOT FOUND\r\nContent-Type: text/html; charset=UTF-8\r\n\r\nRequested "
                                 "file not found inside Zozuzori binary!";

TEST_F(HttpServerTest, RoutesAnswerWithTheirFixedReplies)
{
    start();
    struct Case {
        std::string target;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"/log", "HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n"},
        {"/zivuzod/log", "HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n"},
        {"/a/b/zivuzod/log", "HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n"},
        {"/instance3/log", "HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n"},
        {"/websocket", "HTTP/1.0 500 NO WEBSOCKETS\r\n\r\n"},
        {"/zivuzod", notFoundPage},
        {"/instance0x", notFoundPage},
        {"/empty/?3", noCacheHtml + std::string(WebRouter::logoPage)},
        {"/html/ok.json",
            "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nCache-Control: hmax-age=3600\r\n\r\n{\"ok\":1}"},
        {"/html/readme.txt", forbidden},
        {"/html/readme", forbidden},
        {"/html/missing.png", missingDisk},
        {"/readme.txt", forbidden},
        {"/x.JS", forbidden},
        {"/.css", forbidden},
        {"/",
            "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: hmax-age=3600\r\n"
            "Content-Encoding: gzip\r\n\r\n\x1f\x8bindex"},
        {"/modern/settings",
            "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: "
            "hmax-age=3600\r\nContent-Encoding: gzip\r\n\r\n\x1f\x8bindex"},
        {"/css/styles.css",
            "HTTP/1.0 200 OK\r\nContent-Type: text/css\r\nCache-Control: hmax-age=3600\r\n"
            "Content-Encoding: gzip\r\n\r\n\x1f\x8b"
            "css"},
        {"/missing.css", missingStore},
        {"/override.json",
            "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nCache-Control: "
            "hmax-age=3600\r\n\r\n{\"from\":\"web\"}"},
        {"/image/web__s.gif",
            "HTTP/1.0 200 OK\r\nContent-Type: image/gif\r\nCache-Control: hmax-age=3600\r\n\r\nGIF89a"},
        {"/files/favicon.ico",
            std::string("HTTP/1.0 200 OK\r\nContent-Type: image/x-icon\r\nCache-Control: "
                        "hmax-age=3600\r\n\r\n")
                + std::string("\0\0\1\0", 4)},
        {"/image/none.png", notFoundPage},
        {"/image/", notFoundPage},
        {"/json-1/5", "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\nxxxxx"},
        {"/update7/",
            "HTTP/1.0 409 SESSION ERROR\r\nContent-Type: text/html\r\n\r\n"
                + std::string(ReplyWriter::sessionErrorBody)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(get(c.target), c.reply) << c.target;

    // Methods: any letter case of GET and POST; nothing else gets a reply.
    RawClient lower(port);
    lower.send("get /log HTTP/1.0\r\n\r\n");
    EXPECT_EQ(unframed(lower.readAll()), "HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n");
    RawClient post(port);
    post.send("Post /log HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(unframed(post.readAll()), "HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n");
    for (const char* request :
        {"HEAD /log HTTP/1.0\r\n\r\n", "OPTIONS /log HTTP/1.0\r\n\r\n", "GETX /log HTTP/1.0\r\n\r\n"}) {
        RawClient client(port);
        client.send(request);
        EXPECT_EQ(unframed(client.readAll()), "") << request;
        EXPECT_TRUE(client.closed) << request;
    }

    // The log pages.
    const std::string list = get("/log/");
    EXPECT_EQ(list.substr(0, noCacheHtml.size()), noCacheHtml);
    EXPECT_NE(list.find("<a href=\"zozuzori_2.log#newest\">"), std::string::npos);
    const std::string file = get("/log/zozuzori_1.log");
    EXPECT_NE(file.find("<font color=\"#009F00\">2024-01-02 03:04:05.678     info: started</font>"), std::string::npos);

    // A model that is not built yet: no reply, the connection closes.
    application.isReady = false;
    RawClient early(port);
    early.send("GET /log HTTP/1.0\r\n\r\n");
    EXPECT_EQ(unframed(early.readAll()), "");
    EXPECT_TRUE(early.closed);
}

// Scripts and old tools end their lines with a bare LF (printf 'GET /log HTTP/1.0\n\n' | nc) or a
// bare CR, leave out the version, or send the request line and shut their sending side down: each
// gets its reply without closing first, and the Host check holds whatever the line ends. Two
// bytes are no request.
TEST_F(HttpServerTest, RequestsWithAnyLineEndOrEndedByAShutdownAreServed)
{
    start();
    const std::string moved = "HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n";
    struct Case {
        std::string what;
        std::vector<std::string> pieces; // sent one after the other, a moment apart
        bool shutdown; // the client then shuts its sending side down
        std::string reply; // "403": the unknown-host refusal; empty: none
    };
    const std::vector<Case> cases = {
        {"bare LF", {"GET /log HTTP/1.0\n\n"}, false, moved},
        {"bare LF with head lines", {"GET /log HTTP/1.0\nHost: 127.0.0.1\nUser-Agent: sh\n\n"}, false, moved},
        {"CR only", {"GET /log HTTP/1.0\r\r"}, false, moved},
        {"CR only with head lines", {"GET /log HTTP/1.0\rHost: 127.0.0.1\r\r"}, false, moved},
        {"CRLF then a bare LF", {"GET /log HTTP/1.0\r\nHost: 127.0.0.1\r\n\n"}, false, moved},
        {"the empty line in a second piece", {"GET /log HTTP/1.0\r\n", "\r\n"}, false, moved},
        {"the empty line split between pieces", {"GET /log HTTP/1.0\r\n\r", "\n"}, false, moved},
        {"a request line, then a shutdown", {"GET /log HTTP/1.0\r\n"}, true, moved},
        {"a request line without its end, then a shutdown", {"GET /log HTTP/1.0"}, true, moved},
        {"no version, then a shutdown", {"GET /log"}, true, moved},
        {"tabs and blanks after the method", {"GET\t\t /log HTTP/1.0\n\n"}, false, moved},
        {"two bytes, then a shutdown", {"GE"}, true, ""},
        {"a foreign Host with bare LFs", {"GET /log HTTP/1.0\nHost: attacker.example\n\n"}, false, "403"},
        {"a foreign Host, then a shutdown", {"GET /log HTTP/1.0\rHost: attacker.example"}, true, "403"},
    };
    for (const Case& c : cases) {
        RawClient client(port);
        for (const std::string& piece : c.pieces) {
            client.send(piece);
            std::this_thread::sleep_for(20ms);
        }
        if (c.shutdown)
            client.shutdownSending();
        const std::string reply = unframed(client.readAll(2000ms));
        if (c.reply == "403")
            EXPECT_TRUE(
                reply.starts_with("HTTP/1.0 403 FORBIDDEN") && reply.find("Unknown host name") != std::string::npos)
                << c.what << ":\n"
                << reply;
        else
            EXPECT_EQ(reply, c.reply) << c.what;
        EXPECT_TRUE(client.closed) << c.what;
    }
    // A channel opened with bare LFs works like any other.
    RawClient channel(port);
    std::string upgrade = webtest::upgradeRequest;
    for (std::size_t at = upgrade.find("\r\n"); at != std::string::npos; at = upgrade.find("\r\n", at))
        upgrade.erase(at, 1);
    channel.send(upgrade);
    ASSERT_EQ(channel.readExactly(webtest::upgradeReply.size()), webtest::upgradeReply);
    channel.send(webtest::clientFrame(0x81, "/json-1/3"));
    EXPECT_EQ(channel.readExactly(5), "\x81\x03xxx");
}

// Every file route keeps its names inside its folder, whatever form a traversal takes.
TEST_F(HttpServerTest, TraversalIsRefusedOnEveryFileRoute)
{
    start();
    const std::vector<std::string> routes = {"/html/", "/log/", "/", "/modern/", "/image/", "/files/", "/favicon.ico/"};
    const std::vector<std::string> names
        = {"../secret.json", "..%2fsecret.json", "%2e%2e/secret.json", "%2E%2E%2Fsecret.json", "..\\secret.json",
            "a/../../secret.json", "/../secret.json", "//etc/passwd", "link.json", "..%5csecret.json",
            "....//secret.json", "zozuzori_1.log/../../secret.json", "%252e%252e/secret.json"};
    for (const auto& route : routes) {
        for (const auto& name : names) {
            const std::string reply = get(route + name);
            EXPECT_EQ(reply.find("SECRET"), std::string::npos) << route << name;
            EXPECT_EQ(reply.find("root:"), std::string::npos) << route << name;
            EXPECT_FALSE(reply.starts_with("HTTP/1.0 200 OK\r\nContent-Type: application/json")) << route << name;
        }
    }
    EXPECT_EQ(get("/html/../secret.json"), forbidden);
    EXPECT_EQ(get("/html/link.json"), missingDisk); // a symbolic link out of the folder
    EXPECT_EQ(get("/link.json"), missingStore); // the same inside the ".web" folder
}

TEST_F(HttpServerTest, RefusedPeerGetsOnlyTheDeniedPage)
{
    start();
    const std::string denied = WebRouter::deniedPage("127.0.0.2");
    EXPECT_NE(denied.find("<b>Your IP address is: 127.0.0.2</b>"), std::string::npos);
    for (const char* target : {"/log/", "/log/zozuzori_1.log", "/json-1/5", "/update-1/", "/objects.js", "/",
             "/html/ok.json", "/image/web__s.gif", "/websocket", "/ov"})
        EXPECT_EQ(get(target, "127.0.0.2"), denied) << target;
    RawClient upgrade(port, "127.0.0.2");
    upgrade.send(webtest::upgradeRequest);
    EXPECT_EQ(unframed(upgrade.readAll()), denied);
    RawClient oneByte(port, "127.0.0.2");
    oneByte.send("G");
    EXPECT_EQ(unframed(oneByte.readAll()), denied);
    // A refused peer that sends nothing is closed after the short read time.
    RawClient silent(port, "127.0.0.2");
    EXPECT_EQ(unframed(silent.readAll(2000ms)), "");
    EXPECT_TRUE(silent.closed);
    EXPECT_EQ(server->counters().requests.load(), 0u);

    // The whitelist text is read again at the next accepted connection.
    {
        std::lock_guard lock(whitelistMutex);
        whitelist = "127.0.0.2";
    }
    EXPECT_EQ(get("/log", "127.0.0.2"), "HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n");
    // A typo does not open the server: the bad entry admits nothing, loopback still connects.
    {
        std::lock_guard lock(whitelistMutex);
        whitelist = "127.0.0.2/";
    }
    EXPECT_EQ(get("/log", "127.0.0.2"), denied);
    EXPECT_EQ(get("/log"), "HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n");
}

TEST_F(HttpServerTest, OversizedAndEndlessRequestsAreDropped)
{
    start();
    const auto before = std::chrono::steady_clock::now();
    {
        RawClient longLine(port);
        longLine.send("GET /" + std::string(40000, 'a') + " HTTP/1.0\r\n\r\n");
        EXPECT_EQ(unframed(longLine.readAll()), "");
        EXPECT_TRUE(longLine.closed);
    }
    {
        RawClient manyHeaders(port);
        std::string request = "GET /log HTTP/1.0\r\n";
        for (int i = 0; i < 2000; ++i)
            request += "X-Filler-" + std::to_string(i) + ": " + std::string(20, 'f') + "\r\n";
        manyHeaders.send(request + "\r\n");
        EXPECT_EQ(unframed(manyHeaders.readAll()), "");
        EXPECT_TRUE(manyHeaders.closed);
    }
    {
        // A body is never read: the route answers, and the connection ends without waiting for it.
        RawClient body(port);
        body.send("POST /log HTTP/1.0\r\nContent-Length: 1000000000\r\n\r\n" + std::string(100000, 'b'));
        EXPECT_EQ(unframed(body.readAll()), "HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - before, 4s);
    {
        // A request that never ends is closed after the intake time, without a reply.
        RawClient endless(port);
        endless.send("GET /log HTTP/1.0\r\nX-Slow: ");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(unframed(endless.readAll(3000ms)), "");
        EXPECT_TRUE(endless.closed);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
    }
    {
        // Bytes that are no request at all.
        RawClient garbage(port);
        garbage.send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(500, '\0'));
        EXPECT_EQ(unframed(garbage.readAll()), "");
    }
    EXPECT_EQ(get("/log"), "HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n");
}

TEST_F(HttpServerTest, IdleConnectionsCannotStarveTheServer)
{
    HttpServerLimits limits = shortLimits();
    limits.intakeTimeout = 20000ms; // the idle connections stay as long as the test needs
    limits.maxConnections = 300;
    const std::size_t descriptorsBefore = openDescriptors();
    start(limits);
    {
        std::vector<std::unique_ptr<RawClient>> idle;
        for (int i = 0; i < 1000; ++i) {
            idle.push_back(std::make_unique<RawClient>(port));
            ASSERT_TRUE(idle.back()->connected()) << i;
        }
        // Ten slow clients that each sent part of a request, like the thousand that sent nothing,
        // hold no worker: a working client is served at once.
        for (int i = 0; i < 10; ++i)
            idle[static_cast<std::size_t>(i)]->send("GET /log HTTP/1.0\r\n");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(get("/log"), "HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
        EXPECT_LE(server->counters().openConnections.load(), limits.maxConnections);
        EXPECT_GE(server->counters().evicted.load(), 700u);
    }
    server->stop();
    EXPECT_EQ(openDescriptors(), descriptorsBefore);
}

// The server's frames, byte for byte.
class WebSocketTest : public HttpServerTest {
protected:
    std::unique_ptr<RawClient> channel()
    {
        auto client = std::make_unique<RawClient>(port);
        client->send(webtest::upgradeRequest);
        EXPECT_EQ(client->readExactly(webtest::upgradeReply.size()), webtest::upgradeReply);
        return client;
    }
};

TEST_F(WebSocketTest, RepliesAreFramedExactly)
{
    start();
    auto ws = channel();
    struct Case {
        std::string path;
        std::string prefix; // the frame's first bytes
        std::size_t size; // the whole frame
    };
    const std::string sessionBody(ReplyWriter::sessionErrorBody);
    for (const auto& c : std::vector<Case>{{"/json-1/5", "\x81\x05xxxxx", 7}, {"/json-1/125", "\x81\x7D", 127},
             {"/json-1/126", std::string("\x81\x7E\x00\x7E", 4), 130}, {"/json-1/300", "\x81\x7E\x01\x2C", 304},
             {"/update-1/", std::string("\x82\x06\x00\x00\x01\x00\x02\x00", 8), 8},
             {"xyz", std::string("\x82\x10\x01\x94Page not found", 18), 18},
             {"/log/", std::string("\x82\x10\x01\x94Page not found", 18), 18},
             {"/update5/", std::string("\x82\x7A\x01\x99", 4) + sessionBody + std::string(1, '\0'), 124},
             {"/json-1/70000", std::string("\x81\x7F\x00\x00\x00\x00\x00\x01\x11\x70", 10), 70010}}) {
        ws->send(webtest::clientFrame(0x81, c.path));
        const std::string frame = ws->readExactly(c.size);
        EXPECT_EQ(frame.substr(0, c.prefix.size()), c.prefix) << c.path;
        EXPECT_EQ(frame.size(), c.size) << c.path;
    }
    // Text crossing the threshold: a first frame (0x01), a continuation (0x00), a last (0x80).
    ws->send(webtest::clientFrame(0x82, "/json-1/1200000"));
    std::size_t total = 0;
    std::vector<std::uint8_t> firstBytes;
    while (total < 1200000) {
        const std::string head = ws->readExactly(10);
        ASSERT_EQ(head.size(), 10u);
        ASSERT_EQ(static_cast<std::uint8_t>(head[1]), 127);
        std::uint64_t length = 0;
        for (int i = 2; i < 10; ++i)
            length = (length << 8) | static_cast<std::uint8_t>(head[static_cast<std::size_t>(i)]);
        firstBytes.push_back(static_cast<std::uint8_t>(head[0]));
        ASSERT_EQ(ws->readExactly(length).size(), length);
        total += length;
    }
    EXPECT_EQ(firstBytes, (std::vector<std::uint8_t>{0x01, 0x00, 0x80}));

    // A fragmented client message is one request; a ping is answered with its payload.
    ws->send(
        webtest::clientFrame(0x01, "/json") + webtest::clientFrame(0x89, "hi") + webtest::clientFrame(0x80, "-1/3"));
    EXPECT_EQ(ws->readExactly(4), "\x8A\x02hi");
    EXPECT_EQ(ws->readExactly(5), "\x81\x03xxx");
    // A close is answered and the channel ends.
    ws->send(webtest::clientFrame(0x88, std::string("\x03\xE8", 2)));
    EXPECT_EQ(ws->readAll(), std::string("\x88\x02\x03\xE8", 4));
    EXPECT_TRUE(ws->closed);
}

// Frames a conforming client never sends end the channel with a close frame and nothing else.
TEST_F(WebSocketTest, MalformedClientFramesEndTheChannel)
{
    start();
    struct Case {
        const char* what;
        std::string bytes;
    };
    std::string sixtyFourBit = "\x82\xFF";
    sixtyFourBit += std::string("\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8) + "abcd";
    std::string hugeMessage = "\x82\xFF" + std::string("\x00\x00\x00\x00\x00\x01\x00\x00", 8) + "abcd";
    std::string extendedPing = "\x89\xFE";
    extendedPing += std::string("\x00\x7E", 2) + "abcd" + std::string(126, 'p');
    std::string extendedClose = "\x88\xFF" + std::string("\x00\x00\x00\x00\x00\x00\x00\x02", 8) + "abcd" + "zz";
    const std::vector<Case> cases = {
        {"64-bit length beyond every limit", sixtyFourBit},
        {"message larger than the request limit", hugeMessage + std::string(70000, 'm')},
        {"unmasked client frame", webtest::clientFrame(0x81, "/json-1/5", false)},
        {"ping with a 16-bit length", extendedPing},
        {"close with a 64-bit length", extendedClose},
        {"reserved opcode 3", webtest::clientFrame(0x83, "/json-1/5")},
        {"continuation without a start", webtest::clientFrame(0x80, "/json-1/5")},
        {"reserved bits set", webtest::clientFrame(0xF1, "/json-1/5")},
    };
    for (const auto& c : cases) {
        auto ws = channel();
        ws->send(c.bytes);
        const std::string reply = ws->readAll(3000ms);
        EXPECT_TRUE(ws->closed) << c.what;
        ASSERT_GE(reply.size(), 2u) << c.what;
        EXPECT_EQ(static_cast<std::uint8_t>(reply[0]), 0x88) << c.what; // a close frame
        EXPECT_EQ(reply.find('x'), std::string::npos) << c.what; // no request was served
    }
    // The server is unharmed.
    EXPECT_EQ(get("/json-1/2"), "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\nxx");
}

// A request path beginning with "FAKEWEBSOCKET" turns the connection into a channel of fixed
// 14-byte records without a handshake: each record's last 8 bytes (unmasked when bit 7 of its second
// byte is set) are a request path, and the replies go out bare, without frame or "200 OK" head.
TEST_F(HttpServerTest, FixedRecordChannelServesEachRecordWithABareReply)
{
    start();
    const auto record = [](std::string_view path, bool masked) {
        std::string r = {'\x81', static_cast<char>(masked ? 0x88 : 0x08), '\x5a', '\x01', '\x7f', '\x33'};
        for (std::size_t i = 0; i < 8; ++i) {
            const char c = i < path.size() ? path[i] : '\0';
            r += masked ? static_cast<char>(c ^ r[2 + i % 4]) : c;
        }
        return r;
    };
    const std::string sessionPage
        = "HTTP/1.0 409 SESSION ERROR\r\nContent-Type: text/html\r\n\r\n" + std::string(ReplyWriter::sessionErrorBody);

    RawClient client(port);
    // The head and the first record arrive together; the head itself gets no reply.
    client.send("GET FAKEWEBSOCKET HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n" + record("/json-1/", true));
    EXPECT_EQ(client.readExactly(2), "{}");
    // A record split over two sends, unmasked; then a path that fills all 8 bytes.
    const std::string split = record("xyz", false);
    client.send(split.substr(0, 5));
    std::this_thread::sleep_for(50ms);
    client.send(split.substr(5));
    EXPECT_EQ(client.readExactly(notFoundPage.size()), notFoundPage);
    client.send(record("/update5", true));
    EXPECT_EQ(client.readExactly(sessionPage.size()), sessionPage);
    // Two records in one send are served in order.
    client.send(record("/json-1/", false) + record("nothing", true));
    EXPECT_EQ(client.readExactly(2 + notFoundPage.size()), "{}" + notFoundPage);
    // A record cut short ends the channel with a bare close frame, and nothing was served for it.
    client.send(record("/json-1/", true).substr(0, 9));
    client.shutdownSending();
    EXPECT_EQ(unframed(client.readAll()), std::string("\x88\x00", 2));
    EXPECT_TRUE(client.closed);

    // Opened by another site's page, the channel would let that page drive the control APIs: it is
    // refused like a WebSocket handshake, and its records are never served.
    const int before = application.controlServed.load();
    RawClient forged(port);
    forged.send("GET FAKEWEBSOCKET HTTP/1.0\r\nHost: 127.0.0.1\r\nOrigin: http://attacker.example\r\n\r\n"
        + record("/json-1/", true));
    EXPECT_EQ(unframed(forged.readAll()), WebFiles::foreignRequestReply);
    EXPECT_TRUE(forged.closed);
    EXPECT_EQ(application.controlServed.load(), before);

    // Letter case counts: a lower-case path is a plain request, answered once and closed.
    RawClient plain(port);
    plain.send("GET fakewebsocket HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n" + record("/json-1/", true));
    EXPECT_EQ(unframed(plain.readAll()), notFoundPage);
    EXPECT_TRUE(plain.closed);
}

TEST_F(HttpServerTest, SessionIdsGuessedOrReplayedFindNothing)
{
    start();
    const std::string script = get("/objects.js");
    const auto at = script.find("GUI_INDEX=");
    ASSERT_NE(at, std::string::npos);
    const std::int64_t id = UrlNumber::readWide(std::string_view(script).substr(at + 10));
    EXPECT_EQ(get("/json" + std::to_string(id) + "/2").substr(0, 15), "HTTP/1.0 200 OK");
    for (const std::int64_t guess : {std::int64_t{0}, std::int64_t{1}, std::int64_t{2}, std::int64_t{3}, id - 1, id + 1,
             std::int64_t{32767}, std::int64_t{99999999}, id + (std::int64_t{1} << 32), id ^ (std::int64_t{1} << 40)})
        EXPECT_EQ(get("/json" + std::to_string(guess) + "/2").substr(0, 26), "HTTP/1.0 409 SESSION ERROR") << guess;
    // Thirteen newer sessions, each used by a request, replace it; replaying it then finds nothing.
    for (int i = 0; i < 13; ++i) {
        const std::string newer = get("/objects.js");
        get("/json" + std::to_string(UrlNumber::readWide(std::string_view(newer).substr(newer.find("GUI_INDEX=") + 10)))
            + "/2");
    }
    EXPECT_EQ(get("/json" + std::to_string(id) + "/2").substr(0, 26), "HTTP/1.0 409 SESSION ERROR");
    // A rebuilt server forgets every session.
    const std::string again = get("/objects.js");
    const std::int64_t fresh = UrlNumber::readWide(std::string_view(again).substr(again.find("GUI_INDEX=") + 10));
    HttpServerSettings settings;
    settings.port = port;
    settings.bindAddress = "127.0.0.1";
    server->rebuild(settings);
    for (int i = 0; i < 200 && server->boundPort() == 0; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(get("/json" + std::to_string(fresh) + "/2").substr(0, 26), "HTTP/1.0 409 SESSION ERROR");
}

// A rebuild lets the request in flight finish, and nothing of the old server stays behind.
TEST_F(HttpServerTest, StopAndRebuildKeepRequestsInFlightAndLeaveNothingBehind)
{
    const std::size_t threadsBefore = threadCount();
    const std::size_t descriptorsBefore = openDescriptors();
    start();
    EXPECT_EQ(threadCountOnceAt(threadsBefore + 11), threadsBefore + 11);

    std::string slowReply;
    std::thread slow([&] {
        RawClient client(port);
        client.send("GET /json/slow HTTP/1.0\r\n\r\n");
        slowReply = unframed(client.readAll());
    });
    std::this_thread::sleep_for(100ms); // the request is being served
    HttpServerSettings settings;
    settings.port = pickPort();
    settings.bindAddress = "127.0.0.1";
    server->rebuild(settings);
    slow.join();
    EXPECT_EQ(slowReply, "HTTP/1.0 200 OK\r\n\r\nslow done");
    for (int i = 0; i < 200 && server->boundPort() == 0; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(server->boundPort(), settings.port);
    port = server->boundPort();
    EXPECT_EQ(get("/log"), "HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n");
    auto ws = std::make_unique<RawClient>(port);
    ws->send(webtest::upgradeRequest);
    ws->readExactly(webtest::upgradeReply.size());
    server->stop();
    EXPECT_TRUE(ws->readAll().size() <= 4); // at most a close frame; the channel ends
    ws.reset();
    EXPECT_EQ(threadCountOnceAt(threadsBefore), threadsBefore);
    EXPECT_EQ(openDescriptors(), descriptorsBefore);
    server->start();
    for (int i = 0; i < 200 && server->boundPort() == 0; ++i)
        std::this_thread::sleep_for(5ms);
    port = server->boundPort();
    EXPECT_EQ(get("/log"), "HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n");
}

// A port change opens the new port before it leaves the old: a port that another program holds
// is refused with why, and the old port goes on serving; a free port takes over with the sessions
// and the open channels of before, and the old port is closed.
TEST_F(HttpServerTest, APortChangeOpensTheNewPortBeforeItLeavesTheOld)
{
    start();
    const std::uint16_t before = port;
    const std::string script = get("/objects.js");
    const std::int64_t id = UrlNumber::readWide(std::string_view(script).substr(script.find("GUI_INDEX=") + 10));
    RawClient channel(port);
    channel.send(webtest::upgradeRequest);
    ASSERT_EQ(channel.readExactly(webtest::upgradeReply.size()), webtest::upgradeReply);
    const std::string poll = webtest::clientFrame(0x81, "/json" + std::to_string(id) + "/3");

    // Another program listens on every address of the port asked for.
    const std::uint16_t taken = pickPort();
    const int other = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(taken);
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(other, 4), 0);
    std::string why;
    EXPECT_FALSE(server->movePort(taken, why));
    ::close(other);
    EXPECT_EQ(why, "port " + std::to_string(taken) + " is in use by another program");
    EXPECT_EQ(server->boundPort(), before);
    EXPECT_EQ(get("/log"), "HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n");

    const std::uint16_t moved = pickPort();
    ASSERT_TRUE(server->movePort(moved, why)) << why;
    EXPECT_EQ(server->boundPort(), moved);
    port = moved;
    EXPECT_EQ(get("/json" + std::to_string(id) + "/3"), "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\nxxx")
        << "the session of before";
    channel.send(poll);
    EXPECT_EQ(channel.readExactly(5), "\x81\x03xxx") << "the channel opened on the old port";
    RawClient old(before);
    EXPECT_FALSE(old.connected()) << "the old port is closed";
}

TEST_F(HttpServerTest, ATakenPortIsRetriedAndPortZeroOpensNothing)
{
    const std::uint16_t taken = pickPort();
    const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(taken);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    ZozuzoriLogger::Logger logger;
    auto capture = zoztest::attachCapture(logger);
    HttpServerParts parts;
    parts.application = &application;
    parts.logger = &logger;
    HttpServerSettings settings;
    settings.port = taken;
    settings.bindAddress = "127.0.0.1";
    HttpServerLimits limits = shortLimits();
    limits.retryInterval = 1000ms; // one retry, however slowly the first attempt runs
    HttpServer busy(parts, settings, limits);
    busy.start();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(busy.boundPort(), 0);
    ::close(blocker);
    for (int i = 0; i < 400 && busy.boundPort() == 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(busy.boundPort(), taken);
    busy.stop();
    ASSERT_TRUE(capture->settle(logger));
    // Every failed attempt says so and closes what it opened; the port freed, one attempt opens
    // it. Normally one retry does; on a loaded machine running other tests beside this one, another
    // process may hold the freed port number a while longer, and each retry meanwhile fails alike.
    // Each line goes through the log, so the console shows it with its time and level.
    const std::string p = std::to_string(taken);
    const std::pair<std::int32_t, std::string> failed{
        ZozuzoriLogger::LOG_ERROR, "Error: Opening web server http socket on port " + p + " failed!"};
    const std::pair<std::int32_t, std::string> closed{ZozuzoriLogger::LOG_INFO, "Closed web server http socket."};
    const std::pair<std::int32_t, std::string> opened{
        ZozuzoriLogger::LOG_INFO, "Opened web server http socket on port " + p + "."};
    std::vector<std::pair<std::int32_t, std::string>> lines;
    for (const auto& e : capture->entries())
        if (e.message.find("web server http socket") != std::string::npos)
            lines.emplace_back(e.level, e.message);
    std::vector<std::pair<std::int32_t, std::string>> expected;
    while (expected.size() + 2 < lines.size() && lines[expected.size()] == failed)
        expected.insert(expected.end(), {failed, closed});
    EXPECT_FALSE(expected.empty());
    expected.insert(expected.end(), {opened, closed});
    EXPECT_EQ(lines, expected);

    capture->clear();
    settings.port = 0;
    HttpServer none(parts, settings, shortLimits());
    none.start();
    std::this_thread::sleep_for(50ms);
    none.stop();
    ASSERT_TRUE(capture->settle(logger));
    EXPECT_EQ(capture->messagesContaining("web server http socket"), std::vector<std::string>{});
    logger.shutdown();
}

} // namespace

namespace {

// Sends a request with extra head lines; the whole reply.
std::string request(std::uint16_t port, const std::string& head, const char* from = "127.0.0.1")
{
    RawClient client(port, from);
    client.send(head + "\r\n");
    return unframed(client.readAll());
}

} // namespace

// A page of another site must not drive the control APIs through the operator's browser: an
// <img> or form sent there, or a script's fetch, carries Sec-Fetch-Site, Origin or Referer naming
// the other origin, and gets the 403 reply without the value changed or a setting read. Requests
// without those headers (scripts, remote-control software) and the browser's own pages go on.
TEST_F(HttpServerTest, RequestsForgedByAnotherSitesPageNeverReachTheControlApis)
{
    whitelist = "/0";
    start();
    const std::string self = "127.0.0.1:" + std::to_string(port);
    const std::string otherPort = "127.0.0.1:" + std::to_string(port == 65535 ? 1 : port + 1);
    struct Case {
        std::string what;
        std::string head; // request line and header lines, each ending in CRLF
        bool served;
    };
    const std::string json = "GET /json-1/2 HTTP/1.0\r\nHost: " + self + "\r\n";
    const std::string post = "POST /json-1/2 HTTP/1.0\r\nHost: " + self + "\r\n";
    const std::vector<Case> cases = {
        {"a script without browser headers", json, true},
        {"the interface's own fetch", json + "Sec-Fetch-Site: same-origin\r\nOrigin: http://" + self + "\r\n", true},
        {"typed into the address bar", json + "Sec-Fetch-Site: none\r\n", true},
        {"own page by referrer", json + "Referer: http://" + self + "/ov\r\n", true},
        {"host named in another case", json + "Origin: HTTP://127.0.0.1:" + std::to_string(port) + "\r\n", true},
        {"<img> from another site", json + "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n", false},
        {"another site of the same domain", json + "Sec-Fetch-Site: same-site\r\n", false},
        {"fetch() from another site", json + "Origin: http://attacker.example\r\n", false},
        {"a page on another port", json + "Origin: http://" + otherPort + "\r\n", false},
        {"a page on the same host by name", json + "Origin: http://localhost:" + std::to_string(port) + "\r\n", false},
        {"a sandboxed frame", json + "Origin: null\r\n", false},
        {"an https page", json + "Origin: https://" + self + "\r\n", false},
        {"another site by referrer only", json + "Referer: http://attacker.example/x.html\r\n", false},
        {"a classic form post", post + "Origin: http://attacker.example\r\nContent-Length: 0\r\n", false},
        {"the binary API", "GET /update-1/ HTTP/1.0\r\nHost: " + self + "\r\nSec-Fetch-Site: cross-site\r\n", false},
        {"a script tag including the objects",
            "GET /objects.js HTTP/1.0\r\nHost: " + self
                + "\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Dest: script\r\n",
            false},
    };
    for (const Case& c : cases) {
        const int before = application.controlServed.load();
        const std::string reply = request(port, c.head);
        if (c.served) {
            EXPECT_EQ(reply.substr(0, 15), "HTTP/1.0 200 OK") << c.what;
        } else {
            EXPECT_EQ(reply, WebFiles::foreignRequestReply) << c.what;
            EXPECT_EQ(reply.find("Access-Control-Allow-Origin"), std::string::npos) << c.what;
        }
        EXPECT_EQ(application.controlServed.load() - before, c.served && !c.head.starts_with("GET /objects") ? 1 : 0)
            << c.what;
    }
    // A link from another site still opens the interface, and files are no secret.
    EXPECT_EQ(request(port,
                  "GET /ov HTTP/1.0\r\nHost: " + self
                      + "\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n")
                  .substr(0, 13),
        "HTTP/1.0 404 ")
        << "the frameset route reaches the application";
    // Over plain HTTP to a LAN name a browser sends no fetch metadata: a link followed carries its
    // Referer and Upgrade-Insecure-Requests, an image from the same page no such mark.
    const std::string byName = "Host: decoder.station:" + std::to_string(port)
        + "\r\nReferer: http://intranet.example/\r\nUser-Agent: Mozilla/5.0 Chrome/120.0\r\n";
    EXPECT_EQ(request(port, "GET /ov HTTP/1.0\r\n" + byName + "Upgrade-Insecure-Requests: 1\r\n").substr(0, 13),
        "HTTP/1.0 404 ")
        << "a link by a listed LAN name reaches the frameset route";
    EXPECT_EQ(request(port, "GET /ov HTTP/1.0\r\n" + byName), WebFiles::foreignRequestReply) << "an image of /ov";
    EXPECT_EQ(request(port, "GET /json-1/2 HTTP/1.0\r\n" + byName + "Upgrade-Insecure-Requests: 1\r\n"),
        WebFiles::foreignRequestReply)
        << "a link to the control API";
    EXPECT_EQ(request(port, "GET /log HTTP/1.0\r\nHost: " + self + "\r\nSec-Fetch-Site: cross-site\r\n"),
        "HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n");
    // A navigation is no licence for the control APIs.
    EXPECT_EQ(request(port, json + "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\n"),
        WebFiles::foreignRequestReply);
}

// A WebSocket channel opened by another site's page would let that page drive the APIs: its
// handshake is refused. The interface's own channel and one without an Origin open as before.
TEST_F(WebSocketTest, AChannelOpenedByAnotherSitesPageIsRefused)
{
    start();
    const std::string self = "127.0.0.1:" + std::to_string(port);
    const std::string handshake = "GET /websocket/ HTTP/1.1\r\nHost: " + self
        + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
          "Sec-WebSocket-Version: 13\r\n";
    struct Case {
        std::string origin; // header lines added
        bool opened;
    };
    const Case cases[] = {
        {"", true},
        {"Origin: http://" + self + "\r\n", true},
        {"Origin: http://attacker.example\r\n", false},
        {"Origin: http://127.0.0.1:" + std::to_string(port == 65535 ? 1 : port + 1) + "\r\n", false},
        {"Origin: http://" + self + "\r\nSec-Fetch-Site: cross-site\r\n", false},
    };
    for (const Case& c : cases) {
        RawClient client(port);
        client.send(handshake + c.origin + "\r\n");
        if (c.opened) {
            EXPECT_EQ(client.readExactly(webtest::upgradeReply.size()), webtest::upgradeReply) << c.origin;
            client.send(webtest::clientFrame(0x81, "/json-1/5"));
            EXPECT_EQ(client.readExactly(7), "\x81\x05xxxxx") << c.origin;
        } else {
            EXPECT_EQ(unframed(client.readAll()), WebFiles::foreignRequestReply) << c.origin;
            EXPECT_TRUE(client.closed) << c.origin;
        }
    }
}

// However many connections one client opens and leaves idle (request heads never finished, or
// WebSocket channels that send a frame now and then), another client still gets its page: at the
// bounds idle connections make room, the crowding client's first. The crowd's own timeouts are 20 s,
// so a page within 5 s was served by making room, not by waiting for the crowd to time out; the
// bound leaves room for a sanitizer build on two busy processors (a second was seen to be too tight).
TEST_F(HttpServerTest, NoClientCanCrowdOthersOutWithIdleConnections)
{
    whitelist = "/0";
    struct Case {
        const char* what;
        bool webSockets;
        const char* crowd; // the crowding client's address
        const char* operatorAddress;
    };
    const Case cases[] = {
        {"idle channels from another address", true, "127.0.0.3", "127.0.0.1"},
        {"idle channels from the operator's address", true, "127.0.0.1", "127.0.0.1"},
        {"unfinished heads from another address", false, "127.0.0.3", "127.0.0.1"},
    };
    for (const Case& c : cases) {
        HttpServerLimits limits = shortLimits();
        limits.intakeTimeout = 20000ms;
        limits.webSocketIdleTimeout = 20000ms;
        limits.maxConnections = 200;
        limits.maxConnectionsPerPeer = 64;
        start(limits);
        {
            std::vector<std::unique_ptr<RawClient>> crowd;
            for (int i = 0; i < 600; ++i) {
                crowd.push_back(std::make_unique<RawClient>(port, c.crowd));
                ASSERT_TRUE(crowd.back()->connected()) << c.what << " " << i;
                if (c.webSockets)
                    crowd.back()->send(webtest::upgradeRequest);
            }
            for (int round = 0; round < 5; ++round) {
                if (c.webSockets) {
                    // The crowd keeps its channels barely alive.
                    for (std::size_t i = static_cast<std::size_t>(round); i < crowd.size(); i += 50)
                        crowd[i]->send(webtest::clientFrame(0x89, "p"));
                }
                const auto begin = std::chrono::steady_clock::now();
                RawClient page(port, c.operatorAddress);
                page.send("GET /log HTTP/1.0\r\n\r\n");
                EXPECT_EQ(unframed(page.readAll(5000ms)), "HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n") << c.what;
                EXPECT_LT(std::chrono::steady_clock::now() - begin, 5000ms) << c.what;
            }
            EXPECT_LE(server->counters().openConnections.load(), limits.maxConnections) << c.what;
        }
        server->stop();
        server.reset();
    }
}

// Clients that keep sending unknown session ids are slowed after each reply, but the pause holds
// neither a worker nor the request mutex: everyone else's pages and control requests go on, and
// nobody gets "500 Server error". (The guessers' own address waits after its misses, so they
// guess from addresses of their own.)
TEST_F(HttpServerTest, BadSessionIdsInParallelHoldNobodyUp)
{
    application.sessionErrorPause = 200ms;
    whitelist = "/0";
    // What is shown here is that the guessers hold no worker and no mutex; the waits that the
    // flood's share of a core puts on control requests of sessions not logged in are another
    // defence's (a sanitizer's slowness spends that share soon and stretches them past the bound).
    HttpServerLimits limits = shortLimits();
    limits.controlShare = 64.0;
    start(limits);
    std::atomic<bool> stop{false};
    std::atomic<int> serverErrors{0};
    std::atomic<int> badRequests{0};
    std::vector<std::thread> guessers;
    guessers.reserve(64);
    for (int t = 0; t < 64; ++t) {
        guessers.emplace_back([&, t] {
            for (int i = 0; !stop.load(); ++i) {
                const std::string from = "127.0.3." + std::to_string(1 + t);
                const std::string reply = get("/json" + std::to_string(1000 + 100 * t + i) + "/2", from.c_str());
                serverErrors += reply.find(" 500 ") != std::string::npos ? 1 : 0;
                ++badRequests;
            }
        });
    }
    while (badRequests.load() < 64)
        std::this_thread::sleep_for(5ms);
    const std::string script = get("/objects.js");
    const std::size_t at = script.find("GUI_INDEX=");
    EXPECT_NE(at, std::string::npos) << script;
    const std::int64_t id = at == std::string::npos ? 0 : UrlNumber::readWide(std::string_view(script).substr(at + 10));
    // A guesser's pause that held a worker would make every page wait for several pauses (ten
    // workers among 64 guessers), one that held the request mutex for dozens. Under a sanitizer
    // every request costs several times its plain time and the 64 guessers share the processors
    // with the server, so that a page now and then waits for a processor as long as that: there the
    // pages' median is held to the bound, and each page to a bound for a hang.
    const bool sanitized = zoztest::addressSanitizerBuild || zoztest::threadSanitizerBuild;
    const auto eachBound = sanitized ? 3000ms : 1000ms;
    std::vector<std::chrono::milliseconds> waits;
    for (int i = 0; i < 10; ++i) {
        for (const std::string& target : {std::string("/log"), "/json" + std::to_string(id) + "/2"}) {
            const auto begin = std::chrono::steady_clock::now();
            EXPECT_EQ(get(target).substr(0, 12), target == "/log" ? "HTTP/1.0 302" : "HTTP/1.0 200") << target;
            const auto waited
                = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
            EXPECT_LT(waited, eachBound) << target;
            waits.push_back(waited);
        }
    }
    std::sort(waits.begin(), waits.end());
    std::string listed;
    for (const auto waited : waits)
        listed += " " + std::to_string(waited.count());
    EXPECT_LT(waits[waits.size() / 2], 1000ms) << "the median of the pages' waits (ms):" << listed;
    stop = true;
    for (auto& t : guessers)
        t.join();
    EXPECT_EQ(serverErrors.load(), 0);
}

// Files and log pages never wait for the request mutex: while a control request holds it, a page
// is answered before that request ends.
TEST_F(HttpServerTest, FilesAndLogPagesDoNotWaitForControlRequests)
{
    application.slowFor = 1500ms;
    start();
    RawClient slow(port);
    slow.send("GET /json/slow HTTP/1.0\r\n\r\n");
    std::this_thread::sleep_for(100ms); // the slow request holds the mutex now
    for (const std::string target : {"/log/", "/log/zozuzori_1.log", "/css/styles.css", "/image/web__s.gif", "/"}) {
        const std::string reply = get(target);
        EXPECT_EQ(reply.substr(0, 15), "HTTP/1.0 200 OK") << target;
        EXPECT_EQ(unframed(slow.readAll(0ms)), "") << target << ": answered while the control request still runs";
    }
    EXPECT_EQ(slow.readAll().substr(0, 15), "HTTP/1.0 200 OK");
}

// Guessing session ids costs the guesser time that a new connection does not skip: from one
// connection or sixteen of one address, or from many addresses (a session asked for first changes
// nothing), no more than 50 unknown ids a second are checked in all (the rest are refused
// unchecked), and an id made for one address finds nothing from another, so a guessed or
// handed-over id is worth nothing elsewhere.
TEST_F(HttpServerTest, GuessedSessionIdsAreCheckedAtAFewDozenASecondInAll)
{
    whitelist = "/0";
    application.sessionErrorPause = 0ms; // the brake alone must hold
    // The flood's share of a core would make the guessers wait their turn, slowly under a sanitizer
    // or a loaded machine, so that they could not show how much the brake refuses.
    HttpServerLimits limits = shortLimits();
    limits.controlShare = 64.0;
    start(limits);
    struct Case {
        const char* what;
        int addresses;
        int connectionsEach;
        bool newSessionFirst; // each address first asks for a session it never uses
    };
    const Case cases[] = {
        {"one connection", 1, 1, false},
        {"sixteen connections of one address", 1, 16, false},
        {"one connection each from 64 addresses", 64, 1, false},
        {"one connection each from 64 addresses holding a new session", 64, 1, true},
    };
    int round = 0;
    for (const Case& c : cases) {
        // The guessers start together once all are made, and the counts and the clock start with
        // them: on a slow build two cores take seconds to start 64 threads that guess meanwhile,
        // guesses that a clock started after the last thread would count in too short a time.
        std::latch go(1);
        std::atomic<bool> stop{false};
        std::vector<std::thread> guessers;
        for (int a = 0; a < c.addresses; ++a) {
            for (int k = 0; k < c.connectionsEach; ++k) {
                guessers.emplace_back([&, a, k] {
                    const std::string from = "127.0." + std::to_string(10 + round) + "." + std::to_string(1 + a);
                    if (c.newSessionFirst && k == 0)
                        get("/objects.js", from.c_str());
                    go.wait();
                    for (int i = 0; !stop.load(); ++i)
                        get("/json" + std::to_string(5000 + 1000 * k + i) + "/2", from.c_str());
                });
            }
        }
        std::this_thread::sleep_for(350ms); // the allowance in all grows back
        const auto checkedBefore = application.missesChecked.load();
        const auto refusedBefore = application.refusedUnchecked.load();
        const auto begin = std::chrono::steady_clock::now();
        go.count_down();
        std::this_thread::sleep_for(800ms);
        stop = true;
        for (auto& t : guessers)
            t.join();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        const auto checked = application.missesChecked.load() - checkedBefore;
        EXPECT_LE(static_cast<double>(checked) / seconds, 50.0)
            << c.what << ": " << checked << " in " << seconds << " s";
        EXPECT_GE(checked, 1u) << c.what;
        EXPECT_GT(application.refusedUnchecked.load() - refusedBefore, checked) << c.what << ": the guesses went on";
        ++round;
    }

    // An id made for one address is unknown to another, and still the maker's.
    const std::string script = get("/objects.js", "127.0.5.1");
    const std::int64_t id = UrlNumber::readWide(std::string_view(script).substr(script.find("GUI_INDEX=") + 10));
    EXPECT_EQ(get("/json" + std::to_string(id) + "/2", "127.0.5.2").substr(0, 26), "HTTP/1.0 409 SESSION ERROR");
    EXPECT_EQ(get("/json" + std::to_string(id) + "/2", "127.0.5.1").substr(0, 15), "HTTP/1.0 200 OK");
}

// A crowd of 511 addresses, each holding one idle WebSocket channel and more of them opening new
// ones, neither closes a logged-in operator's channel nor keeps an operator's page from loading:
// at the bound the crowd's idle connections make room, however few each address holds.
TEST_F(HttpServerTest, ACrowdOfAddressesCrowdsNoOperatorOut)
{
    allowManyDescriptors();
    struct LoggedIn : SessionHooks {
        void sessionCreated(int) override { }
        bool loggedIn(int) override { return true; }
    } hooks;
    sessionHooks = &hooks;
    whitelist = "/0";
    HttpServerLimits limits = shortLimits();
    limits.intakeTimeout = 20000ms;
    limits.webSocketIdleTimeout = 20000ms;
    start(limits);

    // The operator's channel, carrying its logged-in session.
    const std::string script = get("/objects.js");
    const std::int64_t id = UrlNumber::readWide(std::string_view(script).substr(script.find("GUI_INDEX=") + 10));
    RawClient channel(port);
    channel.send(webtest::upgradeRequest);
    ASSERT_EQ(channel.readExactly(webtest::upgradeReply.size()), webtest::upgradeReply);
    const std::string poll = "/json" + std::to_string(id) + "/3";
    channel.send(webtest::clientFrame(0x81, poll));
    ASSERT_EQ(channel.readExactly(5), "\x81\x03xxx");
    // Its browser holds two more channels, quiet: the operator's address holds the most.
    RawClient quiet1(port);
    RawClient quiet2(port);
    quiet1.send(webtest::upgradeRequest);
    quiet2.send(webtest::upgradeRequest);

    const auto address = [](int i) { return "127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250); };
    std::vector<std::unique_ptr<RawClient>> crowd;
    const auto join = [&](int i) {
        crowd.push_back(std::make_unique<RawClient>(port, address(i).c_str()));
        crowd.back()->send(webtest::upgradeRequest);
    };
    for (int i = 0; i < 511; ++i)
        join(i);
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 100; ++i)
            join(511 + 100 * round + i);
        // The operator's channel still answers, and a page from another desk loads at once.
        channel.send(webtest::clientFrame(0x81, poll));
        EXPECT_EQ(channel.readExactly(5), "\x81\x03xxx") << "round " << round;
        const auto begin = std::chrono::steady_clock::now();
        RawClient page(port, "127.0.0.9");
        page.send("GET /log HTTP/1.0\r\n\r\n");
        EXPECT_EQ(unframed(page.readAll(5000ms)), "HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n") << "round " << round;
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 5000ms);
    }
    EXPECT_LE(server->counters().openConnections.load(), limits.maxConnections);
    EXPECT_GT(server->counters().evicted.load(), 0u);
}

// A connection the server has finished with (its refusal written, the client's last bytes being
// drained for a second) is the first to make room: refused handshakes from the operator's own
// address (a foreign page in its browser opening channels) do not fill its bound, nor do refused
// requests from rotating addresses fill the server's. The refused clients keep their connections
// open and never read, so each would hold its connection for the whole second of draining. A page
// for which room is made is served at once; one that had to wait for a drain to end would take up
// to that second, which is the bound (a busy machine took 527 ms to serve the page at once).
TEST_F(HttpServerTest, FinishedConnectionsAreTheFirstToMakeRoom)
{
    whitelist = "/0";
    struct Case {
        const char* what;
        bool rotating; // from many addresses, else all from the operator's own
        std::string request;
        int count;
    };
    const std::string foreignHandshake
        = "GET /websocket/ HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://attacker.example"
          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
          "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    const Case cases[] = {
        {"150 refused handshakes from the operator's address", false, foreignHandshake, 150},
        {"150 requests naming a foreign host from 150 addresses", true,
            "GET / HTTP/1.0\r\nHost: attacker.example\r\n\r\n", 150},
    };
    for (const Case& c : cases) {
        HttpServerLimits limits = shortLimits();
        limits.maxConnections = 100;
        limits.maxConnectionsPerPeer = 64;
        start(limits);
        {
            std::vector<std::unique_ptr<RawClient>> refused;
            for (int i = 0; i < c.count; ++i) {
                const std::string from = c.rotating
                    ? "127.7." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250)
                    : std::string("127.0.0.1");
                refused.push_back(std::make_unique<RawClient>(port, from.c_str()));
                refused.back()->send(c.request);
            }
            std::this_thread::sleep_for(50ms); // the last refusals are written
            const auto begin = std::chrono::steady_clock::now();
            EXPECT_EQ(get("/log"), "HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n") << c.what;
            const auto took = std::chrono::steady_clock::now() - begin;
            EXPECT_LT(took, 1000ms) << c.what << ": "
                                    << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
            EXPECT_LE(server->counters().openConnections.load(), limits.maxConnections) << c.what;
        }
        server->stop();
        server.reset();
    }
}

// A crowd of addresses that keeps channels busy with requests of the remote-control viewer, while
// fresh addresses keep opening connections, neither closes the channel of an operator's open page
// (a session of the pages, not logged in yet) or a connection its browser opened ahead, nor keeps
// a page or a new session of the pages from the operator: the crowd's connections make room first,
// and the session's requests go before theirs.
TEST_F(HttpServerTest, BusyChannelsOfACrowdCrowdNoOpenPageOut)
{
    whitelist = "/0";
    HttpServerLimits limits = shortLimits();
    limits.intakeTimeout = 20000ms;
    limits.webSocketIdleTimeout = 20000ms;
    limits.maxConnections = 100;
    start(limits);

    const std::string script = get("/objects.js");
    const std::int64_t id = UrlNumber::readWide(std::string_view(script).substr(script.find("GUI_INDEX=") + 10));
    RawClient page(port);
    page.send(webtest::upgradeRequest);
    ASSERT_EQ(page.readExactly(webtest::upgradeReply.size()), webtest::upgradeReply);
    const std::string poll = webtest::clientFrame(0x81, "/json" + std::to_string(id) + "/3");
    page.send(poll);
    ASSERT_EQ(page.readExactly(5), "\x81\x03xxx");
    // The browser also holds a connection it opened ahead and has sent nothing on yet.
    RawClient ahead(port);

    // 99 addresses fill the server with channels, each with 40 requests of the remote viewer lined up.
    std::vector<std::unique_ptr<RawClient>> crowd;
    std::string busy;
    for (int i = 0; i < 40; ++i)
        busy += webtest::clientFrame(0x81, "/json-1/3");
    for (int i = 0; i < 99; ++i) {
        crowd.push_back(std::make_unique<RawClient>(port, ("127.8.0." + std::to_string(1 + i)).c_str()));
        crowd.back()->send(webtest::upgradeRequest + busy);
    }
    std::this_thread::sleep_for(100ms);
    // Fresh addresses open connections of their own at the bound.
    std::vector<std::unique_ptr<RawClient>> fresh;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 20; ++i) {
            fresh.push_back(std::make_unique<RawClient>(
                port, ("127.9." + std::to_string(round) + "." + std::to_string(1 + i)).c_str()));
            fresh.back()->send(webtest::upgradeRequest);
        }
        page.send(poll);
        EXPECT_EQ(page.readExactly(5, 3000ms), "\x81\x03xxx") << "round " << round << ": the open page's channel";
        EXPECT_EQ(get("/log", "127.0.0.9"), "HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n") << "round " << round;
        EXPECT_NE(get("/objects.js").find("GUI_INDEX="), std::string::npos) << "round " << round << ": a new page";
    }
    ahead.send("GET /log HTTP/1.0\r\n\r\n");
    EXPECT_EQ(unframed(ahead.readAll()), "HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n")
        << "the connection opened ahead";
    EXPECT_LE(server->counters().openConnections.load(), limits.maxConnections);
    EXPECT_GT(server->counters().evicted.load(), 0u);
}

// A browser over plain HTTP sends no Sec-Fetch-* to a decoder reached by a LAN address or name,
// and a page can suppress the Referer: a control request with a browser's marks and none of the
// three headers is refused, while scripts (no browser marks, or the decoder's own header) and the
// decoder's own pages (Referer or Origin of the decoder) go on, and pages still open. A Host that
// names no name of this machine is refused on every route: a page whose name was made to resolve
// here (DNS rebinding) names itself as Host and as Origin.
TEST_F(HttpServerTest, BrowserRequestsWithoutProofAndForeignHostNamesAreRefused)
{
    whitelist = "/0";
    start();
    const std::string p = std::to_string(port);
    const std::string chromium
        = "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36\r\n";
    struct Case {
        std::string what;
        std::string head;
        std::string_view refusal; // empty: served
        std::string unknownName{}; // refused as an unknown host (the refusal above then empty)
    };
    const std::string json = "GET /json-1/2 HTTP/1.0\r\nHost: decoder.station:" + p + "\r\n";
    const std::vector<Case> cases = {
        {"<img referrerpolicy=no-referrer>", json + chromium + "Accept: image/avif,image/webp,*/*\r\n",
            WebFiles::unprovenRequestReply},
        {"a no-referrer link opened", json + chromium + "Upgrade-Insecure-Requests: 1\r\n",
            WebFiles::unprovenRequestReply},
        {"a browser's marks on the binary API", "GET /update-1/ HTTP/1.0\r\nHost: 192.0.2.1\r\n" + chromium, {},
            "192.0.2.1"},
        {"the binary API from a browser without proof", "GET /update-1/ HTTP/1.0\r\nHost: 127.0.0.1\r\n" + chromium,
            WebFiles::unprovenRequestReply},
        {"the decoder's own page by its name", json + chromium + "Referer: http://decoder.station:" + p + "/\r\n", {}},
        {"a listed name in another case, fully qualified",
            "GET /json-1/2 HTTP/1.0\r\nHost: studio-b.EXAMPLE.:" + p + "\r\n" + chromium
                + "Origin: http://studio-b.EXAMPLE.:" + p + "\r\n",
            {}},
        {"a script that presents itself as a browser", json + chromium + "X-Zozuzori-Control: 1\r\n", {}},
        {"a script", json + "User-Agent: curl/7.88.1\r\n", {}},
        {"no Host at all", "GET /json-1/2 HTTP/1.0\r\n", {}},
        {"localhost", "GET /json-1/2 HTTP/1.0\r\nHost: localhost:" + p + "\r\n", {}},
        {"any loopback address", "GET /json-1/2 HTTP/1.0\r\nHost: 127.45.6.7:" + p + "\r\n", {}},
        {"DNS rebinding: Host and Origin both the page's",
            "GET /json-1/2 HTTP/1.0\r\nHost: attacker.example:" + p + "\r\n" + chromium
                + "Origin: http://attacker.example:" + p + "\r\n",
            {}, "attacker.example"},
        {"a name that merely begins with a listed one",
            "GET /json-1/2 HTTP/1.0\r\nHost: decoder.station.attacker.example\r\n", {},
            "decoder.station.attacker.example"},
        {"a file by a foreign name", "GET /log HTTP/1.0\r\nHost: attacker.example\r\n", {}, "attacker.example"},
        {"a name written to break the page", "GET /log HTTP/1.0\r\nHost: <b>x</b>\r\n", {}, "&lt;b&gt;x&lt;/b&gt;"},
        {"a channel by a foreign name",
            "GET /websocket/ HTTP/1.1\r\nHost: attacker.example\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n",
            {}, "attacker.example"},
    };
    for (const Case& c : cases) {
        const int before = application.controlServed.load();
        const std::string reply = request(port, c.head);
        if (!c.unknownName.empty()) {
            // The refusal names the refused name, the setting and page where names are listed, and
            // the address by which this client reached the decoder, which works from here.
            EXPECT_TRUE(reply.starts_with("HTTP/1.0 403 FORBIDDEN\r\n")) << c.what << "\n" << reply;
            for (const std::string& told :
                {std::string("Unknown host name"), "\"" + c.unknownName + "\"", std::string("\"Host names\""),
                    std::string("\"Web interface\""), "<a href=\"http://127.0.0.1:" + p + "/\">"})
                EXPECT_NE(reply.find(told), std::string::npos) << c.what << ": " << told << " in\n" << reply;
            EXPECT_EQ(reply.find("<b>x</b>"), std::string::npos) << c.what;
            EXPECT_EQ(application.controlServed.load(), before) << c.what;
        } else if (c.refusal.empty()) {
            EXPECT_EQ(reply.substr(0, 15), "HTTP/1.0 200 OK") << c.what;
            EXPECT_EQ(application.controlServed.load() - before, 1) << c.what;
        } else {
            EXPECT_EQ(reply, c.refusal) << c.what;
            EXPECT_EQ(application.controlServed.load(), before) << c.what;
        }
    }
    // A page still opens from a browser without proof: only the control APIs need it.
    EXPECT_EQ(
        request(port, "GET /log HTTP/1.0\r\nHost: decoder.station\r\n" + chromium + "Upgrade-Insecure-Requests: 1\r\n"),
        "HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n");
}

// Over IPv6 the same defences hold: the dual-stack listener takes IPv4 clients as the IPv4
// addresses they are (the log pages here go to 127.0.0.1 alone, and an IPv4 client reaches them),
// IPv6 loopback is always admitted, a Host naming the address in brackets is this machine's, and
// the unknown-host page offers the address as a browser takes it.
TEST_F(HttpServerTest, IPv6ClientsMeetTheSameDefences)
{
    const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 loopback{};
    loopback.sin6_family = AF_INET6;
    loopback.sin6_addr = in6addr_loopback;
    const bool haveIPv6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) == 0;
    if (probe >= 0)
        ::close(probe);
    if (!haveIPv6)
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    application.logsAllowed = false;
    HttpServerParts parts;
    parts.application = &application;
    parts.logFolder = root / "logs";
    HttpServerSettings settings;
    settings.port = pickPort();
    settings.bindAddress = "::";
    settings.liveWhitelist = [] { return std::string("192.0.2.0/24"); };
    server = std::make_unique<HttpServer>(parts, settings, shortLimits());
    server->start();
    for (int i = 0; i < 200 && server->boundPort() == 0; ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(server->boundPort(), settings.port);
    port = settings.port;
    const std::string p = std::to_string(port);

    const auto fromV6 = [&](const std::string& head) {
        const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 to = loopback;
        to.sin6_port = htons(port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd);
            return std::string("(no connection)");
        }
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        std::string reply;
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            reply.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
        return unframed(reply);
    };
    EXPECT_EQ(
        fromV6("GET /log HTTP/1.0\r\nHost: [::1]:" + p + "\r\n\r\n"), "HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n")
        << "IPv6 loopback admitted whatever the whitelist";
    EXPECT_EQ(fromV6("GET /log/ HTTP/1.0\r\n\r\n"), WebFiles::logsNeedLogInReply) << "::1 is not 127.0.0.1";
    EXPECT_EQ(get("/log/").substr(0, 15), "HTTP/1.0 200 OK") << "an IPv4 client is 127.0.0.1";
    const std::string refused = fromV6("GET /log HTTP/1.0\r\nHost: attacker.example\r\n\r\n");
    EXPECT_NE(refused.find("<a href=\"http://[::1]:" + p + "/\">"), std::string::npos) << refused;
}

// The log pages go only to a client the application lets read them: the list and every file get
// the refusal elsewhere, the redirect of "/log" is no secret.
TEST_F(HttpServerTest, LogPagesGoOnlyToClientsAllowedToReadThem)
{
    whitelist = "/0";
    application.logsAllowed = false;
    start();
    for (const char* target : {"/log/", "/log/zozuzori_1.log", "/log/zozuzori_2.log?before=3"}) {
        EXPECT_EQ(get(target, "127.0.0.2"), WebFiles::logsNeedLogInReply) << target;
        EXPECT_EQ(get(target).substr(0, 15), "HTTP/1.0 200 OK") << target;
    }
    EXPECT_EQ(get("/log", "127.0.0.2"), "HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n");
}

// The log-in brake judges the address each request came from: guesses from 254 addresses over
// real connections get a handful of checks at the account, and its owner, at the desk it logged in
// from before, gets in meanwhile.
TEST_F(HttpServerTest, GuessesFromManyAddressesAreBrakedByAccount)
{
    LoginState state;
    webtest::QuietAccountRows rows;
    AccountManager accounts(state, rows);
    auto& admin = state.accounts[0];
    admin.enabled.setBoth(true);
    const std::string digest = PasswordDigest::compute("Admin", "right");
    std::copy(digest.begin(), digest.end(), admin.password.oldValue.begin());
    state.protectionOn.setBoth(true);
    application.accounts = &accounts;
    application.login = &state;
    whitelist = "/0";
    // The brake lets a guess through now and then as time passes: the flood's share of a core,
    // making these requests wait their turn, would stretch the run and so let more through.
    HttpServerLimits limits = shortLimits();
    limits.controlShare = 64.0;
    start(limits);
    ASSERT_EQ(get("/json/login/5/Admin/right", "127.0.21.1"), "HTTP/1.0 200 OK\r\n\r\nin");

    int checked = 0;
    const auto floodBegan = std::chrono::steady_clock::now();
    for (int round = 0; round < 2; ++round) {
        for (int a = 1; a <= 254; ++a) {
            const std::string from = "127.0.20." + std::to_string(a);
            const std::string reply = get("/json/login/3/Admin/guess" + std::to_string(round * 1000 + a), from.c_str());
            // A checked wrong try is "out", one the brake refused unchecked "braked".
            ASSERT_TRUE(reply == "HTTP/1.0 200 OK\r\n\r\nout" || reply == "HTTP/1.0 200 OK\r\n\r\nbraked") << from;
            checked += reply.ends_with("out") ? 1 : 0;
        }
    }
    // What the brake lets through depends on how long the flood lasted, which a busy machine
    // stretches: the free failures and the one that makes the name wait, then one check as each of
    // the name's waits ends (each at least twice as long as the one before, up to the longest) and
    // one in each newcomer's turn.
    const auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
    const double lasted = seconds(std::chrono::steady_clock::now() - floodBegan);
    int waitsEnded = 0;
    for (double wait = seconds(LoginThrottle::firstWait), waited = wait; waited <= lasted;
         wait = std::min(2 * wait, seconds(LoginThrottle::longestWait)), waited += wait)
        ++waitsEnded;
    const int turns = 1 + static_cast<int>(lasted / seconds(LoginThrottle::newcomerSpacing));
    EXPECT_LE(checked, LoginThrottle::freeFailures + 1 + waitsEnded + turns)
        << "checked guesses out of 508 in " << lasted << " s";
    EXPECT_GE(checked, LoginThrottle::freeFailures);
    EXPECT_EQ(get("/json/login/5/Admin/right", "127.0.21.1"), "HTTP/1.0 200 OK\r\n\r\nin");
    application.accounts = nullptr;
}

// Hosts of one IPv6 network are clients of their own, as IPv4 addresses are, over real
// connections from real addresses of one /64 (a private network of this test's own): a session
// made by one host is not found from another host of the /64; a stranger's fifteen wrong log-ins
// brake its own address, while the owner, at the address it logged in from before, gets in at
// once and another host of the network is not told that it failed too often.
TEST_F(HttpServerTest, HostsOfOneIPv6NetworkAreClientsOfTheirOwn)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a private network with IPv6 addresses of its own; not run";
    LoginState state;
    webtest::QuietAccountRows rows;
    AccountManager accounts(state, rows);
    auto& admin = state.accounts[0];
    admin.enabled.setBoth(true);
    const std::string digest = PasswordDigest::compute("Admin", "right");
    std::copy(digest.begin(), digest.end(), admin.password.oldValue.begin());
    state.protectionOn.setBoth(true);
    application.accounts = &accounts;
    application.login = &state;
    const char* decoder = "2001:db8:1:2::1";
    const char* stranger = "2001:db8:1:2::66";
    const char* owner = "2001:db8:1:2::20";
    const char* neighbour = "2001:db8:1:2:e0f:1ff:fe2a:21";
    std::vector<std::pair<std::string, std::string>> replies; // what, reply
    const std::string failure = inPrivateNetwork({decoder, stranger, owner, neighbour}, [&] {
        HttpServerLimits limits = shortLimits();
        limits.controlShare = 64.0; // the tries below are not to wait for the budget
        const auto v6 = startInPrivateNetwork(limits, "2001:db8:1:2::/64");
        const auto ask = [&](const char* from, const std::string& target) {
            const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
            sockaddr_in6 local{};
            local.sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, from, &local.sin6_addr);
            sockaddr_in6 to{};
            to.sin6_family = AF_INET6;
            to.sin6_port = htons(8080);
            ::inet_pton(AF_INET6, decoder, &to.sin6_addr);
            std::string reply;
            if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0
                && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
                const std::string head = "GET " + target + " HTTP/1.0\r\n\r\n";
                ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
                char buffer[4096];
                for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
                    reply.append(buffer, static_cast<std::size_t>(n));
            } else {
                reply = std::string("(no connection: ") + std::strerror(errno) + ")";
            }
            ::close(fd);
            return unframed(reply);
        };
        replies.emplace_back("the owner logs in before", ask(owner, "/json/login/5/Admin/right"));
        const std::string script = ask(stranger, "/objects.js");
        const std::string id = script.substr(std::min(script.size(), script.find("GUI_INDEX=") + 10));
        replies.emplace_back("the stranger's session from the stranger", ask(stranger, "/json" + id + "/3"));
        replies.emplace_back("the stranger's session from another host", ask(neighbour, "/json" + id + "/3"));
        for (int i = 0; i < 15; ++i)
            ask(stranger, "/json/login/3/Admin/guess" + std::to_string(i));
        replies.emplace_back("the stranger, braked", ask(stranger, "/json/login/3/Admin/guess99"));
        replies.emplace_back("the owner at its desk", ask(owner, "/json/login/9/Admin/right"));
        replies.emplace_back("another host of the network", ask(neighbour, "/json/login/7/Admin/wrong"));
        replies.emplace_back("another host's notice", accounts.loginNotice(7));
        v6->stop();
    });
    application.accounts = nullptr;
    if (failure.rfind("unshare", 0) == 0)
        GTEST_SKIP() << "no private network namespace here (" << failure << "); not run";
    ASSERT_EQ(failure, "");
    const std::map<std::string, std::string> expected = {
        {"the owner logs in before", "HTTP/1.0 200 OK\r\n\r\nin"},
        {"the stranger's session from the stranger", "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\nxxx"},
        {"the stranger's session from another host", "HTTP/1.0 409 SESSION ERROR"},
        {"the stranger, braked", "HTTP/1.0 200 OK\r\n\r\nbraked"},
        {"the owner at its desk", "HTTP/1.0 200 OK\r\n\r\nin"},
        {"another host of the network", "HTTP/1.0 200 OK\r\n\r\n"},
        {"another host's notice", ""},
    };
    for (const auto& [what, reply] : replies)
        EXPECT_TRUE(reply.starts_with(expected.at(what))) << what << ":\n" << reply;
    const std::string notice = replies.back().second;
    EXPECT_EQ(notice.find("too many failed log-ins from this address"), std::string::npos) << notice;
}

namespace {

// A connection from `from` (IPv4 or IPv6) to `to`; -1 when it could not be made.
int connectFrom(const std::string& from, const char* to, std::uint16_t port)
{
    const bool v6 = from.find(':') != std::string::npos;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    bool ok = false;
    if (v6) {
        sockaddr_in6 local{};
        local.sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, from.c_str(), &local.sin6_addr);
        sockaddr_in6 server{};
        server.sin6_family = AF_INET6;
        server.sin6_port = htons(port);
        ::inet_pton(AF_INET6, to, &server.sin6_addr);
        ok = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0
            && ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
    } else {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        ::inet_pton(AF_INET, to, &server.sin_addr);
        ok = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0
            && ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
    }
    if (!ok) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct IdleCrowd {
    int rate; // new connections a second, six from each new address
    bool webSockets; // upgraded, then silent; else silent from the start
};

// What a remote-control script saw while `crowd` arrived at the server on `port` for `seconds`
// from the addresses `addressOf(n)`: its channel from 127.0.0.5 asks as the remote-control viewer
// every 200 ms. "" when every request of it was answered on the channel it opened; else what
// went wrong. `opened` counts the crowd's connections made.
std::string remoteChannelAmid(std::uint16_t port, const char* serverAddress, const IdleCrowd& crowd,
    const std::function<std::string(int)>& addressOf, int seconds, int& opened)
{
    using namespace std::chrono_literals;
    RawClient script(port, "127.0.0.5");
    script.send(webtest::upgradeRequest);
    if (script.readExactly(webtest::upgradeReply.size()) != webtest::upgradeReply)
        return "the script's channel did not open";
    const std::string ask = webtest::clientFrame(0x81, "/json-1/3");
    std::vector<int> idle;
    std::string wrong;
    const auto start = std::chrono::steady_clock::now();
    for (int step = 0; step < 10 * seconds && wrong.empty(); ++step) { // steps of 100 ms
        for (int i = 0; i < crowd.rate / 10; ++i) {
            const int fd = connectFrom(addressOf(opened / 6), serverAddress, port);
            if (fd < 0)
                continue;
            ++opened;
            if (crowd.webSockets)
                ::send(fd, webtest::upgradeRequest.data(), webtest::upgradeRequest.size(), MSG_NOSIGNAL);
            idle.push_back(fd);
        }
        if (step % 2 == 0) {
            script.send(ask);
            const std::string answer = script.readExactly(5, 2000ms);
            if (answer != "\x81\x03xxx")
                wrong = "request " + std::to_string(step / 2) + " of the script's channel answered \"" + answer + "\""
                    + (script.closed ? ", the channel closed" : "");
        }
        std::this_thread::sleep_until(start + (step + 1) * 100ms);
    }
    for (const int fd : idle)
        ::close(fd);
    return wrong;
}

// A crowd of WebSocket channels asking the remote-control viewer's rows ("/json-1/3", answered by
// the 5 bytes of one frame) of the server on `port`, driven by a thread of its own: `held`
// addresses each keep a channel, opening it anew at once whenever the server closes it, and
// `newPerSecond` fresh addresses a second each open one more. Every channel asks as soon as its
// handshake is answered, and again `every` after each answer (at once for zero).
class BusyCrowd {
public:
    struct Plan {
        int held;
        int newPerSecond;
        std::chrono::milliseconds every;
        std::function<std::string(int)> address; // the n-th address of the crowd, IPv4 or IPv6
        std::string server = "127.0.0.1"; // the server's address, of the crowd's family
    };

    BusyCrowd(std::uint16_t port, Plan plan)
        : port_(port)
        , plan_(std::move(plan))
        , thread_([this] { run(); })
    {
    }
    ~BusyCrowd()
    {
        stop_ = true;
        thread_.join();
    }
    BusyCrowd(const BusyCrowd&) = delete;
    BusyCrowd& operator=(const BusyCrowd&) = delete;

    int channels() const { return channels_.load(); } // open, their handshake answered
    long answers() const { return answers_.load(); }
    int fresh() const { return fresh_.load(); } // fresh addresses that opened a channel

private:
    using Clock = std::chrono::steady_clock;
    struct Channel {
        int fd = -1;
        int held = -1; // its place among the held addresses; -1 for a fresh address's
        bool connected = false;
        bool upgraded = false;
        std::string received;
        Clock::time_point askAt = Clock::time_point::max(); // its next request
    };

    void open(int n, int held)
    {
        const std::string from = plan_.address(n);
        const int family = from.find(':') != std::string::npos ? AF_INET6 : AF_INET;
        Channel c;
        c.held = held;
        c.fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int one = 1;
        ::setsockopt(c.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        sockaddr_storage local{};
        sockaddr_storage server{};
        socklen_t size = sizeof(sockaddr_in);
        if (family == AF_INET6) {
            auto& l = reinterpret_cast<sockaddr_in6&>(local);
            auto& s = reinterpret_cast<sockaddr_in6&>(server);
            l.sin6_family = s.sin6_family = AF_INET6;
            s.sin6_port = htons(port_);
            ::inet_pton(AF_INET6, from.c_str(), &l.sin6_addr);
            ::inet_pton(AF_INET6, plan_.server.c_str(), &s.sin6_addr);
            size = sizeof(sockaddr_in6);
        } else {
            auto& l = reinterpret_cast<sockaddr_in&>(local);
            auto& s = reinterpret_cast<sockaddr_in&>(server);
            l.sin_family = s.sin_family = AF_INET;
            s.sin_port = htons(port_);
            ::inet_pton(AF_INET, from.c_str(), &l.sin_addr);
            ::inet_pton(AF_INET, plan_.server.c_str(), &s.sin_addr);
        }
        if (::bind(c.fd, reinterpret_cast<sockaddr*>(&local), size) != 0
            || (::connect(c.fd, reinterpret_cast<sockaddr*>(&server), size) != 0 && errno != EINPROGRESS)) {
            ::close(c.fd);
            return;
        }
        open_.push_back(std::move(c));
    }

    // False when the channel ended.
    bool serve(Channel& c, short events, Clock::time_point now)
    {
        if ((events & (POLLERR | POLLHUP)) != 0)
            return false;
        if (!c.connected && (events & POLLOUT) != 0) {
            c.connected = true;
            ::send(c.fd, webtest::upgradeRequest.data(), webtest::upgradeRequest.size(), MSG_NOSIGNAL);
        }
        if ((events & POLLIN) != 0) {
            char buffer[4096];
            const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return false;
            c.received.append(buffer, static_cast<std::size_t>(n));
        }
        if (!c.upgraded && c.received.size() >= webtest::upgradeReply.size()) {
            c.upgraded = true;
            ++channels_;
            c.received.erase(0, webtest::upgradeReply.size());
            c.askAt = now;
        }
        for (; c.upgraded && c.received.size() >= 5; c.received.erase(0, 5)) {
            ++answers_;
            c.askAt = now + plan_.every;
        }
        if (c.upgraded && now >= c.askAt) {
            c.askAt = Clock::time_point::max();
            ::send(c.fd, ask_.data(), ask_.size(), MSG_NOSIGNAL);
        }
        return true;
    }

    void run()
    {
        for (int n = 0; n < plan_.held; ++n)
            open(n, n);
        const auto start = Clock::now();
        std::vector<pollfd> polls;
        while (!stop_.load()) {
            const auto now = Clock::now();
            const auto due = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count()
                * plan_.newPerSecond / 1000;
            for (; fresh_.load() < due; ++fresh_)
                open(plan_.held + fresh_.load(), -1);
            polls.clear();
            for (const Channel& c : open_)
                polls.push_back({c.fd, static_cast<short>(c.connected ? POLLIN : POLLOUT), 0});
            ::poll(polls.data(), polls.size(), 2);
            std::vector<int> reopen;
            for (std::size_t i = 0; i < open_.size(); ++i) {
                Channel& c = open_[i];
                if (serve(c, polls[i].revents, Clock::now()))
                    continue;
                ::close(c.fd);
                c.fd = -1;
                if (c.upgraded)
                    --channels_;
                if (c.held >= 0)
                    reopen.push_back(c.held);
            }
            std::erase_if(open_, [](const Channel& c) { return c.fd < 0; });
            for (const int held : reopen)
                open(held, held);
        }
        for (const Channel& c : open_)
            ::close(c.fd);
    }

    const std::uint16_t port_;
    const Plan plan_;
    const std::string ask_ = webtest::clientFrame(0x81, "/json-1/3");
    std::vector<Channel> open_; // the crowd's thread only
    std::atomic<bool> stop_{false};
    std::atomic<int> channels_{0};
    std::atomic<long> answers_{0};
    std::atomic<int> fresh_{0};
    std::thread thread_; // last: it starts once the rest is made
};

} // namespace

// Connections that carry nothing, from ever-new addresses (six from each, as a browser opens them)
// at 60 and 200 a second and kept open, silent or upgraded WebSockets that ask nothing, keep the
// server at its bound: they close connections that carried nothing before them, never the channel
// of a remote-control script that asks as the remote-control viewer, and every request of it is
// answered; over IPv4 and from ever-new addresses of one IPv6 /64.
TEST_F(HttpServerTest, ConnectionsCarryingNothingCloseNoRemoteControlChannel)
{
    using namespace std::chrono_literals;
    allowManyDescriptors();
    whitelist = "/0";
    HttpServerLimits limits = shortLimits();
    limits.intakeTimeout = 20000ms; // the crowd's connections stay as long as the case goes on
    limits.webSocketIdleTimeout = 20000ms;
    limits.maxConnections = 100;
    const int seconds = 4;
    for (const IdleCrowd crowd : {IdleCrowd{60, false}, IdleCrowd{200, true}}) {
        SCOPED_TRACE(std::to_string(crowd.rate) + " a second" + (crowd.webSockets ? ", WebSockets" : ""));
        start(limits);
        int opened = 0;
        EXPECT_EQ(remoteChannelAmid(
                      port, "127.0.0.1", crowd,
                      [](int n) { return "127.60." + std::to_string(n / 250) + "." + std::to_string(1 + n % 250); },
                      seconds, opened),
            "");
        EXPECT_GE(opened, crowd.rate * seconds * 9 / 10);
        EXPECT_GT(server->counters().evicted.load(), 0u) << "the crowd kept the server at its bound";
        EXPECT_LE(server->counters().openConnections.load(), limits.maxConnections);
        server->stop();
        server.reset();
    }

    // From one IPv6 /64, in a private network of the test's own.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a private network with IPv6 addresses of its own; not run";
    std::string seen;
    int opened = 0;
    std::uint64_t evicted = 0;
    const IdleCrowd crowd{200, false};
    const auto addressOf = [](int n) { return "2001:db8:1:2::" + std::to_string(1000 + n); };
    std::vector<std::string> addresses = {"2001:db8:1:2::1"};
    for (int n = 0; n <= crowd.rate * seconds / 6 + 1; ++n)
        addresses.push_back(addressOf(n));
    const std::string failure = inPrivateNetwork(addresses, [&] {
        const auto v6 = startInPrivateNetwork(limits, "/0 2001:db8:1:2::/64");
        seen = remoteChannelAmid(8080, "2001:db8:1:2::1", crowd, addressOf, seconds, opened);
        evicted = v6->counters().evicted.load();
        v6->stop();
    });
    if (failure.rfind("unshare", 0) == 0)
        GTEST_SKIP() << "no private network namespace here (" << failure << "); not run";
    ASSERT_EQ(failure, "");
    EXPECT_EQ(seen, "") << "from one IPv6 /64";
    EXPECT_GE(opened, crowd.rate * seconds * 9 / 10) << "from one IPv6 /64";
    EXPECT_GT(evicted, 0u) << "from one IPv6 /64: the crowd kept the server at its bound";
}

// A browser opens its connections a moment before it sends their requests. Beside a crowd that
// keeps every place of connections carrying requests taken by busy channels (each of 99 addresses
// opening its channel anew whenever it is closed) while 20 fresh addresses a second open more, the
// server at its bound, such a connection is served whether its head comes at once or a second
// after it opened, from the machine itself and from an address the server does not know. The
// crowd's channels beyond the places are closed a second after they found none, not at once, so
// that opening them anew keeps the server no busier than the fresh addresses do.
TEST_F(HttpServerTest, AHeadThatComesAMomentAfterItsConnectionIsServedBesideBusyChannels)
{
    allowManyDescriptors();
    whitelist = "/0";
    HttpServerLimits limits = shortLimits();
    limits.intakeTimeout = 10000ms; // as a real server gives a head
    limits.maxConnections = 100;
    start(limits);
    BusyCrowd crowd(port,
        {99, 20, 0ms, [](int n) { return "127.70." + std::to_string(n / 250) + "." + std::to_string(1 + n % 250); }});
    for (int i = 0; i < 500 && crowd.channels() < 90; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(crowd.channels(), 90) << "the crowd's channels open";
    const long answersBefore = crowd.answers();
    const int freshBefore = crowd.fresh();
    const auto acceptedBefore = server->counters().accepted.load();
    const auto begin = std::chrono::steady_clock::now();
    const std::string redirect = "HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n";
    for (const char* from : {"127.0.0.1", "127.3.0.9"}) {
        for (const auto delay : {0ms, 50ms, 200ms, 1000ms}) {
            RawClient browser(port, from);
            std::this_thread::sleep_for(delay);
            browser.send("GET /log HTTP/1.0\r\n\r\n");
            EXPECT_EQ(unframed(browser.readAll()), redirect)
                << "from " << from << ", the head after " << delay.count() << " ms";
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_GT(crowd.answers(), answersBefore) << "the crowd's channels were answered meanwhile";
    EXPECT_GE(crowd.fresh() - freshBefore, static_cast<int>(20 * seconds * 0.9)) << "the crowd's pace";
    // The 20 fresh addresses a second, the 5 channels beyond the places once a second each, the
    // browser's connections: about 30 a second, far below what a crowd opening its channels anew at
    // once makes (thousands a second).
    const double acceptedPerSecond = static_cast<double>(server->counters().accepted.load() - acceptedBefore) / seconds;
    EXPECT_LT(acceptedPerSecond, 100.0) << "connections accepted a second while the crowd went on";
    EXPECT_GT(server->counters().evicted.load(), 0u) << "the crowd kept the server at its bound";
    EXPECT_LE(server->counters().openConnections.load(), limits.maxConnections);
}

// An operator's remote-control script keeps its channel beside a crowd of remote-control channels
// that takes every place such channels may hold (99 addresses, each asking every half second and
// opening its channel anew when it is closed) while 20 fresh addresses a second open more that ask
// at once: a newcomer takes no place of a channel at work, whoever holds it, and a client known to
// the decoder (the machine itself, an address an account logged in from) arriving once the crowd
// holds every place takes a stranger's. The script asks once a second, less often than the crowd.
TEST_F(HttpServerTest, ARemoteControlScriptKeepsItsChannelBesideACrowdOfRemoteControlChannels)
{
    allowManyDescriptors();
    whitelist = "/0";
    LoginThrottle desks;
    desks.succeeded("127.50.0.7", "Admin");
    logins = &desks;
    struct Case {
        const char* what;
        const char* from;
        bool before; // at work before the crowd came; else arriving once it holds every place
    };
    const Case cases[] = {
        {"from the machine itself, at work before the crowd", "127.0.0.1", true},
        {"from an address without an account, at work before the crowd", "127.0.0.5", true},
        {"from the machine itself, arriving during the crowd", "127.0.0.1", false},
        {"from a desk, arriving during the crowd", "127.50.0.7", false},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpServerLimits limits = shortLimits();
        limits.maxConnections = 100;
        start(limits);
        const std::string ask = webtest::clientFrame(0x81, "/json-1/3");
        std::unique_ptr<RawClient> script;
        const auto openScript = [&] {
            script = std::make_unique<RawClient>(port, c.from);
            script->send(webtest::upgradeRequest);
            return script->readExactly(webtest::upgradeReply.size()) == webtest::upgradeReply && script->send(ask)
                && script->readExactly(5) == "\x81\x03xxx";
        };
        if (c.before) {
            ASSERT_TRUE(openScript()) << "the script's channel before the crowd";
        }
        BusyCrowd crowd(port, {99, 20, 500ms, [round](int n) {
                                   return "127.7" + std::to_string(round) + "." + std::to_string(n / 250) + "."
                                       + std::to_string(1 + n % 250);
                               }});
        for (int i = 0; i < 500 && crowd.channels() < 90; ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_GE(crowd.channels(), 90) << "the crowd's channels open";
        if (!c.before) {
            ASSERT_TRUE(openScript()) << "the script's channel during the crowd";
        }
        const long answersBefore = crowd.answers();
        // Closed or not, each request is judged by its answer; one that is late (a sanitizer's build on
        // a loaded machine) is not taken for a closure.
        int closed = 0;
        int answered = 0;
        for (int second = 0; second < 3; ++second) {
            std::this_thread::sleep_for(1s);
            script->send(ask);
            if (script->readExactly(5, 5000ms) == "\x81\x03xxx") {
                ++answered;
                continue;
            }
            if (!script->closed)
                break;
            ++closed;
            openScript();
        }
        EXPECT_EQ(closed, 0) << "the script's channel closed, of 3 requests " << answered << " answered";
        EXPECT_EQ(answered, 3) << "the script's requests answered within 5 s each";
        EXPECT_GT(crowd.answers(), answersBefore) << "the crowd's channels were answered meanwhile";
        EXPECT_GE(crowd.fresh(), 20 * 3) << "the crowd's pace";
        EXPECT_GT(server->counters().evicted.load(), 0u) << "the crowd took every place it could";
        server->stop();
        server.reset();
        ++round;
    }

    // Over IPv6, in a private network of the test's own: a crowd from ever-new hosts of one /64
    // beside scripts at work before it on the machine itself (::1) and on another host of the /64.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a private network with IPv6 addresses of its own; not run";
    std::map<std::string, std::string> seen; // what each script saw: "" when every request was answered
    std::uint64_t evicted = 0;
    const auto addressOf = [](int n) { return "2001:db8:1:2::" + std::to_string(1000 + n); };
    std::vector<std::string> addresses = {"2001:db8:1:2::1", "2001:db8:1:2::20"};
    for (int n = 0; n < 99 + 20 * 5; ++n)
        addresses.push_back(addressOf(n));
    const std::string failure = inPrivateNetwork(addresses, [&] {
        HttpServerLimits limits = shortLimits();
        limits.maxConnections = 100;
        const auto v6 = startInPrivateNetwork(limits, "2001:db8:1:2::/64");
        const std::string ask = webtest::clientFrame(0x81, "/json-1/3");
        // Sends `bytes` on `fd`: whether `expected` came back, each part within 5 s.
        const auto answered = [](int fd, const std::string& bytes, const std::string& expected) {
            ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            std::string answer;
            char buffer[256];
            pollfd p{fd, POLLIN, 0};
            while (answer.size() < expected.size() && ::poll(&p, 1, 5000) > 0) {
                const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, expected.size() - answer.size()), 0);
                if (n <= 0)
                    break;
                answer.append(buffer, static_cast<std::size_t>(n));
            }
            return answer == expected;
        };
        const std::string answer = "\x81\x03xxx";
        std::map<std::string, int> scripts;
        for (const auto& [from, to] : {std::pair{"::1", "::1"}, std::pair{"2001:db8:1:2::20", "2001:db8:1:2::1"}}) {
            const int fd = connectFrom(from, to, 8080);
            const bool open
                = fd >= 0 && answered(fd, webtest::upgradeRequest, webtest::upgradeReply) && answered(fd, ask, answer);
            seen[from] = open ? "" : "its channel did not open";
            scripts[from] = fd;
        }
        {
            BusyCrowd crowd(8080, {99, 20, 500ms, addressOf, "2001:db8:1:2::1"});
            for (int i = 0; i < 500 && crowd.channels() < 90; ++i)
                std::this_thread::sleep_for(10ms);
            for (int second = 0; second < 3; ++second) {
                std::this_thread::sleep_for(1s);
                for (auto& [from, fd] : scripts) {
                    if (seen[from].empty() && !answered(fd, ask, answer))
                        seen[from] = "request " + std::to_string(second) + " not answered on its channel";
                }
            }
            if (crowd.channels() < 90)
                seen["the crowd"] = "only " + std::to_string(crowd.channels()) + " channels open";
        }
        for (const auto& [from, fd] : scripts)
            ::close(fd);
        evicted = v6->counters().evicted.load();
        v6->stop();
    });
    if (failure.rfind("unshare", 0) == 0)
        GTEST_SKIP() << "no private network namespace here (" << failure << "); not run";
    ASSERT_EQ(failure, "");
    for (const auto& [from, what] : seen)
        EXPECT_EQ(what, "") << "over IPv6, " << from;
    EXPECT_GT(evicted, 0u) << "over IPv6, the crowd took every place it could";
}
