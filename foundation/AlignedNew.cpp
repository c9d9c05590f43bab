#include "foundation/AlignedNew.h"

#include <cstdio>
#include <cstdlib>

namespace AlignedAllocation {

void* allocate(std::size_t size) noexcept
{
    void* block = nullptr;
    // posix_memalign has no multiple-of-alignment rule for the size (unlike aligned_alloc), and a
    // size of 0 still gives a block that release() accepts.
    if (posix_memalign(&block, alignment, size == 0 ? 1 : size) != 0 || block == nullptr) {
        std::fprintf(stderr, "Memory allocation of size %zu failed.\n", size);
        return nullptr;
    }
    return block;
}

void release(void* block) noexcept
{
    std::free(block); // free(nullptr) does nothing
}

} // namespace AlignedAllocation
