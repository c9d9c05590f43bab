#include "platform/ZeroPages.h"

#include <sys/mman.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <string>

namespace platform {

void* mapZeroPages(std::size_t bytes) noexcept
{
    if (bytes == 0)
        return nullptr;
    void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return block == MAP_FAILED ? nullptr : block;
}

void unmapZeroPages(void* block, std::size_t bytes) noexcept
{
    if (block != nullptr)
        ::munmap(block, bytes);
}

namespace {

// Every shared mapping listed for this process, with its path.
template <typename Visit> void visitSharedMappings(Visit&& visit)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    constexpr std::string_view removed = " (deleted)";
    while (std::getline(maps, line)) {
        SharedMapping m;
        char mode[5] = {};
        unsigned long long inode = 0;
        int pathAt = 0;
        // start-end perms offset dev inode path
        if (std::sscanf(
                line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %4s %*s %*s %llu %n", &m.begin, &m.end, mode, &inode, &pathAt)
                < 4
            || pathAt <= 0 || mode[3] != 's')
            continue;
        std::string_view path(line.c_str() + pathAt);
        m.inode = inode;
        m.removed = path.ends_with(removed);
        if (m.removed)
            path.remove_suffix(removed.size());
        visit(m, path);
    }
}

} // namespace

std::vector<SharedMapping> sharedMappings(std::string_view pathPrefix)
{
    std::vector<SharedMapping> found;
    visitSharedMappings([&](const SharedMapping& m, std::string_view path) {
        if (path.starts_with(pathPrefix))
            found.push_back(m);
    });
    return found;
}

std::size_t replaceRemovedSharedMappings(std::vector<SharedMapping>& mappings)
{
    // Read the whole listing before changing anything: it changes with each mapping.
    std::vector<SharedMapping> now;
    visitSharedMappings([&](const SharedMapping& m, std::string_view) { now.push_back(m); });
    std::size_t replaced = 0;
    std::erase_if(mappings, [&](const SharedMapping& m) {
        SharedMapping gone = m;
        gone.removed = true;
        if (std::find(now.begin(), now.end(), gone) == now.end())
            return std::find_if(now.begin(), now.end(), [&](const SharedMapping& n) {
                return n.begin == m.begin && n.end == m.end && n.inode == m.inode;
            }) == now.end(); // no longer mapped at all: nothing to keep track of
        void* at = reinterpret_cast<void*>(m.begin);
        const std::size_t bytes = m.end - m.begin;
        if (::mmap(at, bytes, PROT_READ | PROT_WRITE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)
            != at)
            return false;
        replaced += bytes;
        return true;
    });
    return replaced;
}

} // namespace platform
