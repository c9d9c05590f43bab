/*
 * Hands out, takes back and swaps memory pages through mmap and madvise, and reads the process's
 * own mapping tables under /proc/self to find which ranges to act on. The anonymous-block
 * functions work on the address and length the caller passes. The two functions that alter file
 * mappings first take a full snapshot of the table, then match the caller's entries against it by
 * address and inode, so a range that has since been reused by another file is left alone. Failures
 * show up as null or as bytes missing from the returned total.
 */
#include "platform/ZeroPages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <string>

namespace platform {

void* mapZeroPages(std::size_t bytes) noexcept
{
    // mmap rejects a length of zero, so an empty request gets the same null as a failed one.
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

void releaseZeroPages(void* block, std::size_t bytes) noexcept
{
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // Rounds the start up and the end down, so partly covered pages keep their contents. With
    // 4,096-byte pages, a block at 0x1100 of 0x3000 bytes gives 0x2000 to 0x4000.
    const auto begin = (reinterpret_cast<std::uintptr_t>(block) + page - 1) / page * page;
    const auto end = (reinterpret_cast<std::uintptr_t>(block) + bytes) / page * page;
    // A range without a whole page has end at or below begin; the unsigned difference would then
    // be zero or wrap to a huge length.
    if (block != nullptr && end > begin)
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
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
        // %n does not count as a conversion, so a full match returns 4; pathAt stays 0 when
        // parsing stops before it.
        int pathAt = 0;
        // start-end perms offset dev inode path
        if (std::sscanf(
                line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %4s %*s %*s %llu %n", &m.begin, &m.end, mode, &inode, &pathAt)
                < 4
            || pathAt <= 0 || mode[3] != 's')
            continue;
        // Points into `line`, which the next getline overwrites: a visitor must copy the path to
        // keep it.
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
        // The caller's copy may date from before the file was removed, so the flag is set here to
        // match on range and inode whatever it said.
        SharedMapping gone = m;
        gone.removed = true;
        if (std::find(now.begin(), now.end(), gone) == now.end())
            return std::find_if(now.begin(), now.end(), [&](const SharedMapping& n) {
                return n.begin == m.begin && n.end == m.end && n.inode == m.inode;
            }) == now.end(); // no longer mapped at all: nothing to keep track of
        void* at = reinterpret_cast<void*>(m.begin);
        const std::size_t bytes = m.end - m.begin;
        // MAP_FIXED replaces the old mapping in the same call, without a separate unmap that would
        // leave the range open to another mapping. On failure the entry stays listed for a later
        // call.
        if (::mmap(at, bytes, PROT_READ | PROT_WRITE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)
            != at)
            return false;
        replaced += bytes;
        return true;
    });
    return replaced;
}

namespace {

// One mapping of /proc/self/smaps with the figures the page drop needs.
struct SmapsEntry {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    std::uint64_t inode = 0;
    bool writable = false;
    bool locked = false;
    long rss_kB = 0;
    long anonymous_kB = -1; // unknown until read
};

std::vector<SmapsEntry> smapsEntries()
{
    std::vector<SmapsEntry> entries;
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    while (std::getline(smaps, line)) {
        SmapsEntry e;
        char mode[5] = {};
        unsigned long long inode = 0;
        // A detail line cannot yield all four fields: "Anonymous:" gives the hex digit A and then
        // fails at the dash. Such lines belong to the last header read.
        if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %4s %*s %*s %llu", &e.begin, &e.end, mode, &inode)
            == 4) {
            e.inode = inode;
            e.writable = mode[1] == 'w';
            entries.push_back(e);
            continue;
        }
        if (entries.empty())
            continue;
        long kB = 0;
        if (std::sscanf(line.c_str(), "Rss: %ld kB", &kB) == 1)
            entries.back().rss_kB = kB;
        else if (std::sscanf(line.c_str(), "Anonymous: %ld kB", &kB) == 1)
            entries.back().anonymous_kB = kB;
        else if (line.starts_with("VmFlags:"))
            entries.back().locked = line.find(" lo") != std::string::npos;
    }
    return entries;
}

} // namespace

std::size_t dropLoadedFilePages(const std::vector<LoadedFile>& files)
{
    // Read the whole listing before changing anything.
    const std::vector<SmapsEntry> entries = smapsEntries();
    std::size_t dropped = 0;
    std::vector<std::uintptr_t> done; // runs of several files may meet
    for (const LoadedFile& file : files) {
        auto at = std::find_if(entries.begin(), entries.end(),
            [&](const SmapsEntry& e) { return e.begin == file.begin && e.inode == file.inode && file.inode != 0; });
        // Skipping a mapping still advances `next`, so a writable one in the middle does not end
        // the run; an address gap or another inode does.
        for (std::uintptr_t next = file.begin; at != entries.end() && at->begin == next && at->inode == file.inode;
             next = at->end, ++at) {
            // A written page of a private file mapping is the process's own copy (relocated
            // data, say): dropping it would bring the file's bytes back in its place.
            if (at->writable || at->locked || at->anonymous_kB != 0 || at->rss_kB == 0
                || std::find(done.begin(), done.end(), at->begin) != done.end())
                continue;
            done.push_back(at->begin);
            // madvise refuses locked ranges, hence the check above. The count comes from the
            // snapshot: an rss_kB of 12 adds 12,288 bytes.
            if (::madvise(reinterpret_cast<void*>(at->begin), at->end - at->begin, MADV_DONTNEED) == 0)
                dropped += static_cast<std::size_t>(at->rss_kB) * 1024;
        }
    }
    return dropped;
}

} // namespace platform
