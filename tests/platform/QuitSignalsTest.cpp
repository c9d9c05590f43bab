/*
 * Sends signals to the test's own thread and checks that, once blocked, they wait for
 * waitForQuitSignal(), that a broken pipe becomes a plain error, and which event number each
 * signal gives.
 */
#include "platform/QuitSignals.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace {

TEST(QuitSignalsTest, BlockedSignalIsTakenByTheWaiter)
{
    platform::blockQuitSignals();
    for (int signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
        // Without the block the default action would end the test process here (SIGQUIT with a
        // core dump).
        pthread_kill(pthread_self(), signal);
        EXPECT_EQ(platform::waitForQuitSignal(1000), signal);
    }
    // Each wait above consumed its signal, so nothing is pending and the 10 ms run out with 0.
    EXPECT_EQ(platform::waitForQuitSignal(10), 0);
}

TEST(QuitSignalsTest, WriteToAClosedPipeFailsInsteadOfEndingTheProcess)
{
    platform::blockQuitSignals();
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);
    const char byte = 'x';
    errno = 0;
    EXPECT_EQ(::write(ends[1], &byte, 1), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(ends[1]);
}

TEST(QuitSignalsTest, EachQuitSignalStandsForItsConsoleEvent)
{
    const struct {
        int signal;
        // -1 marks signals without an event, and also 0, which a wait that ran out returns.
        int event;
    } cases[] = {{SIGINT, 0}, {SIGQUIT, 1}, {SIGHUP, 2}, {SIGTERM, 6}, {SIGUSR1, -1}, {SIGPIPE, -1}, {0, -1}};
    for (const auto& c : cases)
        EXPECT_EQ(platform::consoleEventFor(c.signal), c.event) << "signal " << c.signal;
}

} // namespace
