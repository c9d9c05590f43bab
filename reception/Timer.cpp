#include "reception/Timer.h"

#include "platform/Threads.h"

Timer::Timer(std::int32_t periodSeconds, const ReceptionSettings& settings, std::function<void(std::int64_t)> onTick)
    : clock_(settings.clock)
    , onTick_(std::move(onTick))
    , tick_(settings.timerTick)
    , priority_(settings.timerThreadPriority)
    , affinityMask_(settings.affinityMask & 0xffff'ffffull)
    , period_(periodSeconds)
    , startTime_(clock_())
{
}

Timer::~Timer()
{
    stopThread();
}

void Timer::check()
{
    const std::int64_t now = clock_();
    const std::int64_t elapsed = (now - startTime_.load(std::memory_order_acquire)) / 1'000'000'000;
    elapsedSeconds_.store(elapsed, std::memory_order_release);
    if (elapsed >= period_)
        fire();
    if (onTick_)
        onTick_(now);
}

void Timer::startThread()
{
    {
        std::lock_guard lock(stopMutex_);
        running_ = true;
    }
    thread_ = platform::startThread({"zoz-watchdog", priority_, affinityMask_}, [this] { run(); });
}

void Timer::stopThread()
{
    {
        std::lock_guard lock(stopMutex_);
        running_ = false;
    }
    stopCondition_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void Timer::run()
{
    std::unique_lock lock(stopMutex_);
    while (running_) {
        lock.unlock();
        check();
        lock.lock();
        stopCondition_.wait_for(lock, tick_, [this] { return !running_; });
    }
}
