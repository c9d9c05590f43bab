#include "platform/ZeroPages.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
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

// A shared file mapping filled with `fill`, kept mapped until the end.
struct SharedFile {
    SharedFile(std::string path, std::size_t bytes, std::uint8_t fill)
        : path(std::move(path))
        , bytes(bytes)
    {
        const int fd = ::open(this->path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return;
        void* at = ::ftruncate(fd, static_cast<off_t>(bytes)) == 0
            ? ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
            : MAP_FAILED;
        ::close(fd);
        if (at == MAP_FAILED)
            return;
        data = static_cast<std::uint8_t*>(at);
        std::fill_n(data, bytes, fill);
    }
    ~SharedFile()
    {
        if (data != nullptr)
            ::munmap(data, bytes);
        ::unlink(path.c_str());
    }
    void remove() const { ::unlink(path.c_str()); }
    std::string path;
    std::size_t bytes;
    std::uint8_t* data = nullptr;
};

// The segments of a sound server that has gone stay resident for as long as a library copy left
// behind maps them. Only the mappings noted, and only once their files are removed, are let go:
// their place reads as zeros and takes no memory; a mapping noted while its file is still there
// waits for its removal; a removed file mapped later, or one not noted, keeps its contents.
TEST(ZeroPagesTest, NotedSharedMappingsAreReplacedByZeroPagesOnceTheirFilesAreRemoved)
{
    const std::string prefix = "/dev/shm/zoztest-" + std::to_string(::getpid()) + "-";
    constexpr std::size_t bytes = 4u << 20;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    SharedFile gone(prefix + "gone", bytes, 0x5a);
    SharedFile later(prefix + "later", bytes, 0x33);
    SharedFile other("/dev/shm/zoztestother-" + std::to_string(::getpid()), bytes, 0x44);
    ASSERT_NE(gone.data, nullptr);
    ASSERT_NE(later.data, nullptr);
    ASSERT_NE(other.data, nullptr);
    std::vector<platform::SharedMapping> noted = platform::sharedMappings(prefix);
    ASSERT_EQ(noted.size(), 2u);
    SharedFile newer(prefix + "newer", bytes, 0x66); // mapped after the note
    ASSERT_NE(newer.data, nullptr);
    ASSERT_EQ(residentPages(gone.data, bytes) * page, bytes);

    EXPECT_EQ(platform::replaceRemovedSharedMappings(noted), 0u) << "nothing removed yet";
    gone.remove();
    newer.remove();
    other.remove();
    EXPECT_EQ(platform::replaceRemovedSharedMappings(noted), bytes);
    EXPECT_EQ(residentPages(gone.data, bytes), 0u);
    EXPECT_EQ(gone.data[0], 0u);
    EXPECT_EQ(gone.data[bytes - 1], 0u);
    gone.data[17] = 9; // still writable: a thread left behind does not fault
    EXPECT_EQ(later.data[bytes - 1], 0x33);
    EXPECT_EQ(newer.data[bytes - 1], 0x66);
    EXPECT_EQ(other.data[bytes - 1], 0x44);
    ASSERT_EQ(noted.size(), 1u) << "the one still there is kept in mind";

    later.remove();
    EXPECT_EQ(platform::replaceRemovedSharedMappings(noted), bytes);
    EXPECT_EQ(later.data[0], 0u);
    EXPECT_TRUE(noted.empty());
}

} // namespace
