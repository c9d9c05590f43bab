#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <type_traits>

// Serialises updates of shared state that real-time threads make, without ever making one of them
// wait. A caller that finds the state free applies its update at once (after any that others left
// behind); a caller that finds it busy leaves its update in a small lock-free store, and the
// thread that holds the state applies it before letting go. Updates are applied in the order they
// were handed in, each exactly once, on whichever thread holds the state at the time.
//
// Nothing is left behind unapplied: a caller that stores an update tries the lock again after
// storing, and a holder looks again after unlocking, so one of them always sees it (both sides use
// sequentially consistent operations, which is what makes this store-then-check pattern hold).
// Only when more than Capacity updates pile up during one holder's work is an update dropped; the
// drop is counted.
//
// Every caller must pass the same apply function, since a stored update may be applied by another
// caller's thread. Item must be trivially copyable.
template <typename Item, std::size_t Capacity> class TryLockCombiner {
    static_assert(Capacity >= 2 && (Capacity & (Capacity - 1)) == 0, "capacity must be a power of two");
    static_assert(std::is_trivially_copyable_v<Item>);

public:
    TryLockCombiner() noexcept
    {
        for (std::size_t i = 0; i < Capacity; ++i)
            cells_[i].sequence.store(i, std::memory_order_relaxed);
    }
    TryLockCombiner(const TryLockCombiner&) = delete;
    TryLockCombiner& operator=(const TryLockCombiner&) = delete;

    // Applies the item now or leaves it for the current holder. Never waits. False only when the
    // item had to be stored and the store was full.
    template <typename Apply> bool submit(const Item& item, Apply&& apply) noexcept
    {
        if (tryLock()) {
            applyStored(apply);
            if (storeEmpty()) {
                apply(item);
                unlock();
                applyWhileStored(apply);
                return true;
            }
            // The oldest stored item is still being written by its producer: this one goes
            // behind it, so that a producer's items keep their order.
            unlock();
        }
        const bool stored = store(item);
        if (!stored)
            dropped_.fetch_add(1, std::memory_order_relaxed);
        applyWhileStored(apply);
        return stored;
    }

    // Runs fn with the state held, after the stored updates. Waits (yielding) for the state: only
    // for threads that may wait, such as the service thread or a test.
    template <typename Apply, typename Fn> void exclusive(Apply&& apply, Fn&& fn)
    {
        while (!tryLock())
            std::this_thread::yield();
        applyStored(apply);
        fn();
        unlock();
        applyWhileStored(apply);
    }

    // Applies whatever is stored, if the state is free. Never waits.
    template <typename Apply> void flush(Apply&& apply) noexcept { applyWhileStored(apply); }

    std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

private:
    struct Cell {
        std::atomic<std::size_t> sequence{0};
        Item item;
    };

    bool tryLock() noexcept { return !locked_.exchange(true); }
    void unlock() noexcept { locked_.store(false); }

    // Bounded multi-producer queue: a cell whose sequence equals the claim position is free for
    // that position; once written its sequence becomes position + 1; after it was applied it
    // becomes position + Capacity, free for the next lap.
    bool store(const Item& item) noexcept
    {
        std::size_t position = enqueuePosition_.load(std::memory_order_relaxed);
        Cell* cell = nullptr;
        for (;;) {
            cell = &cells_[position & (Capacity - 1)];
            const std::size_t sequence = cell->sequence.load(std::memory_order_acquire);
            const auto difference = static_cast<std::ptrdiff_t>(sequence - position);
            if (difference == 0) {
                if (enqueuePosition_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed))
                    break;
            } else if (difference < 0) {
                return false; // full: the oldest cell has not been applied yet
            } else {
                position = enqueuePosition_.load(std::memory_order_relaxed);
            }
        }
        cell->item = item;
        cell->sequence.store(position + 1);
        return true;
    }

    // No item claimed and not yet applied.
    bool storeEmpty() const noexcept { return enqueuePosition_.load() == dequeuePosition_.load(); }

    bool headReady() const noexcept
    {
        const std::size_t position = dequeuePosition_.load();
        return cells_[position & (Capacity - 1)].sequence.load() == position + 1;
    }

    // With the state held.
    template <typename Apply> void applyStored(Apply& apply) noexcept
    {
        for (;;) {
            const std::size_t position = dequeuePosition_.load(std::memory_order_relaxed);
            Cell& cell = cells_[position & (Capacity - 1)];
            if (cell.sequence.load(std::memory_order_acquire) != position + 1)
                return;
            apply(static_cast<const Item&>(cell.item));
            cell.sequence.store(position + Capacity, std::memory_order_release);
            dequeuePosition_.store(position + 1);
        }
    }

    template <typename Apply> void applyWhileStored(Apply& apply) noexcept
    {
        while (headReady()) {
            if (!tryLock())
                return; // the holder looks again after it unlocks
            applyStored(apply);
            unlock();
        }
    }

    std::atomic<bool> locked_{false};
    std::atomic<std::size_t> enqueuePosition_{0};
    std::atomic<std::size_t> dequeuePosition_{0};
    std::atomic<std::uint64_t> dropped_{0};
    Cell cells_[Capacity];
};
