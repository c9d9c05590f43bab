#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

// One copy of a parameter's value. Values are set by web workers and the settings loader and
// read by the processing chain on other threads: scalars are relaxed atomics, texts are copied
// in and out under a short lock of their own (never held while waiting for anything else).
template <typename T> class ValueCell {
public:
    using Arg = T;

    explicit ValueCell(T initial = T{}) noexcept
        : value_(initial)
    {
    }
    ValueCell(const ValueCell&) = delete;
    ValueCell& operator=(const ValueCell&) = delete;

    T get() const noexcept { return value_.load(std::memory_order_relaxed); }
    void set(T value) noexcept { value_.store(value, std::memory_order_relaxed); }

private:
    std::atomic<T> value_;
};

template <> class ValueCell<std::string> {
public:
    using Arg = std::string_view;

    explicit ValueCell(std::string_view initial = {})
        : value_(initial)
    {
    }
    ValueCell(const ValueCell&) = delete;
    ValueCell& operator=(const ValueCell&) = delete;

    std::string get() const
    {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(std::string_view value)
    {
        std::string copy(value);
        std::lock_guard lock(mutex_);
        value_.swap(copy);
    }

private:
    mutable std::mutex mutex_;
    std::string value_;
};
