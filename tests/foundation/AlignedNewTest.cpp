#include "foundation/AlignedNew.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

// The impossible-size test asks the allocator for more than any address space holds. Under the
// sanitizers such a request aborts the process unless the allocator may return null, which is
// exactly the failure path under test; the hooks below set that option for this test binary.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1";
}
#endif
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options()
{
    return "allocator_may_return_null=1";
}
#endif

namespace {

// Standard error as the program wrote it, without the notes a sanitizer adds about the refused
// request ("==<pid>==WARNING: ... failed to allocate ...").
std::string withoutSanitizerNotes(const std::string& printed)
{
    std::string kept;
    std::size_t start = 0;
    while (start < printed.size()) {
        std::size_t end = printed.find('\n', start);
        end = end == std::string::npos ? printed.size() : end + 1;
        if (printed.compare(start, 2, "==") != 0)
            kept.append(printed, start, end - start);
        start = end;
    }
    return kept;
}

struct Probe : AlignedNew<Probe> {
    explicit Probe(int value)
        : value(value)
    {
        ++constructed;
    }
    ~Probe() { ++destroyed; }
    int value;
    char payload[200] = {};
    static inline int constructed = 0;
    static inline int destroyed = 0;
};

// A large processing object with a member that itself asks for cache-line alignment.
struct AlignedBlock : AlignedNew<AlignedBlock> {
    alignas(64) float samples[1000];
    char tail;
};

// More than any address space holds.
struct Huge : AlignedNew<Huge> {
    Huge() { ++constructed; }
    char bytes[std::numeric_limits<std::ptrdiff_t>::max() / 4];
    static inline int constructed = 0;
};

TEST(AlignedNewTest, ObjectsStartOnA64ByteBoundaryAndAreDestroyed)
{
    Probe::constructed = Probe::destroyed = 0;
    for (int i = 0; i < 16; ++i) {
        std::unique_ptr<Probe> probe(new Probe(i));
        ASSERT_NE(probe, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(probe.get()) % 64, 0u);
        EXPECT_EQ(probe->value, i);
    }
    auto* block = new AlignedBlock;
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block->samples) % 64, 0u);
    block->tail = 1; // the whole object is usable (AddressSanitizer checks the extent)
    delete block;
    EXPECT_EQ(Probe::constructed, 16);
    EXPECT_EQ(Probe::destroyed, 16);
}

TEST(AlignedNewTest, ImpossibleSizeReportsAndYieldsNullWithoutThrowing)
{
    const std::size_t impossible = std::numeric_limits<std::size_t>::max() / 2;
    testing::internal::CaptureStderr();
    void* block = Probe::operator new(impossible);
    const std::string printed = withoutSanitizerNotes(testing::internal::GetCapturedStderr());

    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(printed, "Memory allocation of size " + std::to_string(impossible) + " failed.\n");
    Probe::operator delete(block); // null: does nothing
}

TEST(AlignedNewTest, NewExpressionYieldsNullAndConstructsNothingWhenMemoryRunsOut)
{
    // The non-throwing operator new makes the new-expression itself yield null and skip the
    // constructor, which would otherwise run on null storage.
    testing::internal::CaptureStderr();
    Huge* huge = new Huge;
    const std::string printed = withoutSanitizerNotes(testing::internal::GetCapturedStderr());

    EXPECT_EQ(huge, nullptr);
    EXPECT_EQ(Huge::constructed, 0);
    EXPECT_EQ(printed, "Memory allocation of size " + std::to_string(sizeof(Huge)) + " failed.\n");
    delete huge; // deleting the null the owner received is harmless
}

} // namespace
