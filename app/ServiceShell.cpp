/*
 * Runs operator commands, given as text lines, on the thread that calls dispatchUntil(), and
 * answers each with a line starting "ok" or "error". command() queues a handler with a promise and
 * waits a limited time for the reply. Slow work such as the browser or a reboot goes through
 * runLater() to a job thread, while two further threads watch the quit signals and the tray state.
 * Quit and stop both end the dispatching and refuse new commands; stop() also answers the waiting
 * ones and joins the threads.
 */
#include "app/ServiceShell.h"

#include "app/CommandRunner.h"
#include "foundation/Logger.h"
#include "platform/QuitSignals.h"
#include "platform/Threads.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

using namespace ZozuzoriLogger;

namespace app {

namespace {

constexpr std::string_view helpText
    = "ok: commands: status, click, menu, command <id>, open, logs, about, configure, configure <port> <whitelist>, "
      "port <text>, whitelist <text>, ok, cancel, close, save-and-reboot, exit, help";

// The quit signals are looked for this often, so that the signal thread ends soon after stop().
constexpr int signalPollMs = 200;

// The pause between flushing the file systems and the reboot.
constexpr std::chrono::milliseconds rebootPause{1000};

// The result is a view into the caller's text and must not outlive it. A text of blanks alone
// gives an empty view.
std::string_view trim(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::string menuListing()
{
    std::string text = "ok:";
    for (const TrayMenuEntry& entry : trayMenu) {
        // Command 0 stands for a separator line and is listed as "-".
        text += entry.command == 0 ? " | -" : " | " + std::to_string(entry.command) + " " + std::string(entry.text);
    }
    // "ok: | 1 Open" loses the two characters from position 3 and becomes "ok: 1 Open".
    text.erase(3, 2); // the first separator bar
    return text;
}

} // namespace

// One queued command: the dispatching thread runs the handler and sets the promise, which may be
// set only once, and the posting side holds the future.
struct ServiceShell::Message {
    Handler handler;
    std::promise<std::string> reply;
};

ServiceShell::ServiceShell(Actions actions, Tray& tray, CommandRunner& runner, Logger& logger)
    : actions_(std::move(actions))
    , tray_(tray)
    , runner_(runner)
    , logger_(logger)
    , control_([this](std::string_view line) { return command(line); })
{
    // Started in the constructor's body, when all members exist, because the thread uses the job
    // queue and its mutex at once.
    jobThread_ = platform::startThread({.name = "zoz-commands", .priority = -2}, [this] { commandThread(); });
}

ServiceShell::~ServiceShell()
{
    stop();
}

bool ServiceShell::startControlSocket(const std::string& path)
{
    std::string error;
    if (!control_.start(path, error)) {
        // The failure is logged and returned, not thrown, so the caller may go on without a
        // control socket.
        logger_.log(LOG_ERROR, "Control socket not available: {}", error);
        return false;
    }
    logger_.log(LOG_INFO, "Control socket: {}", path);
    return true;
}

void ServiceShell::startSignalThread()
{
    if (signalThread_.joinable())
        return;
    signalThread_ = platform::startThread({.name = "zoz-signals"}, [this] {
        while (!threadsStop_.load()) {
            const int signal = platform::waitForQuitSignal(signalPollMs);
            if (signal > 0) {
                const char* abbreviation = ::sigabbrev_np(signal);
                // The abbreviation comes without its prefix, so "TERM" is logged as "SIGTERM"; a
                // signal without one is logged by its number.
                const std::string name
                    = abbreviation != nullptr ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal);
                consoleEvent(platform::consoleEventFor(signal), name.c_str());
            }
        }
    });
}

void ServiceShell::startTrayThread(std::chrono::milliseconds period)
{
    if (trayThread_.joinable())
        return;
    trayThread_ = platform::startThread({.name = "zoz-tray", .priority = -2}, [this, period] {
        std::unique_lock lock(trayMutex_);
        while (!threadsStop_.load()) {
            // The tray is polled without the lock, so stop() can take trayMutex_ and set the stop
            // flag even while a poll is slow.
            lock.unlock();
            pollTray();
            lock.lock();
            trayWake_.wait_for(lock, period, [this] { return threadsStop_.load(); });
        }
    });
}

TrayState ServiceShell::currentTrayState() const
{
    // Without a trayInputs action the state is worked out from default inputs.
    const TrayInputs inputs = actions_.trayInputs ? actions_.trayInputs() : TrayInputs{};
    return trayStateFor(inputs.decoderEnabled, inputs.streamState, inputs.packetsSeen);
}

void ServiceShell::started()
{
    const TrayState state = currentTrayState();
    // Stored before it is shown, so the next poll reports only a state that differs from this one.
    trayState_.store(static_cast<std::int32_t>(state));
    tray_.started(state);
}

void ServiceShell::pollTray()
{
    const TrayState state = currentTrayState();
    // The exchange stores the new state and yields the old one in a single step; an unchanged
    // state is not shown again.
    if (trayState_.exchange(static_cast<std::int32_t>(state)) != static_cast<std::int32_t>(state))
        tray_.showState(state);
}

// Returns true when the deadline passed with the program still running, false once it is to end.
// Commands already waiting are run even when the deadline has passed.
bool ServiceShell::dispatchUntil(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock lock(loopMutex_);
    for (;;) {
        while (!messages_.empty() && !quit_.load() && !stopped_.load()) {
            std::shared_ptr<Message> message = std::move(messages_.front());
            messages_.pop_front();
            // The handler runs unlocked: "exit", for example, calls requestQuit(), which takes
            // loopMutex_ itself.
            lock.unlock();
            try {
                // An exception becomes the reply, so a failing command neither ends the loop nor
                // leaves its sender without an answer.
                message->reply.set_value(message->handler());
            } catch (const std::exception& e) {
                message->reply.set_value(std::string("error: ") + e.what());
            } catch (...) {
                message->reply.set_value("error: the command failed");
            }
            lock.lock();
        }
        // Commands still queued at this point are left for stop() to answer.
        if (quit_.load() || stopped_.load())
            return false;
        if (loopWake_.wait_until(
                lock, deadline, [this] { return !messages_.empty() || quit_.load() || stopped_.load(); }))
            continue;
        return !quit_.load() && !stopped_.load();
    }
}

void ServiceShell::requestQuit() noexcept
{
    // Once set, the request stays set: a quit that arrives while the program is still starting
    // ends it as soon as start-up is through.
    std::lock_guard lock(loopMutex_);
    // Set under the mutex, so that the change cannot fall between the dispatcher's check of the
    // flag and its wait, where the wake-up would be lost.
    quit_.store(true);
    loopWake_.notify_all();
}

bool ServiceShell::consoleEvent(std::int32_t event, const char* signalName)
{
    switch (static_cast<platform::ConsoleEvent>(event)) {
    case platform::ConsoleEvent::interrupt:
    case platform::ConsoleEvent::breakKey:
    case platform::ConsoleEvent::close:
    case platform::ConsoleEvent::systemShutdown:
        // Named when a signal brought it, so that the log tells an operator's Ctrl-C from the
        // service manager's stop.
        if (signalName != nullptr)
            logger_.log(LOG_INFO, "Received {}, shutting down", signalName);
        else
            logger_.log(LOG_INFO, "Received interrupt signal, shutting down");
        requestQuit();
        return true;
    }
    // An event not listed above is left unhandled, and the caller is told so.
    return false;
}

std::future<std::string> ServiceShell::post(Handler handler)
{
    auto message = std::make_shared<Message>();
    message->handler = std::move(handler);
    std::future<std::string> reply = message->reply.get_future();
    std::lock_guard lock(loopMutex_);
    // Checked under the lock that guards the queue. stop() sets its flag before it takes this lock
    // to empty the queue, so a message is either refused here or answered there.
    if (stopped_.load() || quit_.load()) {
        message->reply.set_value("error: the program is shutting down");
        return reply;
    }
    messages_.push_back(std::move(message));
    loopWake_.notify_all();
    return reply;
}

std::string ServiceShell::command(std::string_view line)
{
    line = trim(line);
    const auto space = line.find_first_of(" \t");
    // "configure 8080 a b" gives the verb "configure" and the argument "8080 a b". Without a
    // blank, the whole line is the verb.
    const std::string verb(line.substr(0, space));
    const std::string argument(space == std::string_view::npos ? std::string_view{} : trim(line.substr(space)));
    // Answered on the calling thread, so help works even while the main loop is busy.
    if (verb == "help")
        return std::string(helpText);
    // The handler owns copies of both texts, because it may run after this call has timed out and
    // `line` is gone.
    std::future<std::string> reply = post([this, verb, argument] { return execute(verb, argument); });
    // A timeout ends only the wait: the message stays queued and may still be carried out later.
    if (reply.wait_for(commandWait) != std::future_status::ready)
        return "error: the program did not take the command in time; try again";
    return reply.get();
}

std::string ServiceShell::execute(std::string_view verb, std::string_view argument)
{
    const auto noArgument = [&](auto action) -> std::string {
        if (!argument.empty())
            return "error: \"" + std::string(verb) + "\" takes no argument";
        return action();
    };
    // The state as it is now, not as the tray last showed it: the tray polls on a thread of its
    // own once the program counts as started, and on a loaded machine its last poll may lie
    // seconds back.
    if (verb == "status")
        return noArgument([this] { return "ok: " + std::string(trayStateText(currentTrayState())); });
    if (verb == "click")
        return noArgument([this] { return leftClick(); });
    if (verb == "menu")
        return noArgument([] { return menuListing(); });
    if (verb == "command") {
        std::int32_t id = 0;
        // The number must fill the whole argument: "12x" stops at the x and is refused, as is a
        // number too large for 32 bits.
        const auto [end, error] = std::from_chars(argument.data(), argument.data() + argument.size(), id);
        if (argument.empty() || error != std::errc() || end != argument.data() + argument.size())
            return "error: \"command\" takes a menu command number (send menu for the list)";
        return menuCommand(id);
    }
    if (verb == "open")
        return noArgument([this] { return menuCommand(openWebInterfaceCommand); });
    if (verb == "logs")
        return noArgument([this] { return menuCommand(viewLogFilesCommand); });
    if (verb == "about")
        return noArgument([this] { return menuCommand(aboutCommand); });
    if (verb == "exit")
        return noArgument([this] { return menuCommand(exitCommand); });
    if (verb == "configure") {
        if (argument.empty())
            return menuCommand(configureWebInterfaceCommand);
        const auto space = argument.find_first_of(" \t");
        if (space == std::string_view::npos)
            return "error: \"configure\" takes a port and a whitelist, or nothing";
        // Takes the same path as typing configure, port, whitelist and ok: opening the dialog
        // loads the current values, which the typed ones then replace.
        std::string shown = showDialog();
        if (shown.rfind("error", 0) == 0)
            return shown;
        {
            std::lock_guard lock(dialogMutex_);
            // Split at the first blank only, so "8080 a b" gives port "8080" and whitelist "a b".
            // The lock ends with this block because confirmDialog() takes it again.
            dialog_.portField = std::string(argument.substr(0, space));
            dialog_.whitelistField = std::string(trim(argument.substr(space)));
        }
        return confirmDialog();
    }
    if (verb == "port" || verb == "whitelist") {
        // Only the field changes here, and an empty argument clears it; the program gets the
        // values with "ok".
        std::lock_guard lock(dialogMutex_);
        if (!dialog_.visible)
            return "error: the web interface dialog is not open (send configure first)";
        (verb == "port" ? dialog_.portField : dialog_.whitelistField) = std::string(argument);
        return "ok: " + std::string(verb) + "=" + std::string(argument);
    }
    if (verb == "ok")
        return noArgument([this] { return confirmDialog(); });
    if (verb == "cancel" || verb == "close")
        return noArgument([this, verb] { return hideDialog(verb == "cancel" ? "cancelled" : "closed"); });
    if (verb == "save-and-reboot")
        return noArgument([this] { return saveAndReboot(); });
    if (verb.empty())
        return "error: empty command (send help for the list)";
    return "error: unknown command \"" + std::string(verb) + "\" (send help for the list)";
}

std::string ServiceShell::leftClick()
{
    return menuCommand(openWebInterfaceCommand);
}

// The typed verbs, the menu numbers and the left click meet here, so they behave alike.
std::string ServiceShell::menuCommand(std::int32_t command)
{
    switch (command) {
    case openWebInterfaceCommand: return openUrl("Open web interface", "/");
    case viewLogFilesCommand: return openUrl("View log files", "/log/");
    case aboutCommand: return openUrl("About Zozuzori", "/files/AboutZozuzoriDecoder.html");
    case configureWebInterfaceCommand: return showDialog();
    case exitCommand: requestQuit(); return "ok: exiting";
    default: return "error: no menu command " + std::to_string(command) + " (send menu for the list)";
    }
}

std::string ServiceShell::openUrl(std::string_view title, const char* suffix)
{
    if (!actions_.webPort)
        return "error: this program has no web interface";
    const std::int32_t port = actions_.webPort();
    // The port is asked for on each call. The shell later receives the address as its argument $1,
    // not as script text, so it does not interpret characters in it.
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + suffix;
    // The browser may run for as long as the operator keeps it open: the command interpreter
    // starts the opener in the background and returns at once, so the command thread (and the
    // shut-down, which joins it) never waits for the browser.
    if (tray_.showUrl(title, url))
        runLater([this, url] { runner_.run({"/bin/sh", "-c", "xdg-open \"$1\" >/dev/null 2>&1 &", "sh", url}); });
    // The address is returned even when no browser is started.
    return "ok: " + url;
}

std::string ServiceShell::showDialog()
{
    // All three actions are required before the dialog can open, because confirmDialog() calls two
    // of them and relies on the open dialog for their presence.
    if (!actions_.webPortText || !actions_.webWhitelistText || !actions_.confirmWebInterface)
        return "error: this program has no web interface";
    std::lock_guard lock(dialogMutex_);
    // Opening the dialog again replaces typed but unconfirmed text with the program's current
    // values.
    dialog_.portField = actions_.webPortText();
    dialog_.whitelistField = actions_.webWhitelistText();
    dialog_.visible = true;
    return "ok: port=" + dialog_.portField + " whitelist=" + dialog_.whitelistField;
}

std::string ServiceShell::confirmDialog()
{
    std::string port;
    std::string whitelist;
    {
        std::lock_guard lock(dialogMutex_);
        if (!dialog_.visible)
            return "error: the web interface dialog is not open (send configure first)";
        // Copied and cut to the field length under the lock; the action then runs without it, so
        // dialog() is not held up meanwhile. The fields themselves stay uncut.
        port = dialog_.portField.substr(0, dialogFieldLength);
        whitelist = dialog_.whitelistField.substr(0, dialogFieldLength);
    }
    // The reply says what was done: a field not taken keeps the dialog open with both fields as
    // typed, so that the operator can correct it and send ok again.
    std::string why;
    if (!actions_.confirmWebInterface(port, whitelist, why))
        return "error: " + why;
    {
        std::lock_guard lock(dialogMutex_);
        dialog_.visible = false;
    }
    // The port as the program took it ("1e3" and "+1000" are port 1000), not as it was typed.
    return "ok: web interface set to port=" + actions_.webPortText() + " whitelist=" + whitelist + ", settings saved";
}

std::string ServiceShell::hideDialog(const char* how)
{
    // Also answers "ok" when the dialog was not open. The field texts stay until the dialog is
    // opened again.
    std::lock_guard lock(dialogMutex_);
    dialog_.visible = false;
    return std::string("ok: dialog ") + how;
}

std::string ServiceShell::saveAndReboot()
{
    // A reboot would lose every change since the last save: the settings are saved first, here,
    // and a save that failed is answered as what it is, with the system left running.
    if (!actions_.saveSettings)
        return "error: this program cannot save its settings; not rebooting";
    logger_.log(LOG_WARNING, "Save and reboot: saving the settings, then rebooting the system");
    if (!actions_.saveSettings()) {
        logger_.log(LOG_ERROR, "Save and reboot: the settings could not be saved; not rebooting");
        return "error: the settings could not be saved; not rebooting";
    }
    // Runs on the job thread, so the reply does not wait for the flush, the pause and the reboot.
    // If stop() comes before the job is taken, the reboot is dropped.
    runLater([this] {
        runner_.runShell("sync");
        runner_.pause(rebootPause);
        const int status = runner_.runShell("sudo reboot");
        if (status != 0)
            logger_.log(LOG_ERROR, "Save and reboot: \"sudo reboot\" failed (status {})", status);
    });
    return "ok: settings saved, rebooting";
}

ServiceShell::DialogView ServiceShell::dialog() const
{
    std::lock_guard lock(dialogMutex_);
    return dialog_;
}

// The service's runtime folder comes first, then the session's, then the folder of the settings
// file. A variable that is set but empty counts as missing.
std::string ServiceShell::defaultControlSocketPath(std::string_view settingsFile, std::string_view baseName)
{
    std::string folder;
    if (const char* runtime = std::getenv("RUNTIME_DIRECTORY"); runtime != nullptr && runtime[0] != '\0') {
        folder = runtime;
        // "/run/a:/run/b" gives "/run/a"; without a colon the whole text is kept.
        folder = folder.substr(0, folder.find(':')); // the first of the service's runtime folders
    } else if (const char* session = std::getenv("XDG_RUNTIME_DIR"); session != nullptr && session[0] != '\0') {
        folder = session;
    } else {
        const auto slash = settingsFile.rfind('/');
        // "/etc/zoz/a.conf" gives "/etc/zoz", "/a.conf" gives "/", and a bare "a.conf" gives ".".
        folder = slash == std::string_view::npos ? "." : slash == 0 ? "/" : std::string(settingsFile.substr(0, slash));
    }
    if (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    // The root is replaced by an empty text, so the path starts with one slash instead of two.
    return (folder == "/" ? "" : folder) + "/" + std::string(baseName) + ".sock";
}

std::size_t ServiceShell::pendingCommands() const
{
    std::lock_guard lock(loopMutex_);
    // A command being run is not counted: it leaves the queue before its handler starts.
    return messages_.size();
}

void ServiceShell::runLater(std::function<void()> job)
{
    std::lock_guard lock(jobMutex_);
    // A job offered after the stop is dropped, since the thread no longer takes any.
    if (jobsStop_)
        return;
    jobs_.push_back(std::move(job));
    jobWake_.notify_all();
}

void ServiceShell::commandThread() noexcept
{
    std::unique_lock lock(jobMutex_);
    for (;;) {
        jobWake_.wait(lock, [this] { return jobsStop_ || !jobs_.empty(); });
        // Stop goes before waiting jobs: those still queued are not run.
        if (jobsStop_)
            return;
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        // Unlocked while the job runs, so runLater() does not wait for it. Jobs run one at a time,
        // in the order given.
        lock.unlock();
        try {
            job();
        } catch (const std::exception& e) {
            logger_.log(LOG_ERROR, "Command failed: {}", e.what());
        }
        lock.lock();
    }
}

// Must not be called from a thread it joins, which would then wait for itself.
void ServiceShell::stop()
{
    // Only the first call does the work; another returns at once, even if the first is still
    // joining.
    if (stopped_.exchange(true))
        return;
    tray_.stopping();
    // Commands waiting for the main loop get their answer now, so that the control socket's
    // thread is free to end.
    {
        std::lock_guard lock(loopMutex_);
        for (const std::shared_ptr<Message>& message : messages_)
            message->reply.set_value("error: the program is shutting down");
        messages_.clear();
        loopWake_.notify_all();
    }
    // A command that arrives from here on is refused by post(), because stopped_ is already set.
    control_.stop();
    {
        std::lock_guard lock(trayMutex_);
        // Set under trayMutex_, so that the tray thread cannot miss the wake-up between its check
        // and its wait.
        threadsStop_.store(true);
        trayWake_.notify_all();
    }
    if (trayThread_.joinable())
        trayThread_.join();
    // The signal thread is not woken; it sees the flag when its current wait of up to signalPollMs
    // ends.
    if (signalThread_.joinable())
        signalThread_.join();
    {
        std::lock_guard lock(jobMutex_);
        jobsStop_ = true;
        // Waiting jobs are discarded, but a job already running is finished, and the join below
        // waits for it.
        jobs_.clear();
        jobWake_.notify_all();
    }
    if (jobThread_.joinable())
        jobThread_.join();
}

} // namespace app
