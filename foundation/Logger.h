#pragma once

#include "foundation/LogEntry.h"
#include "foundation/LogSink.h"
#include "platform/Clock.h"

#include <fmt/format.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>

class ZozuzoriInstanceConfig;

namespace ZozuzoriLogger {

class NonCopyable {
public:
    NonCopyable() = default;
    NonCopyable(const NonCopyable&) = delete;
    NonCopyable& operator=(const NonCopyable&) = delete;
};

struct LoggerCore;

// The instance logger. A log call formats on the caller's thread into a fixed-size entry and
// pushes it onto a bounded lock-free queue: it never waits, takes no lock and allocates nothing,
// so real-time threads log freely. One logger thread drains the queue into the sinks.
//
// The queue keeps room for what matters: debug and trace entries are taken only while fewer than
// lowLevelRoom entries wait, info entries while fewer than infoRoom wait, and warnings and worse
// may fill all of it. A burst of trace lines therefore never costs a warning or an error its
// place. When the waiting entries reach wakeThreshold the caller wakes the logger thread (one
// futex post, no lock), so that it drains at once instead of at its next look. What met a full
// queue is counted by level, and the logger thread writes those counts into the log itself, at
// most once a second.
class Logger : NonCopyable, public LogSinker {
public:
    static constexpr int queueCapacity = 512;
    static constexpr int lowLevelRoom = 256;
    static constexpr int infoRoom = 384;
    static constexpr int wakeThreshold = 128;
    static constexpr std::size_t maxMessageLength = 510; // characters before the newline

    Logger();
    ~Logger() override;

    // Formats the message (fmt syntax; a wrong argument list fails to compile) and queues it.
    // Does nothing while the logger is disabled. A text that is itself data goes through
    // fmt::runtime(text).
    template <typename... Args>
    void log(std::int32_t level, fmt::format_string<Args...> format, Args&&... args) noexcept
    {
        if (!enabled_.load(std::memory_order_acquire))
            return;
        // Formatted straight into the zero-filled entry that is queued: its first 512 characters
        // are the zero-filled formatting buffer, without a second buffer to clear and copy.
        LogEntry entry(level, 0);
        std::size_t n = 0;
        try {
            n = fmt::format_to_n(entry.text, formatCapacity, format, std::forward<Args>(args)...).size;
        } catch (...) {
            return; // a formatter error must not escape into a real-time caller
        }
        submit(entry, n);
    }

    // Level 3 with one text argument; used around thread joins with the exception's text.
    void logWarning(fmt::format_string<const char*> format, const char* arg) noexcept
    {
        log(LOG_WARNING, format, std::move(arg));
    }

    // Disables logging and ends the logger thread: entries queued before the call still reach the
    // sinks, then the thread takes the Shutdown entry. Waits in 10-ms steps, at most 2,000 ms, and
    // then lets the thread go. The thread's 100-ms sleep is cut short here (log calls never wake
    // it), so an idle logger shuts down in about a millisecond. A second call returns at once.
    void shutdown() noexcept;

    bool enabled() const noexcept { return enabled_.load(std::memory_order_acquire); }
    // Entries dropped because the queue had no room for their level, since the logger was built
    // (a disabled logger drops nothing: it does not log): in all, and of one level (0 to 5).
    std::uint64_t droppedEntries() const noexcept;
    std::uint64_t droppedEntries(std::int32_t level) const noexcept;
    // Only setUpLogSinks (and tests, after attaching their sinks) enable the logger; nothing
    // enables it again after shutdown. The first call hands the logger thread the sinks attached
    // so far; sinks appended to `sinks` after that are never offered entries.
    void enable() noexcept;

    static Logger& fromInstanceConfig(ZozuzoriInstanceConfig& config) noexcept;

private:
    static constexpr std::size_t formatCapacity = 512; // characters the formatter may fill

    // Terminates the formatted text (newline at min(n, 510), NUL after it), stamps the time and
    // pushes the entry; a full queue drops it.
    void submit(LogEntry& entry, std::size_t formattedLength) noexcept;

    std::atomic<bool> enabled_{false};
    std::atomic<bool> shutDown_{false};
    // The queue, the stop flags and the sinks the thread dispatches to. The logger thread owns a
    // reference too, so a thread let go at the 2,000-ms limit never touches a destroyed Logger.
    std::shared_ptr<LoggerCore> core_;
    std::mutex controlMutex_; // serialises enable() and shutdown(); never taken by log()
    std::thread thread_; // last: the thread starts once everything it uses exists
};

} // namespace ZozuzoriLogger
