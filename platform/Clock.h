#pragma once

#include <cstdint>
#include <ctime>
#include <functional>

namespace platform {

// Wall-clock time as 100-ns ticks since 1970-01-01 00:00:00 UTC, the unit of log entries and
// status texts.
std::int64_t systemTicks() noexcept;

// A source of wall-clock ticks. Components that act on the time of day (log rotation at 03:00,
// status time stamps, timing history) take one of these so that tests can run at any local time
// without waiting.
using TickClock = std::function<std::int64_t()>;

inline constexpr std::int64_t ticksPerSecond = 10'000'000;
inline constexpr std::int64_t ticksPerMillisecond = 10'000;

// Local calendar time of a count of seconds since 1970 in the process's time zone (TZ), with
// daylight-saving rules applied.
std::tm localTime(std::int64_t secondsSince1970) noexcept;

// Monotonic nanoseconds, for intervals that must not jump with the wall clock.
std::int64_t monotonicNanoseconds() noexcept;

} // namespace platform
