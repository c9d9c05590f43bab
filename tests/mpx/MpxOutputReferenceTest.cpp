// The MPX rebuilding's transforms were cut and rearranged (corrections summed as spectra, scales
// folded into the masks, plans from measured wisdom), which changes the roundings but nothing
// else: its output must stay within -120 dB of what it was. A fixed stream with RDS, loud enough
// to keep the peak limiter working, goes through the whole block step with either modulator, with
// and without the high tilt; 16,384 output samples from 0.5 s on are compared with the output the
// step gave before the change (data/mpx-reference.f32, four runs of 16,384 little-endian floats in
// the order of the cases below). The pilot phases pass through no transform: they stay bit-exact.
// The frame step and the peak limiter are built for the baseline and for x86-64-v3: every build the
// processor runs is compared, and the builds with each other bit for bit.
#include "codec/KernelSet.h"
#include "dsp/RealFft.h"
#include "tests/mpx/MpxChain.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <vector>

namespace {

constexpr std::uint32_t window = 16'384;

std::uint64_t hashOf(const std::vector<float>& v)
{
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (float x : v) {
        const auto word = std::bit_cast<std::uint32_t>(x);
        for (int k = 0; k < 4; ++k) {
            h ^= (word >> (8 * k)) & 0xffu;
            h *= 0x100000001b3ull;
        }
    }
    return h;
}

struct Case {
    const char* name;
    bool enhanced;
    bool highTilt;
};

constexpr Case cases[] = {
    {"1024", false, false},
    {"8192", true, false},
    {"1024_high_tilt", false, true},
    {"8192_high_tilt", true, true},
};

// The hash of the window's pilot phases, the same in every case.
constexpr std::uint64_t phaseHash = 0x83627eff6db9f353ull;

std::vector<float> reference()
{
    std::vector<float> samples(std::size(cases) * window);
    std::ifstream file(ZOZ_MPX_REFERENCE_FILE, std::ios::binary);
    file.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
    if (!file)
        samples.clear();
    static_assert(std::endian::native == std::endian::little);
    return samples;
}

// Energy of the difference over energy of the reference, in dB.
double differenceDb(const float* out, const float* ref, std::uint32_t n)
{
    double difference = 0.0;
    double energy = 0.0;
    for (std::uint32_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(out[i]) - ref[i];
        difference += d * d;
        energy += static_cast<double>(ref[i]) * ref[i];
    }
    return difference == 0.0 ? -400.0 : 10.0 * std::log10(difference / energy);
}

// Runs every case with every instruction-set build of the MPX kernels that this processor can
// run and compares it with the reference; the builds must also agree bit for bit. `wisdom` says
// whether the modulators' transforms must have come from wisdom.
void compareWithReference(bool wisdom)
{
    const std::vector<float> ref = reference();
    ASSERT_EQ(ref.size(), std::size(cases) * window) << "cannot read " << ZOZ_MPX_REFERENCE_FILE;
    const KernelSet chosen = activeKernelSet();
    std::vector<std::vector<float>> baselineOutput(std::size(cases));
    for (const KernelSet set : {KernelSet::baseline, KernelSet::x86_64_v3, KernelSet::x86_64_v4}) {
        const char* setName = set == KernelSet::baseline ? "baseline"
            : set == KernelSet::x86_64_v3                ? "x86-64-v3"
                                                         : "x86-64-v4";
        if (!selectKernelSet(set)) {
            std::printf("the %s kernels are not checked: this processor cannot run them\n", setName);
            continue;
        }
        SCOPED_TRACE(setName);
        for (std::size_t k = 0; k < std::size(cases); ++k) {
            const Case& c = cases[k];
            SCOPED_TRACE(c.name);
            mpxtest::Chain chain;
            chain.settings.enhancedStream = c.enhanced;
            chain.settings.highTiltOn = c.highTilt;
            chain.settings.highTiltRc = 3.0f;
            chain.codec[0] = [](double t) { return 0.9 * std::sin(2.0 * mpxtest::pi * 1'100.0 * t); };
            chain.codec[1] = [](double t) { return -0.7 * std::sin(2.0 * mpxtest::pi * 2'900.0 * t); };
            chain.codec[2] = [](double t) { return 0.05 * std::sin(2.0 * mpxtest::pi * 700.0 * t); };
            chain.stream(0, 0.7, 0.8f);
            std::vector<float> mpx;
            std::vector<float> phase;
            const auto half = static_cast<std::uint32_t>(chain.rate / 2);
            const bool read = chain.read(half, window, mpx, phase);
            EXPECT_TRUE(read);
            if (!read)
                continue;
            // The limiter must have had work: otherwise the comparison would not reach its stages.
            float peak = 0.0f;
            for (float x : mpx)
                peak = std::max(peak, std::abs(x));
            EXPECT_GT(peak, 0.79f);
            const double db = differenceDb(mpx.data(), ref.data() + k * window, window);
            std::printf(
                "%s%s, %s kernels: output %.1f dB from before\n", c.name, wisdom ? " (wisdom)" : "", setName, db);
            EXPECT_LT(db, -120.0) << "the MPX output changed";
            EXPECT_EQ(hashOf(phase), phaseHash) << "the pilot phases changed";
            if (set == KernelSet::baseline)
                baselineOutput[k] = mpx;
            else
                EXPECT_EQ(hashOf(mpx), hashOf(baselineOutput[k])) << "the kernel builds differ";
        }
    }
    selectKernelSet(chosen);
}

TEST(MpxOutputReference, WithEstimatedPlansStaysWithin120DbOfBefore)
{
    RealFft::forgetWisdom();
    compareWithReference(false);
}

TEST(MpxOutputReference, WithPlansFromWisdomStaysWithin120DbOfBefore)
{
    ASSERT_TRUE(RealFft::importWisdom(ZOZ_FFT_WISDOM_FILE)) << "no wisdom in " << ZOZ_FFT_WISDOM_FILE;
    // Every size the two modulators use, 256 to 32,768 points, still in the wisdom after a chain
    // made its plans (some of them estimated on purpose).
    {
        mpxtest::Chain chain;
    }
    for (int order : {8, 10, 11, 12, 13, 14, 15}) {
        const RealFft fft(order);
        EXPECT_TRUE(fft.fromWisdom()) << "order " << order;
    }
    compareWithReference(true);
    RealFft::forgetWisdom();
}

} // namespace
