#pragma once

#include "reception/ReceptionSettings.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

// A periodic check on a thread of its own: once a tick it works out the whole seconds since its
// start time and calls fire() while they reach its period; restart() moves the start time to
// now. The period is not restarted by fire(), so once reached fire() runs at every tick until
// the next restart.
class Timer {
public:
    // onTick runs on the timer thread after every check, with the clock's time.
    Timer(std::int32_t periodSeconds, const ReceptionSettings& settings, std::function<void(std::int64_t)> onTick = {});
    virtual ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void restart() noexcept { startTime_.store(clock_(), std::memory_order_release); }
    // One check as the timer thread makes it; public so that tests can drive it step by step.
    void check();

    std::int64_t elapsedSeconds() const noexcept { return elapsedSeconds_.load(std::memory_order_acquire); }
    std::int32_t period() const noexcept { return period_; }

protected:
    virtual void fire() = 0;
    // A derived class starts the thread at the end of its constructor and stops it at the start
    // of its destructor, so that fire() never runs on a half-built or half-destroyed object.
    void startThread();
    void stopThread();

private:
    void run();

    std::function<std::int64_t()> clock_;
    std::function<void(std::int64_t)> onTick_;
    std::chrono::milliseconds tick_;
    int priority_;
    unsigned long long affinityMask_;
    std::int32_t period_;
    std::atomic<std::int64_t> startTime_;
    std::atomic<std::int64_t> elapsedSeconds_{0};

    std::mutex stopMutex_;
    std::condition_variable stopCondition_;
    bool running_ = false;
    bool firstPassDone_ = false; // the thread's first check has run (under stopMutex_)
    std::thread thread_;
};
