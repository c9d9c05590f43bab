#include "app/ServiceShell.h"
#include "app/CommandRunner.h"
#include "foundation/Logger.h"
#include "params/NumberText.h"
#include "platform/QuitSignals.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using app::ServiceShell;
using app::TrayState;

// A tray that writes down what the shell showed on it.
class RecordingTray final : public app::Tray {
public:
    std::atomic<bool> displayPresent{false};

    void started(TrayState state) override { add("started " + std::string(app::trayStateText(state))); }
    void showState(TrayState state) override { add("state " + std::string(app::trayStateText(state))); }
    bool showUrl(std::string_view title, const std::string& url) override
    {
        add("url " + std::string(title) + " " + url);
        return displayPresent;
    }
    void stopping() override { add("stopping"); }

    std::vector<std::string> take()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }

private:
    void add(std::string event)
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::mutex mutex_;
    std::vector<std::string> events_;
};

// A command runner that runs nothing: it writes the commands down, in order, and answers `status`.
class RecordingRunner final : public app::CommandRunner {
public:
    std::atomic<int> status{0};

    int run(const std::vector<std::string>& argv) override
    {
        std::string line;
        for (const std::string& argument : argv)
            line += (line.empty() ? "" : " ") + argument;
        // The answer is taken before the call is written down: a test that waits for the call
        // and then changes the answer changes only the calls after it.
        const int answer = status;
        add("run " + line);
        return answer;
    }
    void pause(std::chrono::milliseconds duration) override { add("pause " + std::to_string(duration.count())); }
    void add(std::string event)
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        changed_.notify_all();
    }
    // Waits (at most 10 s) until `count` events were written down, then returns them all.
    std::vector<std::string> waitFor(std::size_t count)
    {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [&] { return events_.size() >= count; });
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

