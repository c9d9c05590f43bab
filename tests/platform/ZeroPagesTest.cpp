#include "platform/ZeroPages.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <fstream>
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

// Resident kB of the mapping that starts at `begin`, from /proc/self/smaps; -1 when none does.
long residentKiB(const void* begin)
{
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool found = false;
    while (std::getline(smaps, line)) {
        std::uintptr_t start = 0;
        long kB = 0;
        if (std::sscanf(line.c_str(), "%" SCNxPTR "-", &start) == 1 && line.find(' ') != std::string::npos
            && line.find(" kB") == std::string::npos)
            found = start == reinterpret_cast<std::uintptr_t>(begin);
        else if (found && std::sscanf(line.c_str(), "Rss: %ld kB", &kB) == 1)
            return kB;
    }
    return -1;
}

// A copy of a library given up maps the library files again. Its code and read-only data are the
// file's bytes and may go; a page it wrote (relocated data made read-only afterwards, or data) is
// its own and must stay, or the file's bytes would come back in its place.
TEST(ZeroPagesTest, LoadedFilePagesAreDroppedOnlyWhereNoPageWasEverWritten)
{
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::string path = "/tmp/zoztest-loaded-" + std::to_string(::getpid());
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::vector<std::uint8_t> contents(4 * page);
    for (std::size_t i = 0; i < 4; ++i)
        std::fill_n(
            contents.begin() + static_cast<std::ptrdiff_t>(i * page), page, static_cast<std::uint8_t>(0x10 + i));
    ASSERT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    struct stat file { };
    ASSERT_EQ(::fstat(fd, &file), 0);
    auto map = [&](std::size_t bytes, int protection) {
        void* at = ::mmap(nullptr, bytes, protection, MAP_PRIVATE, fd, 0);
        return at == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(at);
    };
    std::uint8_t* code = map(4 * page, PROT_READ);
    std::uint8_t* relocated = map(2 * page, PROT_READ | PROT_WRITE);
    std::uint8_t* data = map(page, PROT_READ | PROT_WRITE);
    ::close(fd);
    ::unlink(path.c_str());
    ASSERT_TRUE(code != nullptr && relocated != nullptr && data != nullptr);
    unsigned sum = 0;
    for (std::size_t i = 0; i < 4; ++i)
        sum += code[i * page];
    EXPECT_EQ(sum, 0x10u + 0x11u + 0x12u + 0x13u);
    relocated[page] = 0x77;
    ASSERT_EQ(::mprotect(relocated, 2 * page, PROT_READ), 0);
    data[0] = 0x66;
    const long codeKiB = residentKiB(code);
    ASSERT_EQ(codeKiB, static_cast<long>(4 * page / 1024));

    const std::uint64_t inode = file.st_ino;
    auto at = [](const std::uint8_t* p) { return reinterpret_cast<std::uintptr_t>(p); };
    // Neither a place where no mapping starts nor another file's inode is touched.
    EXPECT_EQ(platform::dropLoadedFilePages({{at(code) + page, inode}, {at(code), inode + 1}}), 0u);
    EXPECT_EQ(residentKiB(code), codeKiB);

    const std::size_t dropped
        = platform::dropLoadedFilePages({{at(code), inode}, {at(relocated), inode}, {at(data), inode}});
    EXPECT_EQ(dropped, 4 * page);
    EXPECT_EQ(residentKiB(code), 0);
    EXPECT_GT(residentKiB(relocated), 0);
    EXPECT_GT(residentKiB(data), 0);
    // What was dropped reads as before; what was written is still there.
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(code[i * page + 7], 0x10 + i);
    EXPECT_EQ(relocated[0], 0x10);
    EXPECT_EQ(relocated[page], 0x77);
    EXPECT_EQ(data[0], 0x66);
    ::munmap(code, 4 * page);
    ::munmap(relocated, 2 * page);
    ::munmap(data, page);
}

} // namespace
