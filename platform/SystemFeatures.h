#pragma once

#include <cstdint>

// What the processor and the operating system offer the vectorised kernels: AVX2 (when the
// system also saves the AVX register state) and SSE2. Asked once when the decoder is built; the
// kernels that come in AVX2, SSE2 and plain variants read the flags at every call.
namespace platform {

struct CpuidRegisters {
    std::uint32_t eax = 0;
    std::uint32_t ebx = 0;
    std::uint32_t ecx = 0;
    std::uint32_t edx = 0;
};

// Where the answers come from: the processor itself, or a table in tests.
class CpuInfoSource {
public:
    virtual ~CpuInfoSource() = default;
    virtual CpuidRegisters cpuid(std::uint32_t leaf, std::uint32_t subleaf) const = 0;
    // The extended control register 0 (XGETBV); asked only when OSXSAVE says it may be read.
    virtual std::uint64_t xcr0() const = 0;
};

struct SystemFeatures {
    bool useAvx2 = false;
    bool useSse2 = false;
};

// The features the source reports. A leaf above the highest standard leaf counts as absent.
SystemFeatures detectSystemFeatures(const CpuInfoSource& source) noexcept;

// Asks this machine's processor and stores the answer in the process-wide flags below.
void detectSystemFeatures() noexcept;

// The process-wide flags: false until detectSystemFeatures() has run.
bool useAvx2() noexcept;
bool useSse2() noexcept;

} // namespace platform
