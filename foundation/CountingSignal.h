#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

// The hand-over between a thread that produces work (or requests) and a worker thread that
// sleeps until there is some. Owners post wake-ups with add(); the worker takes one per wait.
// stop() releases every waiter for good: after it, waits return at once and take nothing.
//
// Shutdown order for an owner: clear its own running flag, stop() the signal, join the thread,
// then destroy the signal with the owner.
//
// Any number of threads may call any operation; every member is guarded by `mutex`.
class CountingSignal {
public:
    CountingSignal() = default;
    CountingSignal(const CountingSignal&) = delete;
    CountingSignal& operator=(const CountingSignal&) = delete;

    // Adds n wake-ups (callers pass 1, or a whole count of free slots) and wakes every waiter;
    // several waiters compete for the counts, each taking one. The sum saturates at the limits of
    // a signed 32-bit counter. Also counts after stop(), where it has no effect on waiters.
    void add(std::int32_t n);

    // Returns when a wake-up was taken or the signal is stopped; a stopped signal takes nothing.
    void wait();

    // As wait(), but gives up after `seconds`: true when a wake-up was taken or the signal is
    // stopped, false when the time ran out (the counter is then unchanged). A wake that finds no
    // count starts a new full time-out, so a waiter that is woken often without getting a count
    // can wait longer than `seconds` in all. 0, a negative value or NaN gives up at once unless a
    // count is pending.
    bool waitFor(double seconds);

    // Releases every waiter for good and drops the pending counts.
    void stop();

    // Back to the state after construction (no pending counts, not stopped), so that an owner
    // that stopped its worker can start a new one on the same signal.
    void reset();

    std::int32_t pendingCount() const; // wake-ups posted and not yet taken
    bool isWaiting() const; // true while a thread sleeps in a wait
    bool isStopped() const;

private:
    // Takes one count unless stopped; the caller holds `mutex` and has seen counter > 0.
    void takeLocked() noexcept;

    mutable std::mutex mutex;
    std::condition_variable condition;
    std::int32_t counter = 0; // wake-ups posted and not yet taken
    bool waiting = false; // true while a thread sleeps on `condition`
    bool stopped = false; // set by stop(); only reset() clears it
};
