/*
 * Checks how the AVX2 and SSE2 flags follow from CPUID and XCR0 values. A table-driven source
 * answers the detection's queries with chosen registers, so the conditions can be tried one by one
 * whatever machine runs the test. The last test lets the detection look at the real processor.
 */
#include "platform/SystemFeatures.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// A processor described by a few register values.
class TableSource final : public platform::CpuInfoSource {
public:
    std::uint32_t highestLeaf = 7;
    std::uint32_t leaf1Ecx = 0;
    std::uint32_t leaf1Edx = 0;
    std::uint32_t leaf7Ebx = 0;
    std::uint64_t xcr0Value = 0;
    // Mutable because xcr0() is const in the interface and still has to record that it was called.
    mutable bool xcr0Read = false;

    // The leaf 1 and leaf 7 values are given out even when highestLeaf is lower, so the detection
    // itself has to respect the limit.
    platform::CpuidRegisters cpuid(std::uint32_t leaf, std::uint32_t) const override
    {
        platform::CpuidRegisters r;
        if (leaf == 0) {
            r.eax = highestLeaf;
        } else if (leaf == 1) {
            r.ecx = leaf1Ecx;
            r.edx = leaf1Edx;
        } else if (leaf == 7) {
            r.ebx = leaf7Ebx;
        }
        return r;
    }
    std::uint64_t xcr0() const override
    {
        xcr0Read = true;
        return xcr0Value;
    }
};

constexpr std::uint32_t sse2 = 1u << 26; // leaf 1 EDX
constexpr std::uint32_t osxsave = 1u << 27; // leaf 1 ECX
constexpr std::uint32_t avx = 1u << 28; // leaf 1 ECX
constexpr std::uint32_t avx2 = 1u << 5; // leaf 7 EBX

TEST(SystemFeaturesTest, EachFlagNeedsEveryPartOfItsCondition)
{
    // The first row meets every condition and each later row changes one input. In XCR0, bit 1
    // stands for the SSE state and bit 2 for the AVX state: 0x7 has both, 0x3 lacks bit 2 and 0x5
    // lacks bit 1. SSE2 depends only on leaf 1 and its own bit, so it survives all the AVX
    // failures.
    const struct {
        const char* why;
        std::uint32_t highestLeaf;
        std::uint32_t ecx;
        std::uint32_t edx;
        std::uint32_t ebx7;
        std::uint64_t xcr0;
        bool useAvx2;
        bool useSse2;
    } cases[] = {
        {"everything", 7, osxsave | avx, sse2, avx2, 0x7, true, true},
        {"highest leaf below 7: no AVX2", 6, osxsave | avx, sse2, avx2, 0x7, false, true},
        {"no OSXSAVE: the system does not save the AVX state", 7, avx, sse2, avx2, 0x7, false, true},
        {"no AVX", 7, osxsave, sse2, avx2, 0x7, false, true},
        {"the AVX state bit clear in XCR0", 7, osxsave | avx, sse2, avx2, 0x3, false, true},
        {"the SSE state bit clear in XCR0", 7, osxsave | avx, sse2, avx2, 0x5, false, true},
        {"AVX2 not reported", 7, osxsave | avx, sse2, 0, 0x7, false, true},
        {"no SSE2 but AVX2: the flags are independent", 7, osxsave | avx, 0, avx2, 0x7, true, false},
        {"highest leaf 0: nothing", 0, osxsave | avx, sse2, avx2, 0x7, false, false},
    };
    for (const auto& c : cases) {
        // A new source for each row, so that xcr0Read starts as false.
        TableSource source;
        source.highestLeaf = c.highestLeaf;
        source.leaf1Ecx = c.ecx;
        source.leaf1Edx = c.edx;
        source.leaf7Ebx = c.ebx7;
        source.xcr0Value = c.xcr0;
        const platform::SystemFeatures features = platform::detectSystemFeatures(source);
        EXPECT_EQ(features.useAvx2, c.useAvx2) << c.why;
        EXPECT_EQ(features.useSse2, c.useSse2) << c.why;
        // XGETBV is an invalid instruction until the system sets OSXSAVE, so a correct flag is not
        // enough here: XCR0 must not even be read.
        if ((c.ecx & osxsave) == 0) {
            EXPECT_FALSE(source.xcr0Read) << c.why << ": XGETBV would fault";
        }
    }
}

TEST(SystemFeaturesTest, ThisMachineHasSse2AfterDetection)
{
#if defined(__x86_64__)
    // Without a source argument the real registers are used. The returned value is dropped, as the
    // check goes through useSse2().
    platform::detectSystemFeatures();
    // SSE2 belongs to every x86-64 processor.
    EXPECT_TRUE(platform::useSse2());
#else
    GTEST_SKIP() << "not an x86-64 machine";
#endif
}

} // namespace
