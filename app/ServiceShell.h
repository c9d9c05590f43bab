#pragma once

#include "app/Tray.h"
#include "platform/ControlSocket.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace ZozuzoriLogger {
class Logger;
}

namespace app {

class CommandRunner;

// The tray menu's commands.
enum TrayCommand : std::int32_t {
    openWebInterfaceCommand = 30977,
    exitCommand = 30978,
    configureWebInterfaceCommand = 30979,
    aboutCommand = 30980,
    viewLogFilesCommand = 30981,
};

// One entry of the tray menu; command 0 is a separator.
struct TrayMenuEntry {
    std::int32_t command;
    std::string_view text;
};

// The tray menu, top to bottom.
inline constexpr std::array<TrayMenuEntry, 7> trayMenu{{
    {openWebInterfaceCommand, "Open web interface"},
    {configureWebInterfaceCommand, "Configure web interface"},
    {viewLogFilesCommand, "View log files"},
    {0, {}},
    {aboutCommand, "About Zozuzori"},
    {0, {}},
    {exitCommand, "Exit"},
}};

// The program's shell around the decoder: what a desktop program does with its tray icon, tray
// menu, "Web interface" dialog, console handler and message loop, for a program that runs
// headless as a service.
//
// Every tray click, menu command and dialog action is a message posted to the main loop, which
// the main thread runs (dispatchUntil); so they all run on one thread, one after the other, as
// clicks would. Operators reach them through the local control socket (one command per line, see
// command()); the quit signals arrive as console events through a signal thread; a tray thread
// polls the stream state every 100 ms and shows each change on the tray. The shell knows the rest
// of the program only through the actions given at construction.
class ServiceShell {
public:
    // What the stream state is read from (each poll).
    struct TrayInputs {
        bool decoderEnabled = false;
        std::int32_t streamState = 0; // 0 nothing yet, 1 packets arriving, 2 lost
        std::int32_t packetsSeen = 0; // 1 once a packet arrived
    };

    // An action left empty makes the commands that need it answer with an error: a program
    // without a web interface has no addresses and no dialog, and one that cannot save its
    // settings does not reboot.
    struct Actions {
        // The web port now: the tray's addresses are formed at click time.
        std::function<std::int32_t()> webPort;
        // The texts the dialog's two fields show when it opens: the port and the whitelist.
        std::function<std::string()> webPortText;
        std::function<std::string()> webWhitelistText;
        // The dialog's OK: take both texts, bring the pages and the running chain up to date,
        // replace the web server and save the settings (on every OK, changed or not). False, with
        // `why` naming the setting and the reason, when a text was not taken or the save failed.
        std::function<bool(const std::string& portText, const std::string& whitelistText, std::string& why)>
            confirmWebInterface;
        // Saves the whole settings tree; false when the save failed. Runs on the main loop.
        std::function<bool()> saveSettings;
        // The stream state; called on the tray thread.
        std::function<TrayInputs()> trayInputs;
    };

    // Longest a control-socket command waits for the main loop to take it.
    static constexpr std::chrono::seconds commandWait{5};
    // Dialog fields keep at most this many characters.
    static constexpr std::size_t dialogFieldLength = 16382;

    // `tray`, `runner` and `logger` outlive the shell.
    ServiceShell(Actions actions, Tray& tray, CommandRunner& runner, ZozuzoriLogger::Logger& logger);
    ~ServiceShell();
    ServiceShell(const ServiceShell&) = delete;
    ServiceShell& operator=(const ServiceShell&) = delete;

    // Where the control socket goes: the service's runtime folder ($RUNTIME_DIRECTORY, owned by
    // the service's user), else the session's ($XDG_RUNTIME_DIR), else the folder of the settings
    // file; the file is "<baseName>.sock".
    static std::string defaultControlSocketPath(std::string_view settingsFile, std::string_view baseName);

