#include "app/CommandRunner.h"
#include "platform/QuitSignals.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <string>

namespace {

TEST(SystemCommandRunnerTest, ReturnsHowTheCommandEnded)
{
    app::SystemCommandRunner runner;
    const struct {
        std::vector<std::string> argv;
        int status;
        const char* why;
    } cases[] = {
        {{"/bin/sh", "-c", "exit 0"}, 0, "success"},
        {{"/bin/sh", "-c", "exit 3"}, 3, "an exit status"},
        {{"sh", "-c", "exit 4"}, 4, "a program found in PATH"},
        {{"/bin/sh", "-c", "kill -TERM $$"}, 128 + 15, "ended by a signal"},
        {{"zoztest-no-such-program"}, -1, "a program that does not exist"},
        {{}, -1, "no program at all"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(runner.run(c.argv), c.status) << c.why;
    EXPECT_EQ(runner.runShell("test 2 -gt 1"), 0);
}

TEST(SystemCommandRunnerTest, TheChildHasNoTerminalNoBlockedSignalsAndASessionOfItsOwn)
{
    // What this program does to itself first, which a child must not inherit.
    sigset_t before;
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    platform::blockQuitSignals();
    app::SystemCommandRunner runner;
    const struct {
        const char* command;
        const char* why;
    } cases[] = {
        {"test \"$(readlink /proc/$$/fd/0)\" = /dev/null", "standard input is /dev/null, so nothing waits on it"},
        {"test \"$(readlink /proc/$$/fd/2)\" = /dev/null", "standard error is /dev/null"},
        // Read by the shell's own builtins: a shell blocks signals for a moment around each child it
        // starts, so a child reading the shell's mask could catch that moment.
        {"while IFS= read -r l; do case \"$l\" in SigBlk:*) case \"${l#SigBlk:}\" in *[!0[:space:]]*) exit 1;; "
         "esac;; esac; done < /proc/$$/status",
            "no signal blocked"},
        {"test \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$", "the child leads a session of its own: no terminal"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(runner.runShell(c.command), 0) << c.why;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

} // namespace
