#include "platform/VectorState.h"

namespace platform {

void clearUpperVectorState() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    static const bool wide = __builtin_cpu_supports("avx");
    if (wide)
        asm volatile("vzeroupper" ::: "memory");
#endif
}

} // namespace platform
