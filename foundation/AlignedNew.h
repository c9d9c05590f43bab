#pragma once

#include <cstddef>

namespace AlignedAllocation {

// Every large processing object starts on a cache-line boundary, so that its sample buffers can
// be aligned for vector loads and two objects never share a line.
inline constexpr std::size_t alignment = 64;

// `size` bytes aligned to `alignment`, or null; on failure writes
// "Memory allocation of size <size> failed.\n" to standard error.
void* allocate(std::size_t size) noexcept;

// Releases a block from allocate(); null is accepted and ignored.
void release(void* block) noexcept;

} // namespace AlignedAllocation

// Base of the large processing objects: gives the derived class T its own 64-byte-aligned
// operator new and delete. The operator new is non-throwing, so a new-expression yields null
// (and constructs nothing) when memory runs out; the owner then goes on without the object and
// must test the pointer. Adds no data.
template <typename T> class AlignedNew {
public:
    static void* operator new(std::size_t size) noexcept
    {
        static_assert(alignof(T) <= AlignedAllocation::alignment, "AlignedNew gives at most 64-byte alignment");
        return AlignedAllocation::allocate(size);
    }

    static void operator delete(void* block) noexcept { AlignedAllocation::release(block); }
};
