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
        firstPassDone_ = false;
    }
    thread_ = platform::startThread({"zoz-watchdog", priority_, affinityMask_}, [this] { run(); });
    // The thread checks once as it starts. Waiting for that first check keeps it from landing at
    // an arbitrary later moment (after the owner has already acted on the clock), so the sequence
    // of checks and their elapsed seconds does not depend on how fast the thread got going.
    std::unique_lock lock(stopMutex_);
    stopCondition_.wait(lock, [this] { return firstPassDone_ || !running_; });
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
        if (!firstPassDone_) {
            firstPassDone_ = true;
            stopCondition_.notify_all();
        }
        stopCondition_.wait_for(lock, tick_, [this] { return !running_; });
    }
}
