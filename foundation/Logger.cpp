#include "foundation/Logger.h"

#include "foundation/InstanceConfig.h"
#include "platform/Threads.h"

#include <boost/lockfree/queue.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>

namespace ZozuzoriLogger {

// What the logger thread uses. It is shared between the Logger and its thread, so a thread that
// shutdown() lets go at the 2,000-ms limit (a sink blocks, or the queue stayed full) keeps its
// queue and sinks alive until it ends, instead of touching a destroyed Logger.
struct LoggerCore {
    // Any number of producers, the logger thread the only consumer; storage is made here, once.
    boost::lockfree::queue<LogEntry, boost::lockfree::capacity<Logger::queueCapacity>> queue;

    std::atomic<bool> stopped{false}; // set by the thread when it takes the Shutdown entry
    std::atomic<bool> abandoned{false}; // set by shutdown() when it lets the thread go unfinished
    std::atomic<std::uint64_t> dropped{0}; // entries that met a full queue

    // The sinks the thread dispatches to: a copy of the Logger's list taken by the first enable(),
    // before any entry that needs it can be queued; never changed afterwards.
    LogSinker sinker;
    bool sinksPublished = false; // under Logger::controlMutex_

    // Cuts the thread's 100-ms sleep short on shutdown and the 10-ms shutdown steps short when
    // the thread has stopped. log() never touches these: its path stays lock-free.
    std::mutex wakeMutex;
    std::condition_variable wakeThread;
    std::condition_variable threadStopped;
    bool wakeRequested = false; // under wakeMutex
};

namespace {

// The logger thread looks at an empty queue again after this long; an entry therefore reaches the
// sinks at most about this long after it was logged.
constexpr auto pollInterval = std::chrono::milliseconds(100);
// shutdown() waits for the thread in steps of this length, at most shutdownLimitMs in all.
constexpr int shutdownStepMs = 10;
constexpr int shutdownLimitMs = 2'000;

void dispatchGuarded(LogSinker& sinker, const LogEntry& entry) noexcept
{
    // A failing sink must not end the thread: the other sinks and later entries still count.
    try {
        sinker.dispatch(entry);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Logger: a log sink failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "Logger: a log sink failed\n");
    }
}

void wake(LoggerCore& core)
{
    {
        std::lock_guard lock(core.wakeMutex);
        core.wakeRequested = true;
    }
    core.wakeThread.notify_one();
}

// The logger thread. It ends only on the Shutdown entry, or early once shutdown() has let it go.
void runLogger(std::shared_ptr<LoggerCore> core) noexcept
{
    LogEntry entry(LOG_DEBUG, 0);
    for (;;) {
        while (core->queue.empty()) {
            if (core->abandoned.load(std::memory_order_acquire))
                return;
            std::unique_lock lock(core->wakeMutex);
            core->wakeThread.wait_for(lock, pollInterval, [&] { return core->wakeRequested; });
            core->wakeRequested = false;
        }
        while (core->queue.pop(entry)) {
            if (entry.level == LOG_SHUTDOWN) {
                {
                    std::lock_guard lock(core->wakeMutex);
                    core->stopped.store(true, std::memory_order_release);
                }
                core->threadStopped.notify_all();
                return;
            }
            if (core->abandoned.load(std::memory_order_acquire))
                return;
            dispatchGuarded(core->sinker, entry);
        }
    }
}

} // namespace

Logger::Logger()
    : core_(std::make_shared<LoggerCore>())
{
    try {
        thread_ = platform::startThread({"Logger"}, [core = core_] { runLogger(core); });
    } catch (const std::exception& e) {
        // Without a thread nothing reaches the sinks; log calls still cost no more than a push.
        std::fprintf(stderr, "Logger: failed to start the logger thread: %s\n", e.what());
    }
}

Logger::~Logger()
{
    shutdown();
    // Members go next: the queue with whatever it still holds (unless a let-go thread still owns
    // the core), then the LogSinker base releases the sinks.
}

