#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace app {

// Runs the outside programs of the service shell: the browser for a web-interface address and
// the commands of save-and-reboot. An interface so that tests record instead of running them.
class CommandRunner {
public:
    virtual ~CommandRunner() = default;

    // Runs the program argv[0] (looked up in PATH) with the arguments and waits for its end.
    // Returns its exit status, 128 plus the signal number when a signal ended it, or -1 when it
    // could not be started.
    virtual int run(const std::vector<std::string>& argv) = 0;

    // Waits between two commands.
    virtual void pause(std::chrono::milliseconds duration) = 0;

    // Runs a command line through the system's command interpreter.
    int runShell(const std::string& commandLine) { return run({"/bin/sh", "-c", commandLine}); }
};

// Runs commands for real. The child gets /dev/null for its standard streams and a session of its
// own, so a command that asks for a password (sudo) fails at once instead of waiting for a
// terminal that nobody watches; it starts with the default signal dispositions and an empty
// signal mask, not with the quit signals that this program blocks and SIGPIPE that it ignores.
class SystemCommandRunner final : public CommandRunner {
public:
    int run(const std::vector<std::string>& argv) override;
    void pause(std::chrono::milliseconds duration) override;
};

} // namespace app
