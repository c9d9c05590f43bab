#include "platform/Threads.h"
#include "platform/ConsoleLine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>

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
            EXPECT_EQ(report.substr(std::min<std::size_t>(report.size(), 23)),
                " warning: Setting thread priority to 2 failed\n")
                << report; // behind the time, as every console line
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

// What is printed outside the logger still reads like a log line: time and level, one per line.
TEST(ConsoleLineTest, EachLineGetsTheTimeAndTheLevel)
{
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    platform::writeConsoleLines(file, "    info", "This is Zozuzori 1.0/build 7.\nPortAudio V19.6.0\n\n");
    platform::writeConsoleLines(file, " warning", "no line break");
    std::rewind(file);
    std::string text;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, file) != nullptr)
        text += buffer;
    std::fclose(file);
    const std::regex expected(
        "(\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}     info: This is Zozuzori 1\\.0/build 7\\.\\n)"
        "(\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}     info: PortAudio V19\\.6\\.0\\n)"
        "(\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}  warning: no line break\\n)");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}
