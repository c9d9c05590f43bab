#pragma once

// An exponentially weighted average with a warm-up: the first `warmUpCount` values are dropped
// (settling transients), every later value x enters as
//     weight = weight * decay + gain,   sum = sum * decay + x * gain.
// In harmonic mode x enters as 1/x (0 is dropped) and the value is weight / sum, which averages
// rates measured as durations without the bias of averaging the reciprocals.
class SmoothedAverage {
public:
    // `decay` in (0, 1]: the weight of the past per value; `gain` > 0: the weight of a new one.
    SmoothedAverage(bool harmonic, double decay, double gain, int warmUpCount) noexcept
        : harmonic_(harmonic)
        , decay_(decay)
        , gain_(gain)
        , warmUpCount_(warmUpCount)
    {
    }

    void add(double x) noexcept
    {
        if (warmUpCount_ > 0) {
            --warmUpCount_;
            return;
        }
        if (harmonic_) {
            if (x == 0.0)
                return;
            x = 1.0 / x;
        }
        weight_ = weight_ * decay_ + gain_;
        sum_ = sum_ * decay_ + x * gain_;
    }

    // 0 until a value has entered (and, in harmonic mode, while the sum is 0).
    double value() const noexcept
    {
        if (weight_ <= 0.0)
            return 0.0;
        if (harmonic_)
            return sum_ == 0.0 ? 0.0 : weight_ / sum_;
        return sum_ / weight_;
    }

    // Starts over from a given state: weight and sum as given (the value is sum / weight) and the
    // next `warmUpCount` values dropped.
    void restart(double weight, double sum, int warmUpCount) noexcept
    {
        weight_ = weight;
        sum_ = sum;
        warmUpCount_ = warmUpCount;
    }
    void setWarmUpCount(int warmUpCount) noexcept { warmUpCount_ = warmUpCount; }

    bool harmonic() const noexcept { return harmonic_; }
    double weight() const noexcept { return weight_; }
    double sum() const noexcept { return sum_; }
    int warmUpCount() const noexcept { return warmUpCount_; }

private:
    bool harmonic_;
    double decay_;
    double gain_;
    double weight_ = 0.0;
    double sum_ = 0.0;
    int warmUpCount_;
};
