#include "platform/Threads.h"
#include "platform/ConsoleLine.h"
#include "tests/support/Sanitizers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <regex>

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <thread>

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

// The system call a thread of this process is blocked in now, as the kernel tells it (-1: none,
// or it runs).
long blockedIn(int threadId)
{
    std::ifstream file("/proc/self/task/" + std::to_string(threadId) + "/syscall");
    long number = -1;
    return file >> number ? number : -1;
}

// A library that ends one of its threads wherever it is (a cancellation) can leave a mutex that
// thread held held for good, and a thread that then asks for it waits for ever. That wait is told
// from every wait that can end: on a mutex whose owner runs, on a condition, in a sleep.
TEST(ThreadsTest, AWaitOnAMutexThatAnEndedThreadHoldsIsToldFromWaitsThatCanEnd)
{
    enum class Wait { lockOfEndedThread, lockOfLiveThread, condition, sleep };
    struct Case {
        const char* name;
        Wait wait;
        long call; // the system call the waiting thread is in
        bool forEver;
    };
    const Case cases[] = {
        {"a mutex an ended thread holds", Wait::lockOfEndedThread, SYS_futex, true},
        {"a mutex a running thread holds", Wait::lockOfLiveThread, SYS_futex, false},
        {"a condition", Wait::condition, SYS_futex, false},
        {"a sleep", Wait::sleep, SYS_clock_nanosleep, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Never destroyed: the thread that waits on the ended thread's lock waits for ever.
        auto* lock = new pthread_mutex_t;
        pthread_mutex_init(lock, nullptr);
        std::mutex conditionMutex;
        std::condition_variable condition;
        bool woken = false;
        if (c.wait == Wait::lockOfEndedThread)
            std::thread([lock] { pthread_mutex_lock(lock); }).join();
        else if (c.wait == Wait::lockOfLiveThread)
            pthread_mutex_lock(lock);
        std::atomic<int> waiter{0};
        std::thread waiting([&, lock] {
            waiter = platform::currentThreadId();
            switch (c.wait) {
            case Wait::lockOfEndedThread:
            case Wait::lockOfLiveThread:
                pthread_mutex_lock(lock);
                pthread_mutex_unlock(lock);
                break;
            case Wait::condition: {
                std::unique_lock held(conditionMutex);
                condition.wait(held, [&] { return woken; });
                break;
            }
            case Wait::sleep: std::this_thread::sleep_for(std::chrono::seconds(1)); break;
            }
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (
            (waiter.load() == 0 || blockedIn(waiter.load()) != c.call) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(blockedIn(waiter.load()), c.call);
        // Asked a few times while the thread waits: the answer does not depend on the moment.
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(platform::waitsOnLockOfEndedThread(waiter.load()), c.forEver) << "asked " << i;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_FALSE(platform::waitsOnLockOfEndedThread(platform::currentThreadId())) << "this thread runs";
        switch (c.wait) {
        case Wait::lockOfEndedThread: waiting.detach(); continue; // never comes back
        case Wait::lockOfLiveThread: pthread_mutex_unlock(lock); break;
        case Wait::condition: {
            std::lock_guard held(conditionMutex);
            woken = true;
            condition.notify_all();
            break;
        }
        case Wait::sleep: break;
        }
        const int ended = waiter.load();
        waiting.join();
        EXPECT_FALSE(platform::waitsOnLockOfEndedThread(ended)) << "a thread that has ended waits for nothing";
        pthread_mutex_destroy(lock);
        delete lock;
    }
    EXPECT_FALSE(platform::waitsOnLockOfEndedThread(0));
}

// A copy of a library loaded in a namespace of its own brings a C library of its own, which loads
// its unwinder under the dynamic loader's lock when a thread of the copy first ends; a thread
// cancelled in the middle of that load ends holding the lock. Once the unwinder is loaded
// beforehand, the copy's threads end without the loader: here while another thread holds its lock
// (inside a library's constructor, which runs under it). Without, the ending thread waits there.
TEST(ThreadsTest, AThreadOfANamespaceWhoseUnwinderIsLoadedEndsWhileTheLoaderIsHeld)
{
    if (zoztest::threadSanitizerBuild)
        GTEST_SKIP() << "under ThreadSanitizer a C library loaded beside the program's cannot start threads";
    void* copy = ::dlmopen(LM_ID_NEWLM, "libc.so.6", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(copy, nullptr) << ::dlerror();
    using Routine = void* (*)(void*);
    const auto create
        = reinterpret_cast<int (*)(pthread_t*, const pthread_attr_t*, Routine, void*)>(::dlsym(copy, "pthread_create"));
    const auto exitThread = reinterpret_cast<void (*)(void*)>(::dlsym(copy, "pthread_exit"));
    const auto timedJoin
        = reinterpret_cast<int (*)(pthread_t, void**, const timespec*)>(::dlsym(copy, "pthread_timedjoin_np"));
    const auto join = reinterpret_cast<int (*)(pthread_t, void**)>(::dlsym(copy, "pthread_join"));
    ASSERT_TRUE(create != nullptr && exitThread != nullptr && timedJoin != nullptr && join != nullptr);
    platform::loadThreadEndUnwinder(copy);

    int entered[2];
    int release[2];
    ASSERT_EQ(::pipe(entered), 0);
    ASSERT_EQ(::pipe(release), 0);
    const std::string ends = std::to_string(entered[1]) + " " + std::to_string(release[0]);
    ::setenv("ZOZTEST_LOADER_HOLD", ends.c_str(), 1);
    std::thread holder([&entered] {
        if (void* held = ::dlopen(ZOZ_LOADER_HOLDER, RTLD_NOW | RTLD_LOCAL)) {
            ::dlclose(held);
        } else {
            const char none = 0;
            (void)::write(entered[1], &none, 1);
        }
    });
    char byte = 0;
    const bool holding = ::read(entered[0], &byte, 1) == 1 && byte == 1;

    // The copy's thread ends as JACK ends its threads, through its C library's pthread_exit.
    // Nothing returns between here and the release: the loader stays held until then.
    pthread_t thread{};
    const int created = !holding ? -1
                                 : create(
                                     &thread, nullptr,
                                     [](void* end) -> void* {
                                         reinterpret_cast<void (*)(void*)>(end)(nullptr);
                                         return nullptr;
                                     },
                                     reinterpret_cast<void*>(exitThread));
    int joined = -1;
    if (created == 0) {
        timespec deadline{};
        ::clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += 10;
        joined = timedJoin(thread, nullptr, &deadline);
    }

    if (holding)
        (void)::write(release[1], &byte, 1);
    holder.join();
    ::unsetenv("ZOZTEST_LOADER_HOLD");
    if (created == 0 && joined != 0)
        join(thread, nullptr);
    for (const int end : {entered[0], entered[1], release[0], release[1]})
        ::close(end);
    ASSERT_TRUE(holding) << "the library that holds the loader did not load: " << ZOZ_LOADER_HOLDER;
    ASSERT_EQ(created, 0) << "the copy's C library could not start a thread";
    EXPECT_EQ(joined, 0) << "the copy's thread waited for the loader's lock as it ended";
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
