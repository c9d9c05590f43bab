#include "foundation/Logger.h"

#include "foundation/InstanceConfig.h"
#include "platform/Threads.h"

#include <boost/lockfree/queue.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <semaphore>
#include <string_view>

namespace ZozuzoriLogger {

// What the logger thread uses. It is shared between the Logger and its thread, so a thread that
// shutdown() lets go at the 2,000-ms limit (a sink blocks, or the queue stayed full) keeps its
// queue and sinks alive until it ends, instead of touching a destroyed Logger.
struct LoggerCore {
    // Any number of producers, the logger thread the only consumer; storage is made here, once.
    boost::lockfree::queue<LogEntry, boost::lockfree::capacity<Logger::queueCapacity>> queue;
    // Entries pushed (or being pushed) and not yet taken: a producer counts itself in before its
    // push, so the count never lies below what the queue holds, and the room per level holds.
    std::atomic<std::int32_t> waiting{0};

    std::atomic<bool> stopped{false}; // set by the thread when it takes the Shutdown entry
    std::atomic<bool> abandoned{false}; // set by shutdown() when it lets the thread go unfinished
    std::array<std::atomic<std::uint64_t>, levelCount> dropped{}; // per level: met no room

    // The sinks the thread dispatches to: a copy of the Logger's list taken by the first enable(),
    // before any entry that needs it can be queued; never changed afterwards.
    LogSinker sinker;
    // Set (under Logger::controlMutex_) once `sinker` holds the sinks; the thread's housekeeping,
    // which runs while the queue is idle, touches the sinks only after it reads it set.
    std::atomic<bool> sinksPublished{false};

    // Wakes the thread before its next look: a producer that fills the queue, and shutdown(). Set
    // and taken like an auto-reset event: the semaphore is released only when `wakePending` goes
    // from false to true, and taken before it is cleared, so it never counts above 1.
    std::atomic<bool> wakePending{false};
    std::binary_semaphore wakeSemaphore{0};
    // Cuts shutdown()'s 10-ms steps short when the thread has stopped.
    std::mutex stopMutex;
    std::condition_variable threadStopped;

