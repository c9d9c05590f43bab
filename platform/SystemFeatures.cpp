/*
 * Decides from CPUID and XCR0 whether AVX2 and SSE2 can be used, and keeps the answers in two
 * process-wide flags. The detectSystemFeatures that takes a source works only from the registers
 * it is handed; the one without arguments passes it the real processor and stores the result for
 * useAvx2 and useSse2. Off x86 nothing is stored and both stay false.
 */
#include "platform/SystemFeatures.h"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace platform {

namespace {

std::atomic<bool> avx2Flag{false};
std::atomic<bool> sse2Flag{false};

#if defined(__x86_64__) || defined(__i386__)
class ProcessorSource final : public CpuInfoSource {
public:
    CpuidRegisters cpuid(std::uint32_t leaf, std::uint32_t subleaf) const override
    {
        CpuidRegisters r;
        __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
        return r;
    }
    std::uint64_t xcr0() const override
    {
        std::uint32_t low = 0;
        std::uint32_t high = 0;
        // ECX selects register 0; the 64-bit value comes back split over EDX and EAX.
        __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
        return (static_cast<std::uint64_t>(high) << 32) | low;
    }
};
#endif

} // namespace

SystemFeatures detectSystemFeatures(const CpuInfoSource& source) noexcept
{
    SystemFeatures features;
    const std::uint32_t highestLeaf = source.cpuid(0, 0).eax;
    if (highestLeaf < 1)
        return features;
    const CpuidRegisters leaf1 = source.cpuid(1, 0);
    features.useSse2 = (leaf1.edx & (1u << 26)) != 0;
    const bool osxsave = (leaf1.ecx & (1u << 27)) != 0;
    const bool avx = (leaf1.ecx & (1u << 28)) != 0;
    // XGETBV raises an invalid-opcode fault unless OSXSAVE is set: ask it only then. Bits 1 and 2:
    // the system saves the SSE and the AVX register state on a thread switch.
    const bool avxState = osxsave && avx && (source.xcr0() & 0x6) == 0x6;
    // The leaf check comes first because a processor may answer a leaf above its highest with
    // another leaf's data.
    const bool avx2 = highestLeaf >= 7 && (source.cpuid(7, 0).ebx & (1u << 5)) != 0;
    // An XCR0 of 0x7 passes the mask above; 0x3 lacks the AVX state and gives false even where the
    // processor has AVX2.
    features.useAvx2 = avx2 && avxState;
    return features;
}

void detectSystemFeatures() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    const SystemFeatures features = detectSystemFeatures(ProcessorSource());
    avx2Flag.store(features.useAvx2);
    sse2Flag.store(features.useSse2);
#endif
}

bool useAvx2() noexcept
{
    // Relaxed suffices, as no other data is published through the flag.
    return avx2Flag.load(std::memory_order_relaxed);
}

bool useSse2() noexcept
{
    return sse2Flag.load(std::memory_order_relaxed);
}

} // namespace platform
