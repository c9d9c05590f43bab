#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>

// Measures how fast a sample clock runs against the computer's monotonic clock, in audio seconds
// per wall-clock second (1.0 = nominal, above 1 = fast). The owner hands it one interval per
// block: the seconds of audio the block carried and the wall seconds since the previous block.
//
// A single interval is far too noisy to see a few parts per million, so the meter averages twice:
// the sums over a window of the last N intervals give one ratio (wall over audio) per update, and
// the mean of the last N such ratios is the result. Until both windows have filled once the
// meter has no result and says -1.0.
//
// One thread feeds and updates a meter. The ratio sum is an atomic 64-bit value because the
// published result crosses to other threads (the packet speed reaches the sound-card callback).
//
// N = 65,536 for the packet speed (1.5 MiB) and 32,768 for a sound card (768 KiB): embed it in
// an object on the heap.
template <std::uint32_t N> class SpeedMeter {
public:
    static_assert(N > 0);
    static constexpr std::uint32_t size = N;
    // Intervals dropped after a reset: the first ones span the restart (a reopened device, a skip
    // in the stream) and would bias the window for a long time.
    static constexpr std::int32_t warmUpIntervals = 128;

    SpeedMeter() noexcept { reset(); }
    SpeedMeter(const SpeedMeter&) = delete;
    SpeedMeter& operator=(const SpeedMeter&) = delete;

    // Empties both windows and restarts the warm-up; the cached result becomes 0.0. The window
    // entries themselves are left: one is read only after it was written again. lastClock stays.
    void reset() noexcept
    {
        pending_ = false;
        windowFull_ = false;
        ringFull_ = false;
        warmUp_ = warmUpIntervals;
        intervalIndex_ = 0;
        ratioIndex_ = 0;
        audioSum_ = 0.0;
        wallSum_ = 0.0;
        cached_ = 0.0;
        ratioSum_.store(0.0, std::memory_order_relaxed);
    }

    // One interval: `audioSeconds` of audio took `wallSeconds` of wall-clock time. Dropped while
    // the warm-up lasts; marks the meter pending either way.
    void addInterval(double audioSeconds, double wallSeconds) noexcept
    {
        if (warmUp_ > 0) {
            --warmUp_;
        } else {
            Interval& slot = intervals_[intervalIndex_];
            if (windowFull_) {
                audioSum_ -= slot.audioSeconds;
                wallSum_ -= slot.wallSeconds;
            }
            slot = {audioSeconds, wallSeconds};
            audioSum_ += audioSeconds;
            wallSum_ += wallSeconds;
            if (++intervalIndex_ == N) {
                intervalIndex_ = 0;
                windowFull_ = true;
            }
        }
        pending_ = true;
    }

    // Enters the window's present ratio into the ratio ring and returns the speed, or -1.0 while
    // either window has not filled once.
    double update() noexcept
    {
        if (!windowFull_)
            return -1.0;
        // An audio sum of 0 (blocks of 0 frames) must not divide by zero.
        const double ratio = wallSum_ / std::max(0.00001, audioSum_);
        double sum = ratioSum_.load(std::memory_order_relaxed);
        if (ringFull_)
            sum -= ratios_[ratioIndex_];
        ratios_[ratioIndex_] = ratio;
        sum += ratio;
        ratioSum_.store(sum, std::memory_order_relaxed);
        if (++ratioIndex_ == N) {
            ratioIndex_ = 0;
            ringFull_ = true;
        } else if (!ringFull_) {
            return -1.0;
        }
        // A sum below 1 (a clock stopped against the wall clock) gives N, not a larger number.
        return static_cast<double>(N) / std::max(1.0, ratioSum_.load(std::memory_order_relaxed));
    }

    // The speed: runs update() once for the intervals added since the last poll, otherwise
    // returns the cached result (0.0 right after a reset, -1.0 while there is no result).
    double poll() noexcept
    {
        if (pending_) {
            pending_ = false;
            cached_ = update();
        }
        return cached_;
    }

    // The clock reading (nanoseconds) that ended the previous interval, kept for the feeder.
    std::int64_t lastClock() const noexcept { return lastClock_; }
    void setLastClock(std::int64_t nanoseconds) noexcept { lastClock_ = nanoseconds; }

    bool pending() const noexcept { return pending_; }
    std::int32_t warmUpLeft() const noexcept { return warmUp_; }
    double ratioSum() const noexcept { return ratioSum_.load(std::memory_order_relaxed); }

private:
    struct Interval {
        double audioSeconds;
        double wallSeconds;
    };

    bool pending_ = false;
    std::int64_t lastClock_ = 0;
    double cached_ = 0.0;
    std::int32_t warmUp_ = warmUpIntervals;
    std::array<Interval, N> intervals_{};
    double audioSum_ = 0.0;
    double wallSum_ = 0.0;
    std::uint32_t intervalIndex_ = 0;
    bool windowFull_ = false;
    std::array<double, N> ratios_{};
    std::atomic<double> ratioSum_{0.0};
    std::uint32_t ratioIndex_ = 0;
    bool ringFull_ = false;
};