    // Logger thread only: the drop counts written into the log so far, and when.
    std::array<std::uint64_t, levelCount> reported{};
    std::chrono::steady_clock::time_point lastReport{};
    bool reportedOnce = false;
};

namespace {

// The logger thread looks at an empty queue again after this long; an entry therefore reaches the
// sinks at most about this long after it was logged.
constexpr auto pollInterval = std::chrono::milliseconds(100);
// shutdown() waits for the thread in steps of this length, at most shutdownLimitMs in all.
constexpr int shutdownStepMs = 10;
constexpr int shutdownLimitMs = 2'000;
// The counts of dropped entries are written at most this often.
constexpr auto dropReportInterval = std::chrono::seconds(1);
// While the queue never empties, the thread still sums up repeated lines and reports drops after
// this many entries.
constexpr int housekeepingEvery = 64;

template <typename Work> void guarded(Work&& work) noexcept
{
    // A failing sink must not end the thread: the other sinks and later entries still count.
    try {
        work();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Logger: a log sink failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "Logger: a log sink failed\n");
    }
}

void wake(LoggerCore& core) noexcept
{
    if (!core.wakePending.exchange(true, std::memory_order_acq_rel))
        core.wakeSemaphore.release();
}

// Writes the entries dropped since the last report, by level, as one line of the log: at once the
// first time, then at most once a second (or at once when `now` is the end).
void reportDrops(LoggerCore& core, bool atTheEnd)
{
    std::array<std::uint64_t, levelCount> counts{};
    bool any = false;
    for (std::size_t level = 0; level < counts.size(); ++level) {
        counts[level] = core.dropped[level].load(std::memory_order_relaxed) - core.reported[level];
        any = any || counts[level] != 0;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!any || (!atTheEnd && core.reportedOnce && now - core.lastReport < dropReportInterval))
        return;
    core.reportedOnce = true;
    core.lastReport = now;

    LogEntry line(LOG_INFO, platform::systemTicks());
    constexpr std::size_t room = Logger::maxMessageLength;
    std::size_t used = 0;
    const auto append = [&](std::string_view piece) {
        const std::size_t n = std::min(piece.size(), room - used);
        std::memcpy(line.text + used, piece.data(), n);
        used += n;
    };
    append("Logger: the queue was full; dropped");
    const char* separator = " ";
    for (std::size_t i = counts.size(); i-- > 0;) {
        if (counts[i] == 0)
            continue;
        char number[24];
        const auto written = fmt::format_to_n(number, sizeof number, "{}", counts[i]);
        const std::string_view name(levelName(static_cast<std::int32_t>(i)));
        append(separator);
        append(std::string_view(number, std::min(written.size, sizeof number)));
        append(" ");
        append(name.substr(name.find_first_not_of(' ')));
        separator = ", ";
        core.reported[i] += counts[i];
        // A lost warning or worse is a fault of the logging itself; a lost info line is worth a
        // warning; dropped trace and debug lines are what the room kept per level is for.
        if (i >= LOG_WARNING)
            line.level = LOG_ERROR;
        else if (i == LOG_INFO && line.level < LOG_WARNING)
            line.level = LOG_WARNING;
    }
    append(" lines");
    line.text[used] = '\n';
    guarded([&] { core.sinker.dispatch(line); });
}

void housekeeping(LoggerCore& core)
{
    if (!core.sinksPublished.load(std::memory_order_acquire))
        return;
    guarded([&] { core.sinker.housekeeping(platform::systemTicks(), false); });
    guarded([&] { reportDrops(core, false); });
}

// The logger thread. It ends only on the Shutdown entry, or early once shutdown() has let it go.
void runLogger(std::shared_ptr<LoggerCore> core) noexcept
{
    LogEntry entry(LOG_DEBUG, 0);
    int sinceHousekeeping = 0;
    for (;;) {
        while (core->queue.empty()) {
            if (core->abandoned.load(std::memory_order_acquire))
                return;
            housekeeping(*core);
            sinceHousekeeping = 0;
            if (core->wakeSemaphore.try_acquire_for(pollInterval))
                core->wakePending.store(false, std::memory_order_release);
        }
        while (core->queue.pop(entry)) {
            core->waiting.fetch_sub(1, std::memory_order_acq_rel);
            if (entry.level == LOG_SHUTDOWN) {
                // What was counted but not yet written goes out before the end.
                if (core->sinksPublished.load(std::memory_order_acquire)) {
                    guarded([&] { reportDrops(*core, true); });
                    guarded([&] { core->sinker.housekeeping(platform::systemTicks(), true); });
                }
                {
                    std::lock_guard lock(core->stopMutex);
                    core->stopped.store(true, std::memory_order_release);
                }
                core->threadStopped.notify_all();
                return;
            }
            if (core->abandoned.load(std::memory_order_acquire))
                return;
            guarded([&] { core->sinker.dispatch(entry); });
            if (++sinceHousekeeping == housekeepingEvery) {
                housekeeping(*core);
                sinceHousekeeping = 0;
            }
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
    if (!core_->sinksPublished.load(std::memory_order_relaxed)) {
        try {
            core_->sinker.sinks = sinks;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Logger: failed to attach the log sinks: %s\n", e.what());
            return;
        }
        core_->sinksPublished.store(true, std::memory_order_release);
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
    const auto pushStop = [&] {
        core_->waiting.fetch_add(1, std::memory_order_acq_rel);
        if (core_->queue.push(stopEntry))
            return true;
        core_->waiting.fetch_sub(1, std::memory_order_acq_rel);
        return false;
    };
    bool queued = pushStop();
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
        std::unique_lock stopLock(core_->stopMutex);
        while (!core_->stopped.load(std::memory_order_acquire) && waitedMs < shutdownLimitMs) {
            core_->threadStopped.wait_for(stopLock, std::chrono::milliseconds(shutdownStepMs),
                [&] { return core_->stopped.load(std::memory_order_acquire); });
            waitedMs += shutdownStepMs;
            if (!queued) {
                // The queue was full: try again now that the thread has had time to drain it.
                queued = pushStop();
                wake(*core_);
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
    static_assert(lowLevelRoom <= infoRoom && infoRoom <= queueCapacity && wakeThreshold <= lowLevelRoom);
    entry.text[std::min(formattedLength, maxMessageLength)] = '\n';
    entry.text[std::min(formattedLength + 1, maxMessageLength + 1)] = '\0';
    entry.time = platform::systemTicks(); // after formatting, as the entry's moment

    const std::int32_t room = entry.level >= LOG_WARNING ? queueCapacity
        : entry.level == LOG_INFO                        ? infoRoom
                                                         : lowLevelRoom;
    const std::size_t counter = static_cast<std::size_t>(std::clamp<std::int32_t>(entry.level, 0, levelCount - 1));
    const std::int32_t before = core_->waiting.fetch_add(1, std::memory_order_acq_rel);
    if (before >= room || !core_->queue.push(entry)) {
        core_->waiting.fetch_sub(1, std::memory_order_acq_rel);
        core_->dropped[counter].fetch_add(1, std::memory_order_relaxed); // counted, never waited for
        return;
    }
    if (before + 1 == wakeThreshold)
        wake(*core_);
}

std::uint64_t Logger::droppedEntries() const noexcept
{
    std::uint64_t total = 0;
    for (const auto& count : core_->dropped)
        total += count.load(std::memory_order_relaxed);
    return total;
}

std::uint64_t Logger::droppedEntries(std::int32_t level) const noexcept
{
    if (level < 0 || level >= levelCount)
        return 0;
    return core_->dropped[static_cast<std::size_t>(level)].load(std::memory_order_relaxed);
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