    // Serves the control socket at `path`. On failure logs why and returns false; the program
    // runs on without it.
    bool startControlSocket(const std::string& path);
    // Takes the quit signals on a thread of their own and hands each to consoleEvent. The
    // signals must be blocked in every thread (platform::blockQuitSignals) before it runs.
    void startSignalThread();
    // Polls the stream state every `period` and shows each change.
    void startTrayThread(std::chrono::milliseconds period = std::chrono::milliseconds(100));
    // Start-up is complete: tells the tray (and with it the service manager).
    void started();

    // The main loop: runs posted messages on the calling thread until `deadline` or a quit
    // request. Returns false once quit was requested or the shell was stopped.
    bool dispatchUntil(std::chrono::steady_clock::time_point deadline);
    bool quitRequested() const noexcept { return quit_.load(); }
    // Ends the main loop as a quit signal would (from any thread; never waits).
    void requestQuit() noexcept;

    // The console handler: events 0 (Ctrl-C), 1 (Ctrl-Break), 2 (console closed) and 6 (system
    // shut-down) log "Received <signal>, shutting down" (or "Received interrupt signal, ..." when no
    // signal brought the event) and request the quit; returns whether the event was handled.
    // Never waits for the shut-down.
    bool consoleEvent(std::int32_t event, const char* signalName = nullptr);

    // One control-socket command line; returns its reply line, "ok..." or "error: ...". Posts the
    // command to the main loop and waits for it there (at most commandWait).
    std::string command(std::string_view line);

    // One poll of the tray thread: shows the state when it changed since the last poll.
    void pollTray();
    // The state the tray shows (as of its last poll).
    TrayState trayState() const noexcept { return static_cast<TrayState>(trayState_.load()); }

    // The dialog as the main loop left it.
    struct DialogView {
        bool visible = false;
        std::string portField;
        std::string whitelistField;
    };
    DialogView dialog() const;
    // Commands posted and not yet taken by the main loop.
    std::size_t pendingCommands() const;

    // Tells the tray that the program stops, then stops the control socket, the signal, tray and
    // command threads (a save-and-reboot under way is finished first). Commands still waiting get
    // "error: the program is shutting down". Safe to call more than once.
    void stop();

private:
    struct Message;
    using Handler = std::function<std::string()>;

    // Posts `handler` to the main loop; the returned future holds its reply.
    std::future<std::string> post(Handler handler);
    // The tray state of the inputs as they are now.
    TrayState currentTrayState() const;
    std::string execute(std::string_view verb, std::string_view argument);

    // The dialog procedure's actions; main loop only.
    std::string leftClick();
    std::string menuCommand(std::int32_t command);
    std::string openUrl(std::string_view title, const char* suffix);
    std::string showDialog();
    std::string confirmDialog();
    std::string hideDialog(const char* how);
    std::string saveAndReboot();

    // Runs `job` on the command thread, after the jobs before it.
    void runLater(std::function<void()> job);
    void commandThread() noexcept;

    Actions actions_;
    Tray& tray_;
    CommandRunner& runner_;
    ZozuzoriLogger::Logger& logger_;

    std::atomic<bool> quit_{false};
    std::atomic<bool> stopped_{false};
    mutable std::mutex loopMutex_;
    std::condition_variable loopWake_;
    std::deque<std::shared_ptr<Message>> messages_;

    mutable std::mutex dialogMutex_; // the view of the dialog that dialog() copies
    DialogView dialog_;

    std::atomic<std::int32_t> trayState_{0};
    std::atomic<bool> threadsStop_{false};
    std::mutex trayMutex_;
    std::condition_variable trayWake_;
    std::thread trayThread_;
    std::thread signalThread_;

    std::mutex jobMutex_;
    std::condition_variable jobWake_;
    std::deque<std::function<void()>> jobs_;
    bool jobsStop_ = false;
    std::thread jobThread_;

    platform::ControlSocketServer control_;
};

} // namespace app
