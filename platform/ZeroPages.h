#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform {

// Anonymous memory from the system, `bytes` long, reading as zeros; null when there is none.
// Nothing is written here: each page is mapped when it is first touched.
void* mapZeroPages(std::size_t bytes) noexcept;
void unmapZeroPages(void* block, std::size_t bytes) noexcept;
// Gives the whole pages within [block, block + bytes) of such memory back to the system: they read
// as zeros again and cost nothing until they are next touched.
void releaseZeroPages(void* block, std::size_t bytes) noexcept;

// A shared file mapping of this process: its address range and the file's inode.
struct SharedMapping {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    std::uint64_t inode = 0;
    bool removed = false; // the file is gone from its folder
    bool operator==(const SharedMapping&) const = default;
};

// The shared mappings of files whose path starts with `pathPrefix`, as they stand now.
std::vector<SharedMapping> sharedMappings(std::string_view pathPrefix);

// Puts zero pages, mapped on first touch, in place of each of `mappings` that still maps the
// same file, now removed, and takes it out of the list; returns the bytes replaced. A removed
// file's pages stay in memory for as long as anything maps it, and a mapping that threads left
// behind in a library may still reach cannot simply go: those threads then read zeros instead
// of faulting.
std::size_t replaceRemovedSharedMappings(std::vector<SharedMapping>& mappings);

// A file a shared object was loaded from: its load address and the file's inode.
struct LoadedFile {
    std::uintptr_t begin = 0;
    std::uint64_t inode = 0;
};

// Drops from this process the resident pages of the read-only mappings of each of `files` (the
// run of mappings of its inode that starts at its load address) in which no page was ever
// written: a later touch reads the same bytes from the file again, and the page cache keeps
// them meanwhile. Returns the bytes that were resident.
std::size_t dropLoadedFilePages(const std::vector<LoadedFile>& files);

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
