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

bool x86_64v3Supported() noexcept
{
#if defined(__x86_64__)
    __builtin_cpu_init(); // may run before the library's own initialisation (static set-up)
#if defined(__clang__)
    // This compiler's check knows the level's features one by one, not the level's name; every
    // processor with these four has the rest of the level.
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("bmi")
        && __builtin_cpu_supports("bmi2");
#else
    return __builtin_cpu_supports("x86-64-v3");
#endif
#else
    return false;
#endif
}

bool x86_64v4Supported() noexcept
{
#if defined(__x86_64__)
    __builtin_cpu_init();
#if defined(__clang__)
    // The level's AVX-512 parts one by one, as for x86-64-v3 above; the level includes v3.
    return x86_64v3Supported() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")
        && __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("avx512dq")
        && __builtin_cpu_supports("avx512vl");
#else
    return __builtin_cpu_supports("x86-64-v4");
#endif
#else
    return false;
#endif
}

} // namespace platform
