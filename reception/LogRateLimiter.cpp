/*
 * Counts granted lines in a window that opens with the first call after the last one ran out, not
 * on a fixed grid.
 */
#include "reception/LogRateLimiter.h"

bool LogRateLimiter::allow(std::int64_t nowNs) noexcept
{
    constexpr std::int64_t windowNs = 1'000'000'000;
    // A clock that stepped back opens a new window too.
    if (!started_ || nowNs - windowStart_ >= windowNs || nowNs < windowStart_) {
        started_ = true;
        windowStart_ = nowNs;
        lines_ = 0;
    }
    if (lines_ < limit_) {
        ++lines_;
        return true;
    }
    suppressed_.fetch_add(1, std::memory_order_relaxed);
    return false;
}
