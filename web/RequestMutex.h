#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// The web server's request mutex: serialises the request passes of the workers, with bounded
// waits. Built on a plain mutex and a condition variable rather than std::timed_mutex, whose
// timed wait goes through a pthread call that the thread sanitizer cannot follow.
class RequestMutex {
public:
    void lock()
    {
        std::unique_lock guard(mutex_);
        free_.wait(guard, [this] { return !held_; });
        held_ = true;
    }
    bool try_lock()
    {
        std::lock_guard guard(mutex_);
        if (held_)
            return false;
        held_ = true;
        return true;
    }
    template <class Rep, class Period> bool try_lock_for(const std::chrono::duration<Rep, Period>& wait)
    {
        std::unique_lock guard(mutex_);
        if (!free_.wait_for(guard, wait, [this] { return !held_; }))
            return false;
        held_ = true;
        return true;
    }
    void unlock()
    {
        {
            std::lock_guard guard(mutex_);
            held_ = false;
        }
        free_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable free_;
    bool held_ = false;
};
