#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

namespace platform {

// Anonymous memory from the system, `bytes` long, reading as zeros; null when there is none.
// Nothing is written here: each page is mapped when it is first touched.
void* mapZeroPages(std::size_t bytes) noexcept;
void unmapZeroPages(void* block, std::size_t bytes) noexcept;

// An array of `count` zero-valued T whose pages are mapped on first touch: a large ring that the
// settings use only in part costs memory (and clearing) for that part alone, and its
// construction clears nothing.
template <typename T> class ZeroPages {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    ZeroPages() noexcept = default;
    explicit ZeroPages(std::size_t count) noexcept
        : data_(static_cast<T*>(mapZeroPages(count * sizeof(T))))
        , count_(data_ != nullptr ? count : 0)
    {
    }
    ZeroPages(ZeroPages&& other) noexcept
        : data_(std::exchange(other.data_, nullptr))
        , count_(std::exchange(other.count_, 0))
    {
    }
    ZeroPages& operator=(ZeroPages&& other) noexcept
    {
        std::swap(data_, other.data_);
        std::swap(count_, other.count_);
        return *this;
    }
    ZeroPages(const ZeroPages&) = delete;
    ZeroPages& operator=(const ZeroPages&) = delete;
    ~ZeroPages() { unmapZeroPages(data_, count_ * sizeof(T)); }

    T* get() const noexcept { return data_; }
    T& operator[](std::size_t i) const noexcept { return data_[i]; }
    explicit operator bool() const noexcept { return data_ != nullptr; }
    void reset() noexcept { ZeroPages().swapWith(*this); }

private:
    void swapWith(ZeroPages& other) noexcept
    {
        std::swap(data_, other.data_);
        std::swap(count_, other.count_);
    }

    T* data_ = nullptr;
    std::size_t count_ = 0;
};

} // namespace platform
