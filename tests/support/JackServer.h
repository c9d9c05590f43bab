#pragma once

// JACK servers of the tests' own: jackd with its dummy driver at 192 kHz (a real clock, no
// hardware), without real-time scheduling (not needed for a clock that only has to keep time, and
// not permitted to every user), under a name of its own. A test that plays through a server has
// one for itself, so that a server one test wedged fails that test alone, and the test then says
// what the server did (its log, the clients it held).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zoztest {

// Set to 1 by the test command: a JACK server that cannot be had (jackd missing) is then a
// failure, not a reason to skip.
inline bool jackRequired()
{
    const char* value = std::getenv("ZOZ_REQUIRE_JACK");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

inline constexpr const char* noJackMessage = "jackd or jack_lsp is not installed (Debian: jackd2)";

// One jackd of a test's own. Started and ended by the test; a server killed instead of ended
// would keep its place in the machine's registry of JACK servers, which has eight places and
// gives one back only to a server of the same name, so a server that did not end cleanly is
// started once more under its name and ended again, which frees the place.
class JackServer {
public:
    // A server named `name`; its console goes to `logFile` (appended, so that the log of a server
    // started again keeps what the earlier one said).
    explicit JackServer(std::string name, std::string logFile)
        : name_(std::move(name))
        , logFile_(std::move(logFile))
    {
    }

    // A server as a station runs it: real-time scheduling where the user may have it (jackd goes
    // on without it where not) and the driver's period in frames (0: the driver's own). A client
    // that does not answer then costs the server every period, as on the station's box.
    void runLikeAStation(int periodFrames)
    {
        realtime_ = true;
        period_ = periodFrames;
    }
    // The driver's capture ports, the inputs of the server's own device "system" (0: the
    // driver's own two).
    void captureChannels(int count) { capture_ = count; }
    // Ends the server; within a test that failed, says first what it did.
    ~JackServer()
    {
        if (started_ && ::testing::UnitTest::GetInstance()->current_test_info() != nullptr
            && ::testing::Test::HasFailure())
            std::printf("%s\n", describe().c_str());
        stop();
    }
    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;

    static bool installed()
    {
        return std::system("command -v jackd >/dev/null 2>&1 && command -v jack_lsp >/dev/null 2>&1") == 0;
    }

    const std::string& name() const { return name_; }
    const std::string& logFile() const { return logFile_; }

    // The overrides that make a child process use this server and never start one of its own.
    std::vector<std::string> environment() const { return {"JACK_DEFAULT_SERVER=" + name_, "JACK_NO_START_SERVER=1"}; }

    // Starts the server and waits until it accepts clients, at most 10 s; false when it did not
    // (its log says why).
    bool start()
    {
        if (running())
            return true;
        if (!spawn())
            return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (running()) {
            if (answers())
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // Ends the server the way an operator or a package upgrade does (SIGTERM) and waits until it
    // has gone, at most 10 s before it is killed. True when it ended by itself.
    bool stop()
    {
        if (!started_)
            return true;
        started_ = false;
        const bool ended = pid_ <= 0 || end(std::chrono::seconds(10));
        const int status = lastStatus_; // what describe() tells
        if (!exitedCleanly(status) || !leftNothing()) {
            // Once more under the same name, which takes the registry's place back, and ended
            // with no client to wait on.
            if (spawn()) {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (running() && !answers() && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (pid_ > 0)
                    end(std::chrono::seconds(5));
            }
            started_ = false;
            lastStatus_ = status;
        }
        // What the server keeps for its clients and did not remove (those it held when it ended):
        // nobody else uses these files of a server of this name.
        for (const std::string& file : clientFiles())
            std::remove(file.c_str());
        return ended;
    }

    // Sends `signal` to the server, as the box does to it: SIGSTOP and SIGCONT freeze and thaw it
    // (a server starved for seconds), SIGKILL ends it as a crash does (start() then starts it
    // again). False when it does not run.
    bool signal(int signal) { return running() && ::kill(pid_, signal) == 0; }

    bool running()
    {
        if (pid_ <= 0)
            return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            lastStatus_ = status;
            return false;
        }
        return true;
    }

    // Whether the server accepts a client now (the tests' port lister, bounded to 10 s).
    bool answers() const
    {
        return std::system(("JACK_DEFAULT_SERVER='" + name_ + "' JACK_NO_START_SERVER=1 timeout 10 "
                   + std::string(ZOZ_JACK_PORTS_PROGRAM) + " >/dev/null 2>&1")
                               .c_str())
            == 0;
    }

    // The clients the server holds now, by the file it keeps for each (see JackServerWatch), the
    // driver's own two left out.
    std::set<std::string> clients() const
    {
        std::set<std::string> names;
        const std::string prefix = clientFilePrefix();
        for (const std::string& file : clientFiles()) {
            const std::string client = file.substr(prefix.size());
            if (client != "system" && client != "freewheel")
                names.insert(client);
        }
        return names;
    }

    // What the server did, for a failure message: whether it runs, the clients it holds, how often
    // it gave up waiting on a client (each such wait holds every other client and every request),
    // and the end of its log.
    std::string describe()
    {
        std::ostringstream text;
        text << "JACK server \"" << name_ << "\" ";
        if (running())
            text << "running (pid " << pid_ << ")";
        else if (WIFSIGNALED(lastStatus_))
            text << "ended by signal " << WTERMSIG(lastStatus_);
        else
            text << "ended with status " << WEXITSTATUS(lastStatus_);
        text << "; clients held now:";
        for (const std::string& client : clients())
            text << " " << client;
        std::ifstream in(logFile_, std::ios::binary);
        const std::string log{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        std::vector<std::string> lines;
        std::istringstream split(log);
        std::size_t unanswered = 0;
        std::size_t late = 0;
        std::size_t unfinished = 0;
        for (std::string line; std::getline(split, line);) {
            unanswered += line.find("ClientNotify fails") != std::string::npos ? 1 : 0;
            late += line.find("JackTimedDriver::Process XRun") != std::string::npos ? 1 : 0;
            unfinished += line.find("JackEngine::XRun: client = ") != std::string::npos ? 1 : 0;
            lines.push_back(line);
        }
        text << "; " << unanswered << " notifications a client did not take (\"ClientNotify fails\")";
        // Its xruns by their cause: its own driver woke late (the machine did not give the server its
        // time, whatever the clients did), or a client had not finished its period.
        text << "; " << late << " periods its own driver began late (\"JackTimedDriver::Process XRun\"), " << unfinished
             << " that a client had not finished (\"JackEngine::XRun\")";
        const std::size_t shown = std::min<std::size_t>(lines.size(), 30);
        text << "; the last " << shown << " of the " << lines.size() << " lines of its log (" << logFile_ << "):";
        for (std::size_t i = lines.size() - shown; i < lines.size(); ++i)
            text << "\n  " << lines[i];
        return text.str();
    }

private:
    bool spawn()
    {
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions, 1, logFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<std::string> arguments{"jackd", "-n", name_};
        if (realtime_)
            arguments.insert(arguments.end(), {"-R", "-P", "70"});
        else
            arguments.emplace_back("--no-realtime");
        arguments.insert(arguments.end(), {"-d", "dummy", "-r", "192000"});
        if (period_ > 0)
            arguments.insert(arguments.end(), {"-p", std::to_string(period_)});
        if (capture_ > 0)
            arguments.insert(arguments.end(), {"-C", std::to_string(capture_)});
        std::vector<char*> argv;
        for (std::string& a : arguments)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        const int error = ::posix_spawnp(&pid, "jackd", &actions, nullptr, argv.data(), environ);
        ::posix_spawn_file_actions_destroy(&actions);
        pid_ = error == 0 ? pid : -1;
        started_ = started_ || pid_ > 0;
        return pid_ > 0;
    }

    // SIGTERM, then SIGKILL once `patience` has passed; true when it ended by itself.
    bool end(std::chrono::seconds patience)
    {
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + patience;
        int status = 0;
        bool byItself = true;
        while (::waitpid(pid_, &status, WNOHANG) != pid_) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                byItself = false;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pid_ = -1;
        lastStatus_ = status;
        return byItself;
    }

    static bool exitedCleanly(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

    // A server that ended cleanly removed its request socket and its driver's client files.
    bool leftNothing() const
    {
        struct stat file { };
        return ::stat(socketPath().c_str(), &file) != 0 && ::stat((clientFilePrefix() + "system").c_str(), &file) != 0;
    }

    // JACK's files of this server, as the JACK library of this system (jackd2) names them.
    std::string socketPath() const { return "/dev/shm/jack_" + fileName() + "_" + std::to_string(::geteuid()) + "_0"; }
    std::string clientFilePrefix() const
    {
        return "/dev/shm/jack_sem." + std::to_string(::geteuid()) + "_" + fileName() + "_";
    }
    std::string fileName() const
    {
        std::string spelt = name_;
        std::replace(spelt.begin(), spelt.end(), '/', '_');
        std::replace(spelt.begin(), spelt.end(), '\\', '_');
        return spelt;
    }
    std::vector<std::string> clientFiles() const
    {
        std::vector<std::string> files;
        const std::string prefix = clientFilePrefix();
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error)) {
            const std::string path = entry.path().string();
            if (path.starts_with(prefix))
                files.push_back(path);
        }
        return files;
    }

    std::string name_;
    std::string logFile_;
    bool realtime_ = false;
    int period_ = 0;
    int capture_ = 0;
    pid_t pid_ = -1;
    bool started_ = false; // since the last stop
    int lastStatus_ = 0;
};

// The JACK server of this test program: started when a test first asks for it, named in this
// process's JACK_DEFAULT_SERVER (so that the sound-card library of this process and every
// program a test starts play on it) and ended when the program ends. CTest runs every test as a
// program of its own, so that every test has a server of its own. Null when jackd is missing.
class ProgramJackServer {
public:
    static ProgramJackServer& instance()
    {
        static ProgramJackServer program;
        return program;
    }

    // The server, started; null when it could not be had (`why` says why).
    JackServer* get(std::string& why)
    {
        if (!server_) {
            if (!JackServer::installed()) {
                why = noJackMessage;
                return nullptr;
            }
            const std::string name = "zoztest-" + std::to_string(::getpid());
            server_ = std::make_unique<JackServer>(
                name, (std::filesystem::temp_directory_path() / (name + "-jackd.log")).string());
            ::setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
            ::setenv("JACK_NO_START_SERVER", "1", 1);
        }
        if (!server_->running() && !server_->start()) {
            why = "the test's JACK server did not start: " + server_->describe();
            return nullptr;
        }
        return server_.get();
    }

    // The server once asked for; null before.
    JackServer* started() { return server_.get(); }

    ~ProgramJackServer()
    {
        // A child forked by a test ends with the program's statics too: only the process that
        // started the server ends it.
        if (server_ && ::getpid() == owner_) {
            server_->stop();
            std::remove(server_->logFile().c_str());
        } else if (server_) {
            (void)server_.release();
        }
    }

private:
    ProgramJackServer() = default;
    std::unique_ptr<JackServer> server_;
    pid_t owner_ = ::getpid();
};

// Tells, after every test that failed, what the program's JACK server did meanwhile.
class JackServerReport : public ::testing::EmptyTestEventListener {
public:
    void OnTestEnd(const ::testing::TestInfo& test) override
    {
        JackServer* server = ProgramJackServer::instance().started();
        if (server != nullptr && test.result() != nullptr && test.result()->Failed())
            std::printf("%s\n", server->describe().c_str());
    }
};

inline const bool jackServerReported = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new JackServerReport);
    return true;
}();

} // namespace zoztest

// At the start of a test (or its SetUp) that plays through a JACK server: the test program's own
// server (see ProgramJackServer), started if it is not yet. Skips the test when jackd is not
// installed, or fails it under ZOZ_REQUIRE_JACK=1; fails it when the server does not start.
#define ZOZ_REQUIRE_JACK_SERVER()                                                                                      \
    do {                                                                                                               \
        std::string zozJackWhy;                                                                                        \
        if (::zoztest::ProgramJackServer::instance().get(zozJackWhy) == nullptr) {                                     \
            if (::zoztest::JackServer::installed() || ::zoztest::jackRequired())                                       \
                FAIL() << zozJackWhy;                                                                                  \
            GTEST_SKIP() << zozJackWhy;                                                                                \
        }                                                                                                              \
    } while (false)
