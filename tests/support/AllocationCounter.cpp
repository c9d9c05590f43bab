/*
 * Replaces the global operator new and delete with forwarders to malloc, posix_memalign and free
 * that keep per-thread counts. The forms of new go through allocate or allocateAligned, and the
 * forms of delete through release. The totals are not reset here, so a caller measures a stretch
 * of code by the difference of two readings taken on one thread. A block freed on another thread
 * than the one that allocated it counts as a release there.
 */
#include "tests/support/AllocationCounter.h"

#include <cstdlib>
#include <new>

namespace {

// Constant-initialised, so touching it from operator new never needs dynamic TLS set-up.
thread_local std::uint64_t allocations = 0;
thread_local std::uint64_t releases = 0;

// One function serves plain and aligned blocks, because free takes what malloc and posix_memalign
// return alike.
void release(void* p) noexcept
{
    if (p != nullptr)
        ++releases;
    std::free(p);
}

void* allocate(std::size_t size) noexcept
{
    // Counted before the attempt, so an allocation that fails is counted too.
    ++allocations;
    // malloc(0) may return null, which the throwing forms would take for a failure; one byte gives
    // a real block.
    return std::malloc(size ? size : 1);
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) noexcept
{
    ++allocations;
    std::size_t a = static_cast<std::size_t>(alignment);
    // posix_memalign refuses an alignment below the size of a pointer: with 8-byte pointers a
    // request for 4 becomes 8, while 64 stays.
    if (a < sizeof(void*))
        a = sizeof(void*);
    void* p = nullptr;
    return ::posix_memalign(&p, a, size ? size : 1) == 0 ? p : nullptr;
}

} // namespace

namespace zoztest {

std::uint64_t allocationsOnThisThread() noexcept
{
    return allocations;
}

std::uint64_t releasesOnThisThread() noexcept
{
    return releases;
}

} // namespace zoztest

void* operator new(std::size_t size)
{
    if (void* p = allocate(size))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size)
{
    if (void* p = allocate(size))
        return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate(size);
}
void* operator new(std::size_t size, std::align_val_t alignment)
{
    if (void* p = allocateAligned(size, alignment))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment)
{
    if (void* p = allocateAligned(size, alignment))
        return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return allocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return allocateAligned(size, alignment);
}

void operator delete(void* p) noexcept
{
    release(p);
}
void operator delete[](void* p) noexcept
{
    release(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    release(p);
}
void operator delete(void* p, std::align_val_t) noexcept
{
    release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept
{
    release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept
{
    release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept
{
    release(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept
{
    release(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept
{
    release(p);
}
