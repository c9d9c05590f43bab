#include "platform/QuitSignals.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

namespace {

TEST(QuitSignalsTest, BlockedSignalIsTakenByTheWaiter)
{
    platform::blockQuitSignals();
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        // Without the block the default action would end the test process here.
        pthread_kill(pthread_self(), signal);
        EXPECT_EQ(platform::waitForQuitSignal(1000), signal);
    }
    EXPECT_EQ(platform::waitForQuitSignal(10), 0);
}

} // namespace
