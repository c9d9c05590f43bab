#pragma once

#include <atomic>
#include <chrono>
#include <semaphore>

// An auto-reset event that a real-time thread may set: set() never locks or waits (an atomic
// exchange and, on the first set since the last wake, a futex post), so the sound-card callback
// can wake a worker with it. One thread waits; a set while nobody waits is kept for the next
// wait, and several sets before a wait count once. The waiter re-checks its conditions after
// every wake: a wake tells it to look, not what changed.
class WakeEvent {
public:
    void set() noexcept
    {
        if (!pending_.exchange(true))
            semaphore_.release();
    }

    void wait() noexcept
    {
        semaphore_.acquire();
        pending_.store(false);
    }

    // False when the time ran out without a set.
    template <typename Rep, typename Period> bool waitFor(std::chrono::duration<Rep, Period> timeout) noexcept
    {
        if (!semaphore_.try_acquire_for(timeout))
            return false;
        pending_.store(false);
        return true;
    }

private:
    // The semaphore is released only on pending_'s change from false to true and acquired before
    // pending_ is cleared, so its count never exceeds 1.
    std::atomic<bool> pending_{false};
    std::binary_semaphore semaphore_{0};
};
