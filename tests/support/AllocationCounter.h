#pragma once

#include <cstdint>

namespace zoztest {

// Counts heap allocations and releases made by the calling thread. Linking this (any test that uses it) replaces
// the global operator new and delete of the whole test binary with counting forwarders to malloc;
// a binary can hold only one such replacement, so use this one rather than writing another.
//
//     zoztest::AllocationScope scope;
//     ... calls that must not allocate ...
//     EXPECT_EQ(scope.count(), 0u);
std::uint64_t allocationsOnThisThread() noexcept;
// Blocks given back through operator delete by the calling thread (null pointers not counted).
std::uint64_t releasesOnThisThread() noexcept;

class AllocationScope {
public:
    AllocationScope() noexcept
        : start_(allocationsOnThisThread())
        , releasesStart_(releasesOnThisThread())
    {
    }
    std::uint64_t count() const noexcept { return allocationsOnThisThread() - start_; }
    std::uint64_t releases() const noexcept { return releasesOnThisThread() - releasesStart_; }

private:
    std::uint64_t start_;
    std::uint64_t releasesStart_;
};

} // namespace zoztest
