#pragma once

#include <cstdint>

namespace ZozuzoriLogger {

// Levels 0 to 5 are what callers log at; 6 to 8 are the logger's own markers.
enum LogLevel : std::int32_t {
    LOG_DEBUG = 0,
    LOG_TRACE = 1,
    LOG_INFO = 2,
    LOG_WARNING = 3,
    LOG_ERROR = 4,
    LOG_CRITICAL = 5,
    LOG_SHUTDOWN = 6, // ends the logger thread, never written
    LOG_TRACE_BEGIN = 7,
    LOG_TRACE_END = 8,
};

// The levels callers log at, 0 to 5.
inline constexpr std::int32_t levelCount = 6;

// The level's name as log lines show it ("    info"); levels 0 to 5 are right-aligned in eight
// characters so that the colon after them always stands in the same column. Levels outside 0..8
// give "?".
const char* levelName(std::int32_t level) noexcept;

// One queued log record. Plain data: it is copied whole into the lock-free queue and the trace
// ring, so it must stay trivially copyable.
struct LogEntry {
    std::int32_t level = 0;
    char text[513] = {}; // message with its final newline, at most 512 characters and a NUL
    std::int64_t time = 0; // 100-ns ticks since 1970-01-01 00:00:00 UTC

    // A default entry: level 0, empty text, the current time.
    LogEntry() noexcept;
    LogEntry(std::int32_t level, std::int64_t time) noexcept
        : level(level)
        , time(time)
    {
    }
};

} // namespace ZozuzoriLogger
