/*
 * Fixes at compile time what the queue and the level table need of LogEntry, and gives levels
 * their line text.
 */
#include "foundation/LogEntry.h"

#include "platform/Clock.h"

#include <type_traits>

namespace ZozuzoriLogger {

static_assert(std::is_trivially_copyable_v<LogEntry> && std::is_trivially_destructible_v<LogEntry>,
    "LogEntry is copied whole into the lock-free queue and the trace ring");
static_assert(LOG_DEBUG == 0 && LOG_TRACE == 1 && LOG_INFO == 2 && LOG_WARNING == 3 && LOG_ERROR == 4
        && LOG_CRITICAL == 5 && LOG_SHUTDOWN == 6 && LOG_TRACE_BEGIN == 7 && LOG_TRACE_END == 8,
    "level numbers are what callers pass and what the line names are indexed by");

namespace {

// Indexed by level, so a new level needs its name at the same position.
constexpr const char* levelNames[] = {
    "   debug",
    "   trace",
    "    info",
    " warning",
    "   error",
    "critical",
    "--------Shutdown",
    "--------Trace",
    "--------End trace",
};

} // namespace

const char* levelName(std::int32_t level) noexcept
{
    // The level is a plain integer, so -1 or 9 must be caught before it indexes the table.
    if (level < 0 || level >= static_cast<std::int32_t>(std::size(levelNames)))
        return "?";
    return levelNames[level];
}

// Reads the clock at each default construction, so making the tracer's ring reads it 512 times.
LogEntry::LogEntry() noexcept
    : time(platform::systemTicks())
{
}

} // namespace ZozuzoriLogger