// What `printf '<input>' | socat - UNIX-CONNECT:<path>` prints.
std::string converse(const std::string& path, const std::string& input)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return "connect failed";
    }
    ::send(fd, input.data(), input.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string text;
    char buffer[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0)
            break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// A shell with recording back-ends, its control socket in a temporary folder and a main loop on a
// thread of the fixture's own (the program's main thread).
class ServiceShellTest : public ::testing::Test {
protected:
    ServiceShellTest()
        : capture(zoztest::attachCapture(logger))
    {
        actions.webPort = [this] { return port.load(); };
        actions.webPortText = [this] { return std::to_string(port.load()); };
        actions.webWhitelistText = [this] {
            std::lock_guard lock(mutex);
            return whitelist;
        };
        actions.confirmWebInterface
            = [this](const std::string& portText, const std::string& whitelistText, std::string& why) {
                  std::lock_guard lock(mutex);
                  if (portText == "refused") {
                      why = "[Web interface] Port not taken: \"refused\" is not a port number from 1 to 65535";
                      return false;
                  }
                  confirmed.push_back(portText + " " + whitelistText);
                  // In force from now on, the port read as the program reads it.
                  port = static_cast<std::int32_t>(NumberText::typedWholeNumber(portText).value_or(0));
                  whitelist = whitelistText;
                  return true;
              };
        actions.saveSettings = [this] {
            runner.add("save");
            return saveSucceeds.load();
        };
        actions.trayInputs = [this] { return inputs; };
    }
    ~ServiceShellTest() override
    {
        if (shell)
            shell->stop();
        if (loop.joinable())
            loop.join();
    }

    // Builds the shell, serves its socket and runs its main loop until the quit.
    void start()
    {
        shell = std::make_unique<ServiceShell>(actions, tray, runner, logger);
        ASSERT_TRUE(shell->startControlSocket(socketPath()));
        loop = std::thread([this] {
            while (shell->dispatchUntil(std::chrono::steady_clock::now() + 50ms)) { }
        });
    }
    std::string socketPath() const { return folder / "decoder.sock"; }
    // Waits (at most 10 s) until `count` logged messages contain `part`.
    bool waitForMessages(const std::string& part, std::size_t count)
    {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (capture->messagesContaining(part).size() < count) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    std::string ask(const std::string& line) { return converse(socketPath(), line + "\n"); }
    std::vector<std::string> takeConfirmed()
    {
        std::lock_guard lock(mutex);
        return std::exchange(confirmed, {});
    }

    zoztest::TemporaryFolder folder;
    ZozuzoriLogger::Logger logger;
    std::shared_ptr<zoztest::CapturingLogSink> capture;
    RecordingTray tray;
    RecordingRunner runner;
    ServiceShell::Actions actions;
    std::atomic<std::int32_t> port{8080};
    std::mutex mutex;
    std::string whitelist = "/0";
    std::vector<std::string> confirmed;
    std::atomic<bool> saveSucceeds{true};
    ServiceShell::TrayInputs inputs;
    std::unique_ptr<ServiceShell> shell;
    std::thread loop;
};

TEST_F(ServiceShellTest, EveryCommandGetsItsReply)
{
    start();
    const struct {
        std::string line;
        std::string reply;
        std::vector<std::string> tray;
    } cases[] = {
        {"status", "ok: decoder off\n", {}},
        {"menu",
            "ok: 30977 Open web interface | 30979 Configure web interface | 30981 View log files | - | 30980 About "
            "Zozuzori | - | 30978 Exit\n",
            {}},
        {"click", "ok: http://127.0.0.1:8080/\n", {"url Open web interface http://127.0.0.1:8080/"}},
        {"open", "ok: http://127.0.0.1:8080/\n", {"url Open web interface http://127.0.0.1:8080/"}},
        {"command 30977", "ok: http://127.0.0.1:8080/\n", {"url Open web interface http://127.0.0.1:8080/"}},
        {"logs", "ok: http://127.0.0.1:8080/log/\n", {"url View log files http://127.0.0.1:8080/log/"}},
        {"command 30981", "ok: http://127.0.0.1:8080/log/\n", {"url View log files http://127.0.0.1:8080/log/"}},
        {"about", "ok: http://127.0.0.1:8080/files/AboutZozuzoriDecoder.html\n",
            {"url About Zozuzori http://127.0.0.1:8080/files/AboutZozuzoriDecoder.html"}},
        {"command 30980", "ok: http://127.0.0.1:8080/files/AboutZozuzoriDecoder.html\n",
            {"url About Zozuzori http://127.0.0.1:8080/files/AboutZozuzoriDecoder.html"}},
        {"  open  ", "ok: http://127.0.0.1:8080/\n", {"url Open web interface http://127.0.0.1:8080/"}},
        {"command 12345", "error: no menu command 12345 (send menu for the list)\n", {}},
        {"command", "error: \"command\" takes a menu command number (send menu for the list)\n", {}},
        {"command 30977x", "error: \"command\" takes a menu command number (send menu for the list)\n", {}},
        {"command 99999999999", "error: \"command\" takes a menu command number (send menu for the list)\n", {}},
        {"frobnicate", "error: unknown command \"frobnicate\" (send help for the list)\n", {}},
        {"OPEN", "error: unknown command \"OPEN\" (send help for the list)\n", {}},
        {"", "error: empty command (send help for the list)\n", {}},
        {"status please", "error: \"status\" takes no argument\n", {}},
        {"exit now", "error: \"exit\" takes no argument\n", {}},
        {"port 81", "error: the web interface dialog is not open (send configure first)\n", {}},
        {"whitelist /0", "error: the web interface dialog is not open (send configure first)\n", {}},
        {"ok", "error: the web interface dialog is not open (send configure first)\n", {}},
        {"configure 81", "error: \"configure\" takes a port and a whitelist, or nothing\n", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ask(c.line), c.reply) << '"' << c.line << '"';
        EXPECT_EQ(tray.take(), c.tray) << '"' << c.line << '"';
    }
    EXPECT_EQ(ask("help").rfind("ok: commands: status, click, menu,", 0), 0u);
    EXPECT_TRUE(runner.waitFor(0).empty()) << "no display: no browser may start";
    EXPECT_TRUE(takeConfirmed().empty());
    EXPECT_FALSE(shell->quitRequested());
}

TEST_F(ServiceShellTest, AddressesTakeThePortAtClickTimeAndABrowserStartsOnlyWithADisplay)
{
    start();
    EXPECT_EQ(ask("open"), "ok: http://127.0.0.1:8080/\n");
    port = 9123;
    EXPECT_EQ(ask("logs"), "ok: http://127.0.0.1:9123/log/\n");
    tray.displayPresent = true;
    EXPECT_EQ(ask("click"), "ok: http://127.0.0.1:9123/\n");
    EXPECT_EQ(runner.waitFor(1),
        (std::vector<std::string>{"run /bin/sh -c xdg-open \"$1\" >/dev/null 2>&1 & sh http://127.0.0.1:9123/"}));
}

TEST_F(ServiceShellTest, TheDialogShowsTheCurrentValuesAndOnlyOkTakesTheEdits)
{
    start();
    EXPECT_EQ(ask("configure"), "ok: port=8080 whitelist=/0\n");
    EXPECT_TRUE(shell->dialog().visible);
    EXPECT_EQ(ask("port 9090"), "ok: port=9090\n");
    EXPECT_EQ(ask("whitelist 127.0.0.1/32,10.0.0.0/8"), "ok: whitelist=127.0.0.1/32,10.0.0.0/8\n");
    EXPECT_EQ(ask("ok"), "ok: web interface set to port=9090 whitelist=127.0.0.1/32,10.0.0.0/8, settings saved\n");
    EXPECT_EQ(takeConfirmed(), (std::vector<std::string>{"9090 127.0.0.1/32,10.0.0.0/8"}));
    EXPECT_FALSE(shell->dialog().visible);

    // Cancel and close throw the edits away; the dialog shows the values in force next time.
    for (const std::string how : {"cancel", "close"}) {
        EXPECT_EQ(ask("command 30979"), "ok: port=9090 whitelist=127.0.0.1/32,10.0.0.0/8\n");
        EXPECT_EQ(ask("port 1"), "ok: port=1\n");
        EXPECT_EQ(ask(how), "ok: dialog " + std::string(how == "cancel" ? "cancelled" : "closed") + "\n");
        EXPECT_FALSE(shell->dialog().visible);
        EXPECT_EQ(ask("ok"), "error: the web interface dialog is not open (send configure first)\n");
        EXPECT_EQ(ask("configure"), "ok: port=9090 whitelist=127.0.0.1/32,10.0.0.0/8\n") << how;
        EXPECT_EQ(ask("cancel"), "ok: dialog cancelled\n");
    }
    EXPECT_TRUE(takeConfirmed().empty());

    // The one-line form: both fields and OK at once; a whitelist may hold blanks.
    EXPECT_EQ(ask("configure 8181 192.168.1.0/24, 10.1.1.1"),
        "ok: web interface set to port=8181 whitelist=192.168.1.0/24, 10.1.1.1, settings saved\n");
    EXPECT_EQ(takeConfirmed(), (std::vector<std::string>{"8181 192.168.1.0/24, 10.1.1.1"}));

    // An empty whitelist field is a value like any other.
    EXPECT_EQ(ask("configure"), "ok: port=8181 whitelist=192.168.1.0/24, 10.1.1.1\n");
    EXPECT_EQ(ask("whitelist"), "ok: whitelist=\n");
    EXPECT_EQ(ask("ok"), "ok: web interface set to port=8181 whitelist=, settings saved\n");
    EXPECT_EQ(takeConfirmed(), (std::vector<std::string>{"8181 "}));
}

// The reply names the port in force once the program took the field ("1e3" is port 1000), not the
// text it was sent.
TEST_F(ServiceShellTest, TheReplyNamesThePortTakenNotTheTextSent)
{
    start();
    for (const auto& [typed, taken] : {std::pair{"1e3", "1000"}, {"8085.0", "8085"}, {"+8085", "8085"}}) {
        EXPECT_EQ(ask("configure " + std::string(typed) + " /0"),
            "ok: web interface set to port=" + std::string(taken) + " whitelist=/0, settings saved\n");
        EXPECT_EQ(ask("configure"), "ok: port=" + std::string(taken) + " whitelist=/0\n");
        EXPECT_EQ(ask("port " + std::string(typed)), "ok: port=" + std::string(typed) + "\n");
        EXPECT_EQ(ask("ok"), "ok: web interface set to port=" + std::string(taken) + " whitelist=/0, settings saved\n");
    }
}

// The reply says what was done: a field the program did not take is an error that names the
// setting and why, never "settings saved"; the dialog stays open with the fields as typed.
TEST_F(ServiceShellTest, AFieldNotTakenIsAnErrorThatSaysWhyAndKeepsTheDialogOpen)
{
    start();
    const std::string refusal
        = "error: [Web interface] Port not taken: \"refused\" is not a port number from 1 to 65535\n";
    EXPECT_EQ(ask("configure refused /0"), refusal);
    EXPECT_TRUE(shell->dialog().visible);
    EXPECT_EQ(shell->dialog().portField, "refused");
    EXPECT_EQ(ask("ok"), refusal) << "the same fields, the same answer";
    EXPECT_EQ(ask("port 8181"), "ok: port=8181\n");
    EXPECT_EQ(ask("ok"), "ok: web interface set to port=8181 whitelist=/0, settings saved\n");
    EXPECT_FALSE(shell->dialog().visible);
    EXPECT_EQ(takeConfirmed(), (std::vector<std::string>{"8181 /0"}));
}

TEST_F(ServiceShellTest, ExitEndsTheMainLoopAndLaterCommandsAreRefused)
{
    for (const std::string line : {"exit", "command 30978"}) {
        start();
        EXPECT_EQ(ask(line), "ok: exiting\n");
        loop.join(); // the loop ends on the same dispatch
        EXPECT_TRUE(shell->quitRequested());
        EXPECT_EQ(ask("status"), "error: the program is shutting down\n");
        shell->stop();
        EXPECT_EQ(tray.take(), (std::vector<std::string>{"stopping"}));
        EXPECT_EQ(converse(socketPath(), "status\n"), "connect failed") << "the socket outlived the shell";
        shell.reset();
    }
}

TEST_F(ServiceShellTest, SaveAndRebootSavesFlushesWaitsAndRebootsOnItsOwnThread)
{
    start();
    EXPECT_EQ(ask("save-and-reboot"), "ok: settings saved, rebooting\n");
    EXPECT_EQ(runner.waitFor(4),
        (std::vector<std::string>{"save", "run /bin/sh -c sync", "pause 1000", "run /bin/sh -c sudo reboot"}));
    EXPECT_FALSE(shell->quitRequested());

    // A reboot that fails is reported; the program runs on. The report is logged on the command
    // thread after the job's last call, and nothing orders it with the next command's lines on
    // the main loop: the next command goes once it was logged.
    runner.status = 1;
    EXPECT_EQ(ask("save-and-reboot"), "ok: settings saved, rebooting\n");
    runner.waitFor(8);
    ASSERT_TRUE(waitForMessages("Save and reboot:", 3)) << "the failed reboot was not reported within 10 s";
    EXPECT_EQ(ask("status"), "ok: decoder off\n");

    // A save that fails is no success, and the system is not rebooted with the changes lost.
    saveSucceeds = false;
    EXPECT_EQ(ask("save-and-reboot"), "error: the settings could not be saved; not rebooting\n");
    std::this_thread::sleep_for(50ms); // a reboot job, were one queued, would run meanwhile
    const std::vector<std::string> events = runner.waitFor(9);
    EXPECT_EQ(events.size(), 9u);
    EXPECT_EQ(events.back(), "save") << "nothing after the failed save";
    shell->stop();
    logger.shutdown();
    EXPECT_EQ(capture->messagesContaining("Save and reboot:"),
        (std::vector<std::string>{"Save and reboot: saving the settings, then rebooting the system",
            "Save and reboot: saving the settings, then rebooting the system",
            "Save and reboot: \"sudo reboot\" failed (status 1)",
            "Save and reboot: saving the settings, then rebooting the system",
            "Save and reboot: the settings could not be saved; not rebooting"}));
}

TEST_F(ServiceShellTest, TheTrayShowsEachChangeOfTheStreamStateOnce)
{
    shell = std::make_unique<ServiceShell>(actions, tray, runner, logger);
    shell->started();
    const struct {
        ServiceShell::TrayInputs inputs;
        std::vector<std::string> shown;
    } steps[] = {
        {{false, 0, 0}, {}}, // starts as decoder off: nothing to redraw
        {{true, 0, 0}, {"state no stream"}}, // switched on, no packet yet
        {{true, 0, 0}, {}},
        {{true, 1, 1}, {"state stream received"}},
        {{true, 1, 1}, {}},
        {{true, 2, 1}, {"state no stream"}}, // the watchdog reported the loss
        {{true, 1, 1}, {"state stream received"}},
        {{false, 1, 1}, {"state decoder off"}},
        {{false, 2, 1}, {}},
    };
    EXPECT_EQ(tray.take(), (std::vector<std::string>{"started decoder off"}));
    for (const auto& step : steps) {
        inputs = step.inputs;
        shell->pollTray();
        EXPECT_EQ(tray.take(), step.shown) << step.inputs.decoderEnabled << step.inputs.streamState;
    }
}

// A script asking for the status is told the state as it is, also where the tray has not yet
// polled it (before the program counts as started, or while its thread waits for a processor).
TEST_F(ServiceShellTest, StatusTellsTheStateAsItIsNotAsTheTrayLastShowedIt)
{
    inputs = {true, 1, 1};
    start();
    ASSERT_EQ(shell->trayState(), TrayState::decoderOff);
    EXPECT_EQ(ask("status"), "ok: stream received\n");
    EXPECT_EQ(shell->trayState(), TrayState::decoderOff) << "the status is no poll of the tray";
    EXPECT_TRUE(tray.take().empty());
}

TEST(TrayStateTest, ReceivedNeedsTheSwitchAPacketAndAStreamInProgress)
{
    const struct {
        bool enabled;
        std::int32_t streamState;
        std::int32_t packetsSeen;
        TrayState state;
    } cases[] = {
        {false, 0, 0, TrayState::decoderOff},
        {false, 1, 1, TrayState::decoderOff},
        {true, 0, 0, TrayState::noStream},
        {true, 1, 0, TrayState::noStream},
        {true, 0, 1, TrayState::noStream},
        {true, 2, 1, TrayState::noStream},
        {true, 1, 1, TrayState::streamReceived},
    };
    for (const auto& c : cases)
        EXPECT_EQ(app::trayStateFor(c.enabled, c.streamState, c.packetsSeen), c.state)
            << c.enabled << c.streamState << c.packetsSeen;
}

TEST_F(ServiceShellTest, TheQuitConsoleEventsEndTheProgramAndOthersAreLeftAlone)
{
    const struct {
        std::int32_t event;
        bool handled;
    } cases[] = {{0, true}, {1, true}, {2, true}, {6, true}, {5, false}, {3, false}, {-1, false}};
    for (const auto& c : cases) {
        ServiceShell one(actions, tray, runner, logger);
        EXPECT_EQ(one.consoleEvent(c.event), c.handled) << c.event;
        EXPECT_EQ(one.quitRequested(), c.handled) << c.event;
        // A quit that came before the main loop ran ends it at once, not after its wait.
        EXPECT_EQ(one.dispatchUntil(std::chrono::steady_clock::now() + (c.handled ? 1h : 1ms)), !c.handled);
    }
    // The signal thread names the signal that brought the event.
    ServiceShell named(actions, tray, runner, logger);
    EXPECT_TRUE(named.consoleEvent(6, "SIGTERM"));
    logger.shutdown();
    EXPECT_EQ(capture->messagesContaining("Received interrupt signal"),
        std::vector<std::string>(4, "Received interrupt signal, shutting down"));
    EXPECT_EQ(capture->messagesContaining("Received SIGTERM, shutting down").size(), 1u);
}

TEST_F(ServiceShellTest, ACommandThatWaitsForTheMainLoopIsAnsweredWhenTheShellStops)
{
    shell = std::make_unique<ServiceShell>(actions, tray, runner, logger);
    ASSERT_TRUE(shell->startControlSocket(socketPath()));
    // No main loop runs: the command waits in the queue until the stop answers it.
    auto reply = std::async(std::launch::async, [this] { return ask("status"); });
    for (int i = 0; i < 10000 && shell->pendingCommands() == 0; ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(shell->pendingCommands(), 1u);
    shell->stop();
    EXPECT_EQ(reply.get(), "error: the program is shutting down\n");
}

TEST_F(ServiceShellTest, AControlSocketThatCannotBeServedIsLoggedAndTheProgramRunsOn)
{
    shell = std::make_unique<ServiceShell>(actions, tray, runner, logger);
    EXPECT_FALSE(shell->startControlSocket(folder / "missing/deeper/decoder.sock"));
    EXPECT_TRUE(shell->dispatchUntil(std::chrono::steady_clock::now()));
    shell->stop();
    logger.shutdown();
    const auto lines = capture->messagesContaining("Control socket not available: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("missing/deeper"), std::string::npos) << lines[0];
}

// Each quit signal, sent to the process, reaches the console handler through the signal thread.
// In a child process of its own (the death-test style that re-runs the test binary), where the
// signals are blocked before any thread starts.
TEST(ServiceShellSignalTest, EachQuitSignalEndsTheMainLoop)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int signal : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
        EXPECT_EXIT(
            {
                platform::blockQuitSignals();
                ZozuzoriLogger::Logger logger;
                RecordingTray tray;
                RecordingRunner runner;
                ServiceShell shell({}, tray, runner, logger);
                shell.startSignalThread();
                ::kill(::getpid(), signal);
                const auto deadline = std::chrono::steady_clock::now() + 10s;
                while (shell.dispatchUntil(deadline) && std::chrono::steady_clock::now() < deadline) { }
                shell.stop();
                std::exit(shell.quitRequested() ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << "signal " << signal;
    }
}

} // namespace

namespace {

TEST_F(ServiceShellTest, WithoutAWebInterfaceOrASaveTheirCommandsAreRefused)
{
    actions = {};
    actions.trayInputs = [] { return ServiceShell::TrayInputs{true, 1, 1}; };
    start();
    for (const std::string line : {"open", "click", "logs", "about", "command 30977", "configure", "configure 80 /0"})
        EXPECT_EQ(ask(line), "error: this program has no web interface\n") << line;
    EXPECT_EQ(ask("save-and-reboot"), "error: this program cannot save its settings; not rebooting\n");
    EXPECT_TRUE(runner.waitFor(0).empty());
    EXPECT_EQ(ask("exit"), "ok: exiting\n");
}

TEST(ServiceShellPathTest, TheSocketGoesToTheRuntimeFolderElseBesideTheSettings)
{
    const struct {
        const char* runtimeDirectory;
        const char* xdgRuntimeDir;
        const char* settingsFile;
        const char* path;
    } cases[] = {
        {"/run/zozuzori-decoder", "/run/user/1000", "/home/op/Zozuzori_Decoder.ini", "/run/zozuzori-decoder/Z.sock"},
        {"/run/a:/run/b", nullptr, "/home/op/x.ini", "/run/a/Z.sock"},
        {nullptr, "/run/user/1000/", "/home/op/x.ini", "/run/user/1000/Z.sock"},
        {"", "", "/home/op/x.ini", "/home/op/Z.sock"},
        {nullptr, nullptr, "/x.ini", "/Z.sock"},
        {nullptr, nullptr, "x.ini", "./Z.sock"},
    };
    for (const auto& c : cases) {
        c.runtimeDirectory ? ::setenv("RUNTIME_DIRECTORY", c.runtimeDirectory, 1) : ::unsetenv("RUNTIME_DIRECTORY");
        c.xdgRuntimeDir ? ::setenv("XDG_RUNTIME_DIR", c.xdgRuntimeDir, 1) : ::unsetenv("XDG_RUNTIME_DIR");
        EXPECT_EQ(ServiceShell::defaultControlSocketPath(c.settingsFile, "Z"), c.path) << c.settingsFile;
    }
    ::unsetenv("RUNTIME_DIRECTORY");
    ::unsetenv("XDG_RUNTIME_DIR");
}

} // namespace
