#include "platform/Threads.h"

#include "platform/ConsoleLine.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

namespace platform {

namespace {

// The settings speak Windows-style priorities. Normal and below map to the ordinary time-sharing
// policy (a lower priority cannot be expressed per thread there, so it stays as it is); above
// normal asks for a real-time FIFO priority, which needs CAP_SYS_NICE or an rtprio limit.
int fifoPriorityFor(int priority)
{
    const int lo = sched_get_priority_min(SCHED_FIFO);
    const int hi = sched_get_priority_max(SCHED_FIFO);
    // 1 above normal, 2 highest, 15 time-critical.
    const int wanted = priority >= 15 ? hi : lo + priority * 10;
    return std::clamp(wanted, lo, hi);
}

} // namespace

bool setCurrentThreadPriority(int priority) noexcept
{
    int rc = 0;
    if (priority <= 0) {
        sched_param param{};
        param.sched_priority = 0;
        rc = pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
    } else {
        sched_param param{};
        param.sched_priority = fifoPriorityFor(priority);
        rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    }
    if (rc != 0) {
        char text[64];
        std::snprintf(text, sizeof text, "Setting thread priority to %d failed", priority);
        writeConsoleLines(stderr, " warning", text);
        return false;
    }
    return true;
}

bool setCurrentThreadAffinity(unsigned long long mask) noexcept
{
    if (mask == 0)
        return true;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0; cpu < 64 && cpu < CPU_SETSIZE; ++cpu)
        if (mask & (1ull << cpu))
            CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

void setCurrentThreadName(const std::string& name) noexcept
{
    // The kernel keeps at most 15 characters and a NUL.
    const std::string shortName = name.substr(0, 15);
    pthread_setname_np(pthread_self(), shortName.c_str());
}

std::thread startThread(ThreadOptions options, std::function<void()> body)
{
    return std::thread([options = std::move(options), body = std::move(body)]() {
        if (!options.name.empty())
            setCurrentThreadName(options.name);
        if (options.priority != 0)
            setCurrentThreadPriority(options.priority);
        setCurrentThreadAffinity(options.affinityMask);
        body();
    });
}

int currentThreadId() noexcept
{
    return static_cast<int>(::syscall(SYS_gettid));
}

bool waitsOnLockOfEndedThread(int threadId) noexcept
{
    if (threadId <= 0)
        return false;
    // The system call the thread is blocked in and its arguments, as the kernel tells them:
    // "202 0xaddress 0xoperation 0xvalue ..." for a futex wait, "running" or a lone -1 otherwise.
    const std::string task = "/proc/self/task/" + std::to_string(threadId);
    std::FILE* file = std::fopen((task + "/syscall").c_str(), "r");
    if (file == nullptr)
        return false;
    long number = -1;
    std::uintmax_t address = 0;
    std::uintmax_t operation = 0;
    std::uintmax_t value = 0;
    const int read
        = std::fscanf(file, "%ld %" SCNxMAX " %" SCNxMAX " %" SCNxMAX, &number, &address, &operation, &value);
    std::fclose(file);
    // A contended mutex of the process's own: a private futex wait for the value 2 (locked, with
    // waiters), the way the C library waits on it. Conditions and semaphores wait otherwise
    // (bitset waits), and so does a mutex shared between processes (no private flag), whose
    // owner could be a thread of another process.
    if (read != 4 || number != SYS_futex || operation != (FUTEX_WAIT | FUTEX_PRIVATE_FLAG) || value != 2 || address == 0
        || address % alignof(int) != 0)
        return false;
    // The mutex: the lock word, a count, then its owner's thread id. Read through the process's
    // memory file, so that an address no longer mapped answers an error instead of a fault.
    int words[3] = {};
    const int memory = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (memory < 0)
        return false;
    const ssize_t got = ::pread(memory, words, sizeof words, static_cast<off_t>(address));
    ::close(memory);
    if (got != static_cast<ssize_t>(sizeof words))
        return false;
    const int lock = words[0];
    const int owner = words[2];
    // The owner is set once the lock is taken and cleared before it is given back: a held lock
    // with an owner that is no thread of the process any more is held for good.
    if (lock == 0 || owner <= 0 || owner == threadId)
        return false;
    return ::access(("/proc/self/task/" + std::to_string(owner)).c_str(), F_OK) != 0;
}

void loadThreadEndUnwinder(void* handle) noexcept
{
    // The C library's backtrace asks for the same unwinder as a thread's end, and the library keeps
    // it from the first time on.
    if (auto backtrace = reinterpret_cast<int (*)(void**, int)>(::dlsym(handle, "backtrace"))) {
        void* frame = nullptr;
        backtrace(&frame, 1);
    }
}

} // namespace platform
