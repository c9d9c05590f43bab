#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

// An object that real-time threads use and another thread may replace at any time, without the
// last reference ever going away on a real-time thread. A reader takes a Lease for one use: one
// atomic increment, one pointer load and one atomic decrement, no lock, no allocation, and no
// destructor run on the reader's side whatever happens meanwhile. The slot owns every object it
// is given; a replaced object is retired and released by a non-real-time caller (the next store,
// collect() or the slot's destructor) at a moment when no lease is out: any lease taken before the
// replacement has ended then, and every later one sees the new object.
//
// A sound-card callback holds a lease for one call of a hook, so a retired hook goes at the first
// store or collect() that falls between two calls. Readers on several threads share one count; it
// is zero whenever none of them is inside a use, which leaves room between any two reports.
template <class T> class RetiringSlot {
public:
    class Lease {
    public:
        Lease(Lease&& other) noexcept
            : object_(std::exchange(other.object_, nullptr))
            , readers_(std::exchange(other.readers_, nullptr))
        {
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Lease& operator=(Lease&&) = delete;
        ~Lease()
        {
            if (readers_ != nullptr)
                readers_->fetch_sub(1, std::memory_order_release);
        }

        T* get() const noexcept { return object_; }
        T* operator->() const noexcept { return object_; }
        T& operator*() const noexcept { return *object_; }
        explicit operator bool() const noexcept { return object_ != nullptr; }
        friend bool operator==(const Lease& lease, std::nullptr_t) noexcept { return lease.object_ == nullptr; }

    private:
        friend class RetiringSlot;
        Lease(T* object, std::atomic<std::uint32_t>* readers) noexcept
            : object_(object)
            , readers_(readers)
        {
        }

        T* object_;
        std::atomic<std::uint32_t>* readers_;
    };

    RetiringSlot() = default;
    RetiringSlot(const RetiringSlot&) = delete;
    RetiringSlot& operator=(const RetiringSlot&) = delete;
    // Every lease has ended by now: the owners stop their readers before the slot goes.
    ~RetiringSlot() = default;

    // The current object (null when none) for as long as the lease lives. Any thread; never waits.
    // Sequentially consistent with store's replacement and its look at the count: either the
    // replacing thread sees this lease counted, or this lease sees the new object.
    Lease lease() const noexcept
    {
        readers_.fetch_add(1, std::memory_order_seq_cst);
        return Lease(current_.load(std::memory_order_seq_cst), &readers_);
    }

    // Installs `next` (null: none) and retires the object it replaces. Not on a real-time thread:
    // it takes a mutex, may allocate, and runs the destructors of retired objects that no lease
    // can hold any more.
    void store(std::shared_ptr<T> next)
    {
        std::vector<std::shared_ptr<T>> released;
        {
            std::lock_guard lock(ownersMutex_);
            if (owner_)
                retired_.push_back(std::move(owner_));
            owner_ = std::move(next);
            current_.store(owner_.get(), std::memory_order_seq_cst);
            takeReleasableLocked(released);
        }
        // `released` ends here, outside the mutex, so a destructor may use the slot.
    }

    // Releases the retired objects that no lease can hold any more; returns how many are still
    // kept because a lease was out at this moment. Not on a real-time thread.
    std::size_t collect()
    {
        std::vector<std::shared_ptr<T>> released;
        std::lock_guard lock(ownersMutex_);
        takeReleasableLocked(released);
        return retired_.size();
    }

    // Retired objects not yet released (a test's and a status page's view).
    std::size_t retiredCount() const
    {
        std::lock_guard lock(ownersMutex_);
        return retired_.size();
    }

private:
    void takeReleasableLocked(std::vector<std::shared_ptr<T>>& released)
    {
        // Acquire (as part of seq_cst) pairs with each lease's release decrement: the uses of
        // the leases counted out happen before the objects' destructors.
        if (!retired_.empty() && readers_.load(std::memory_order_seq_cst) == 0)
            released.swap(retired_);
    }

    std::atomic<T*> current_{nullptr};
    mutable std::atomic<std::uint32_t> readers_{0};

    mutable std::mutex ownersMutex_; // setter side only; never taken by a lease
    std::shared_ptr<T> owner_;
    std::vector<std::shared_ptr<T>> retired_;
};
