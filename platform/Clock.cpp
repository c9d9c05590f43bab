/*
 * Reads the system's wall clock and monotonic clock and converts times to local calendar fields.
 */
#include "platform/Clock.h"

#include <time.h>

namespace platform {

std::int64_t systemTicks() noexcept
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * ticksPerSecond + ts.tv_nsec / 100;
}

std::tm localTime(std::int64_t secondsSince1970) noexcept
{
    std::tm result{};
    const time_t t = static_cast<time_t>(secondsSince1970);
    localtime_r(&t, &result);
    return result;
}

// Setting the wall clock does not move this one, so the difference of two readings measures
// elapsed time.
std::int64_t monotonicNanoseconds() noexcept
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

} // namespace platform
