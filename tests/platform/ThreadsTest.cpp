#include "platform/Threads.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <string>

namespace {

TEST(ThreadsTest, StartedThreadCarriesItsNameAndAffinity)
{
    std::string seenName;
    bool onlyCpu0 = false;
    std::thread worker = platform::startThread({"Receiver.socket-thread", 0, 1ull}, [&] {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        seenName = name;
        cpu_set_t set;
        CPU_ZERO(&set);
        sched_getaffinity(0, sizeof set, &set);
        onlyCpu0 = CPU_ISSET(0, &set) && CPU_COUNT(&set) == 1;
    });
    worker.join();
    // The kernel keeps 15 characters of the name.
    EXPECT_EQ(seenName, "Receiver.socket");
    EXPECT_TRUE(onlyCpu0);
}

TEST(ThreadsTest, PriorityChangeReportsFailureAndGoesOn)
{
    // Raising a thread to a real-time priority needs privileges that a test run may or may not
    // have; either way the thread must go on, and a failure must be reported in the fixed words.
    bool ranBody = false;
    std::string report;
    std::thread worker([&] {
        testing::internal::CaptureStderr();
        const bool ok = platform::setCurrentThreadPriority(2);
        report = testing::internal::GetCapturedStderr();
        ranBody = true;
        if (ok)
            EXPECT_EQ(report, "");
        else
            EXPECT_EQ(report, "Setting thread priority to 2 failed\n");
        EXPECT_TRUE(platform::setCurrentThreadPriority(0));
    });
    worker.join();
    EXPECT_TRUE(ranBody);
}

TEST(ThreadsTest, ZeroAffinityMaskLeavesTheThreadAlone)
{
    cpu_set_t before;
    CPU_ZERO(&before);
    sched_getaffinity(0, sizeof before, &before);
    EXPECT_TRUE(platform::setCurrentThreadAffinity(0));
    cpu_set_t after;
    CPU_ZERO(&after);
    sched_getaffinity(0, sizeof after, &after);
    EXPECT_TRUE(CPU_EQUAL(&before, &after));
}

} // namespace
