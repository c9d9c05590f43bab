#pragma once

#include <cstdint>
#include <span>

// The values of one control-request group: value 0 is the group's identifier word, values 1
// to count follow it. Readers ask for values by position; a position past count (or past the
// array) was not received and is never read.
class ReceivedValues {
public:
    ReceivedValues(std::span<const std::int32_t> values, int count) noexcept
        : values_(values)
        , count_(count)
    {
    }

    // The index of the last received value (0 when only the identifier came).
    int count() const noexcept { return count_; }
    bool has(int position) const noexcept
    {
        return position >= 0 && position <= count_ && static_cast<std::size_t>(position) < values_.size();
    }
    // The value at a position; 0 for a position that was not received.
    std::int32_t at(int position) const noexcept
    {
        return has(position) ? values_[static_cast<std::size_t>(position)] : 0;
    }
    // A float sent as the decimal form of its IEEE single-precision bit pattern.
    float floatAt(int position) const noexcept;

private:
    std::span<const std::int32_t> values_;
    int count_;
};
