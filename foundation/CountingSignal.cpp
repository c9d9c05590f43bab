#include "foundation/CountingSignal.h"

#include <chrono>
#include <limits>

namespace {

// A time-out beyond this is treated as this (about 31 years), so that the conversion to the
// clock's nanosecond ticks cannot overflow.
constexpr double longestWaitSeconds = 1.0e9;

std::chrono::steady_clock::duration waitDuration(double seconds)
{
    if (!(seconds > 0.0)) // also NaN
        return std::chrono::steady_clock::duration::zero();
    if (seconds > longestWaitSeconds)
        seconds = longestWaitSeconds;
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

} // namespace

void CountingSignal::add(std::int32_t n)
{
    {
        std::lock_guard lock(mutex);
        const std::int64_t sum = std::int64_t{counter} + n;
        if (sum > std::numeric_limits<std::int32_t>::max())
            counter = std::numeric_limits<std::int32_t>::max();
        else if (sum < std::numeric_limits<std::int32_t>::min())
            counter = std::numeric_limits<std::int32_t>::min();
        else
            counter = static_cast<std::int32_t>(sum);
    }
    // Woken after the unlock, so that a waiter does not wake only to block on the mutex; every
    // waiter is woken, whether or not `waiting` is set.
    condition.notify_all();
}

void CountingSignal::takeLocked() noexcept
{
    waiting = false;
    if (!stopped)
        --counter;
}

void CountingSignal::wait()
{
    std::unique_lock lock(mutex);
    if (counter > 0) {
        takeLocked();
        return;
    }
    for (;;) {
        // Tested under the mutex before sleeping, so a stop() can never fall between the test and
        // the sleep.
        if (stopped) {
            waiting = false;
            return;
        }
        waiting = true;
        condition.wait(lock);
        if (counter > 0) {
            takeLocked();
            return;
        }
    }
}

bool CountingSignal::waitFor(double seconds)
{
    const auto duration = waitDuration(seconds);
    std::unique_lock lock(mutex);
    if (counter > 0) {
        takeLocked();
        return true;
    }
    for (;;) {
        if (stopped) {
            waiting = false;
            return true;
        }
        waiting = true;
        // A steady clock: a change of the wall clock neither shortens nor stretches the wait.
        const auto deadline = std::chrono::steady_clock::now() + duration;
        if (condition.wait_until(lock, deadline) == std::cv_status::timeout) {
            waiting = false;
            return false;
        }
        if (counter > 0) {
            takeLocked();
            return true;
        }
    }
}

void CountingSignal::stop()
{
    std::lock_guard lock(mutex);
    stopped = true;
    // Wakes unconditionally: `waiting` is one flag for all waiters, and a timed waiter that gives
    // up clears it while another thread may still sleep here; that sleeper must not be missed.
    condition.notify_all();
    counter = 0;
}

void CountingSignal::reset()
{
    std::lock_guard lock(mutex);
    counter = 0;
    stopped = false;
}

std::int32_t CountingSignal::pendingCount() const
{
    std::lock_guard lock(mutex);
    return counter;
}

bool CountingSignal::isWaiting() const
{
    std::lock_guard lock(mutex);
    return waiting;
}

bool CountingSignal::isStopped() const
{
    std::lock_guard lock(mutex);
    return stopped;
}
