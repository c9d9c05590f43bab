#include "platform/Threads.h"

#include "platform/ConsoleLine.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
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

} // namespace platform