void Logger::enable() noexcept
{
    std::lock_guard lock(controlMutex_);
    if (shutDown_.load(std::memory_order_acquire))
        return;
    if (!core_->sinksPublished) {
        try {
            core_->sinker.sinks = sinks;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Logger: failed to attach the log sinks: %s\n", e.what());
            return;
        }
        core_->sinksPublished = true;
    }
    // Release: a thread that sees the logger enabled sees the published sinks too, and so does
    // the logger thread when it pops that thread's entry.
    enabled_.store(true, std::memory_order_release);
}

void Logger::shutdown() noexcept
{
    std::lock_guard lock(controlMutex_);
    enabled_.store(false, std::memory_order_release);
    shutDown_.store(true, std::memory_order_release);

    LogEntry stopEntry(LOG_SHUTDOWN, platform::systemTicks());
    bool queued = core_->queue.push(stopEntry);
    if (!thread_.joinable())
        return; // let go by an earlier call: the entry just queued is never taken
    if (thread_.get_id() == std::this_thread::get_id()) {
        // Called from a sink: the thread ends when it takes the entry after this dispatch.
        thread_.detach();
        return;
    }

    wake(*core_);
    int waitedMs = 0;
    {
        std::unique_lock wakeLock(core_->wakeMutex);
        while (!core_->stopped.load(std::memory_order_acquire) && waitedMs < shutdownLimitMs) {
            core_->threadStopped.wait_for(wakeLock, std::chrono::milliseconds(shutdownStepMs),
                [&] { return core_->stopped.load(std::memory_order_acquire); });
            waitedMs += shutdownStepMs;
            if (!queued) {
                // The queue was full: try again now that the thread has had time to drain it.
                queued = core_->queue.push(stopEntry);
                core_->wakeRequested = true;
                core_->wakeThread.notify_one();
            }
        }
    }

    try {
        if (core_->stopped.load(std::memory_order_acquire)) {
            // The thread has taken the Shutdown entry and is returning; joining only makes sure it
            // has dropped its reference to the core, so the sinks close on this thread.
            thread_.join();
        } else {
            core_->abandoned.store(true, std::memory_order_release);
            wake(*core_);
            thread_.detach();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Logger: failed to let the logger thread go: %s\n", e.what());
    }
}

Logger& Logger::fromInstanceConfig(ZozuzoriInstanceConfig& config) noexcept
{
    return config.logger;
}

void Logger::submit(LogEntry& entry, std::size_t formattedLength) noexcept
{
    // The formatter filled at most 512 characters: a result of up to 510 stays whole, a longer one
    // keeps its first 510; either way the newline follows and the text ends at index 511 at the
    // latest, the rest of the entry's text still zero.
    static_assert(formatCapacity == maxMessageLength + 2 && formatCapacity < sizeof entry.text);
    entry.text[std::min(formattedLength, maxMessageLength)] = '\n';
    entry.text[std::min(formattedLength + 1, maxMessageLength + 1)] = '\0';
    entry.time = platform::systemTicks(); // after formatting, as the entry's moment
    if (!core_->queue.push(entry))
        core_->dropped.fetch_add(1, std::memory_order_relaxed); // counted, never waited for
}

std::uint64_t Logger::droppedEntries() const noexcept
{
    return core_->dropped.load(std::memory_order_relaxed);
}

} // namespace ZozuzoriLogger

#if defined(__SANITIZE_THREAD__)
// Boost.Lockfree's fixed-size freelist (the queue's node pool) reads a free node's link without an
// atomic while another thread may already be reusing that node; the tagged compare-and-swap that
// follows then fails and the value read is thrown away. That is the classic lock-free stack race:
// harmless in effect, but ThreadSanitizer reports it. Suppressed for that pool only, and built in
// so every binary that logs is covered without extra options. (A program may define this hook only
// once: add further suppressions here.)
//
// The C library's time-zone state (tzset_internal) is guarded by a lock inside the library that
// ThreadSanitizer does not see: the logger thread's mktime and another thread's localtime_r or
// tzset then look like a race on the zone name they copy.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:boost::lockfree::detail::fixed_size_freelist\n"
           "race:tzset_internal\n";
}
#endif
