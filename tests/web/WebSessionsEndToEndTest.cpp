// The session table as a stranger meets it through the program's web side, end to end: the
// stand-in host (tests/web/host: the rows, the accounts, the web application and the server as the
// program composes them) in a process of its own, asked from many loopback addresses over real
// connections. What was asked may not end the program, and a page that comes afterwards gets a
// session.
#include "web/UrlNumber.h"

#include "WebTestClient.h"
#include "tests/app/endtoend/ChildProcess.h"
#include "tests/support/FreePort.h"
#include "tests/support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

// The host, started on a free port of 127.0.0.1 with every loopback address let in. Its standard
// input is a pipe held open here: the host ends when it closes (and is killed when this goes).
class Host {
public:
    explicit Host(const std::string& folder)
        : port_(zoztest::freePort(SOCK_STREAM))
        , output_(folder + "/host.out")
    {
        int input[2];
        if (::pipe2(input, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // The share of a processor that bounds a flood of control requests is lifted: thousands of
        // objects scripts would wait for it for minutes in a sanitizer's build.
        std::vector<std::string> arguments = {ZOZ_WEBHOST_PROGRAM, "--folder", folder, "--port", std::to_string(port_),
            "--whitelist", "127.0.0.0/8", "--control-share", "8"};
        std::vector<char*> argv;
        for (auto& a : arguments)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        input_ = input[1];
        ready_ = pid_ > 0
            && zoztest::eventually(
                [&] { return zoztest::readFile(output_).find("READY") != std::string::npos || !running(); }, 30s)
            && running();
    }
    ~Host()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (input_ >= 0)
            ::close(input_);
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    bool ready() const noexcept { return ready_; }
    bool running()
    {
        if (pid_ <= 0)
            return false;
        if (::waitpid(pid_, &status_, WNOHANG) == pid_)
            pid_ = -1;
        return pid_ > 0;
    }
    // What the host wrote, and how it ended if it did.
    std::string lastWords()
    {
        std::string words = zoztest::readFile(output_);
        if (!running())
            words += WIFSIGNALED(status_) ? "\n(ended by signal " + std::to_string(WTERMSIG(status_)) + ")"
                                          : "\n(ended with " + std::to_string(WEXITSTATUS(status_)) + ")";
        return words;
    }

    // The reply to one request from `from`, or "" when none came; `whole` (when given) tells
    // whether the server ended it. The wait is a bound for a hang: under ThreadSanitizer on a busy
    // machine a crowd's requests take seconds each.
    std::string get(const std::string& from, const std::string& target, bool* whole = nullptr)
    {
        webtest::RawClient client(static_cast<std::uint16_t>(port_), from.c_str());
        client.send("GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
        std::string reply = client.readAll(30000ms);
        if (whole != nullptr)
            *whole = client.closed;
        return reply;
    }

    // A page's session id as the objects script hands it over; 0 when none came, and then `miss`
    // (when given) says what came instead.
    std::int64_t objectsScript(
        const std::string& from, const std::string& target = "/objects.js", std::string* miss = nullptr)
    {
        bool whole = false;
        const std::string script = get(from, target, &whole);
        const auto at = script.find("GUI_INDEX = \"");
        if (at != std::string::npos)
            return UrlNumber::readWide(std::string_view(script).substr(at + 13));
        if (miss != nullptr)
            *miss = (whole ? "a reply without an id: \"" : "no whole reply within 30 s: \"")
                + script.substr(0, script.find('\r')) + "\", " + std::to_string(script.size()) + " bytes";
        return 0;
    }

private:
    int port_;
    std::string output_;
    pid_t pid_ = -1;
    int status_ = 0;
    int input_ = -1;
    bool ready_ = false;
};

std::string address(int group, int i)
{
    return "127." + std::to_string(group) + "." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
}

} // namespace

// On fresh programs: 30 ids seated from one address, through the classic widget script (which
// seats the id it makes) or through the JSON API (the objects script's id used at once), then 4
// ids never used from each of 300 addresses; or 2 ids never used from each of 480 addresses,
// twice over. The pool of 1,024 ids waiting overflows under each; the program runs on, and a page
// that comes afterwards gets a session and uses it.
TEST(WebSessionsEndToEnd, NoMixOfSeatedAndUnusedIdsEndsTheProgram)
{
    enum class Seat { none, widgetScript, jsonApi };
    struct Case {
        const char* what;
        Seat seat;
        int perAddress; // ids never used, from each address
        int addresses;
        int rounds;
    };
    const Case cases[] = {
        {"30 seated through the classic widget script, then 4 unused from each of 300 addresses", Seat::widgetScript, 4,
            300, 1},
        {"30 seated through the JSON API, then 4 unused from each of 300 addresses", Seat::jsonApi, 4, 300, 1},
        {"2 unused from each of 480 addresses, twice over", Seat::none, 2, 480, 2},
    };
    constexpr int askerCount = 6;
    for (const Case& c : cases) {
        zoztest::TemporaryFolder folder;
        Host host(folder.path());
        ASSERT_TRUE(host.ready()) << c.what << ":\n" << host.lastWords();
        int seated = 0;
        for (int i = 0; i < 30 && c.seat != Seat::none; ++i) {
            if (c.seat == Seat::widgetScript) {
                seated += host.get("127.0.0.7", "/old_objects.js").find("GUI_INDEX") != std::string::npos ? 1 : 0;
            } else {
                const std::int64_t id = host.objectsScript("127.0.0.7");
                seated += host.get("127.0.0.7", "/json" + std::to_string(id) + "/%7B%7D").starts_with("HTTP/1.0 200 OK")
                    ? 1
                    : 0;
            }
        }
        if (c.seat != Seat::none)
            EXPECT_EQ(seated, 30) << c.what;
        // The addresses ask side by side, as a crowd does, a few at a time; each round after the
        // one before.
        std::atomic<int> handedOut{0};
        std::mutex missed;
        std::string firstMiss; // what came instead of the first id that did not
        for (int round = 0; round < c.rounds; ++round) {
            std::vector<std::thread> askers;
            for (int first = 0; first < askerCount; ++first) {
                askers.emplace_back([&, first, round] {
                    for (int a = first; a < c.addresses; a += askerCount) {
                        for (int n = 0; n < c.perAddress; ++n) {
                            std::string miss;
                            if (host.objectsScript(address(30 + round, a), "/objects.js", &miss) != 0) {
                                ++handedOut;
                                continue;
                            }
                            const std::lock_guard lock(missed);
                            if (firstMiss.empty())
                                firstMiss = address(30 + round, a) + ": " + miss;
                        }
                    }
                });
            }
            for (auto& asker : askers)
                asker.join();
        }
        EXPECT_TRUE(host.running()) << c.what << ": the program ended; its last words:\n" << host.lastWords();
        EXPECT_EQ(handedOut.load(), c.perAddress * c.addresses * c.rounds)
            << c.what << "; the first missed: " << firstMiss;
        const std::int64_t page = host.objectsScript("127.0.0.1");
        EXPECT_NE(page, 0) << c.what << ": a new page's script";
        const std::string used = host.get("127.0.0.1", "/json" + std::to_string(page) + "/%7B%7D");
        EXPECT_TRUE(used.starts_with("HTTP/1.0 200 OK")) << c.what << ": a new page's first request\n" << used;
    }
}
