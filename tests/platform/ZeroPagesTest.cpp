#include "platform/ZeroPages.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace {

// Pages of [begin, begin + bytes) that are resident.
std::size_t residentPages(const void* begin, std::size_t bytes)
{
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> map((bytes + page - 1) / page);
    if (::mincore(const_cast<void*>(begin), bytes, map.data()) != 0)
        return SIZE_MAX;
    std::size_t count = 0;
    for (unsigned char m : map)
        count += m & 1u;
    return count;
}

TEST(ZeroPagesTest, ReadsAsZerosAndTakesOnlyThePagesTouched)
{
    constexpr std::size_t count = 16u << 20; // 64 MB of floats
    platform::ZeroPages<float> ring(count);
    ASSERT_TRUE(ring);
    EXPECT_EQ(residentPages(ring.get(), count * sizeof(float)), 0u) << "nothing is cleared at construction";
    ring[count / 2] = 1.5f;
    ring[count - 1] = -2.0f;
    // Two pages, or two huge pages where the system backs the mapping with them.
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t resident = residentPages(ring.get(), count * sizeof(float));
    EXPECT_GE(resident, 2u);
    EXPECT_LE(resident, 2 * (std::size_t{2} << 20) / page);
    EXPECT_EQ(ring[0], 0.0f);
    EXPECT_EQ(ring[count / 2], 1.5f);

    // A move hands the memory over; the moved-from array is empty.
    platform::ZeroPages<float> moved(std::move(ring));
    EXPECT_FALSE(ring); // NOLINT(bugprone-use-after-move): the moved-from state is what is tested
    EXPECT_EQ(moved[count - 1], -2.0f);
    moved.reset();
    EXPECT_FALSE(moved);
    EXPECT_EQ(moved.get(), nullptr);
}

TEST(ZeroPagesTest, AnEmptyArrayHasNoMemory)
{
    platform::ZeroPages<std::uint8_t> none(0);
    EXPECT_FALSE(none);
    EXPECT_EQ(none.get(), nullptr);
}

} // namespace
