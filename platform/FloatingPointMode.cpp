/*
 * Changes only the subnormal bits of the calling thread's floating-point control register, through
 * a read and write pair chosen per processor at compile time.
 */
#include "platform/FloatingPointMode.h"

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace platform {

namespace {

#if defined(__x86_64__) || defined(__i386__)
constexpr unsigned long long flushBits = 0x8040; // MXCSR flush-to-zero (bit 15), denormals-are-zero (bit 6)
unsigned long long readMode() noexcept
{
    return _mm_getcsr();
}
void writeMode(unsigned long long mode) noexcept
{
    _mm_setcsr(static_cast<unsigned>(mode));
}
#elif defined(__aarch64__)
constexpr unsigned long long flushBits = 1ull << 24; // FPCR.FZ
unsigned long long readMode() noexcept
{
    unsigned long long v;
    asm volatile("mrs %0, fpcr" : "=r"(v));
    return v;
}
void writeMode(unsigned long long mode) noexcept
{
    asm volatile("msr fpcr, %0" ::"r"(mode));
}
#else
#error "no floating-point mode control for this processor"
#endif

} // namespace

void flushSubnormals() noexcept
{
    writeMode(readMode() | flushBits);
}

void keepSubnormals() noexcept
{
    writeMode(readMode() & ~flushBits);
}

bool subnormalsFlushed() noexcept
{
    // All the bits must be set: on x86, 0x8000 alone gives false.
    return (readMode() & flushBits) == flushBits;
}

SubnormalsKept::SubnormalsKept() noexcept
    : saved_(readMode())
{
    writeMode(saved_ & ~flushBits);
}

SubnormalsKept::~SubnormalsKept()
{
    // Puts back the whole register, not just the flush bits, so other mode changes made during the
    // scope are undone as well. It must run on the constructing thread, and nested scopes must end
    // in reverse order.
    writeMode(saved_);
}

} // namespace platform
