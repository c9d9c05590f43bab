#include "dsp/ResampleRender.h"
#include "platform/VectorState.h"

#include <cstring>

namespace {

// Eight lanes of partial sums: one 256-bit register where the target has them, two 128-bit ones
// on the baseline; each lane's operations are the same either way.
using Lanes = float __attribute__((vector_size(32)));

using Quad = float __attribute__((vector_size(16)));

// ((s0 + s4) + (s1 + s5)) + ((s2 + s6) + (s3 + s7)): the halves added lane by lane, then pairs.
[[gnu::always_inline]] inline float reduce(const Lanes& s) noexcept
{
    const Quad t = __builtin_shufflevector(s, s, 0, 1, 2, 3) + __builtin_shufflevector(s, s, 4, 5, 6, 7);
    const Quad u = t + __builtin_shufflevector(t, t, 1, 0, 3, 2);
    return u[0] + u[2];
}

// Groups is the taps' eight-lane groups when known when compiled (the usual 13 taps: 2), else 0
// and read from the stride.
template <int C, int Groups>
[[gnu::always_inline]] inline std::uint32_t renderLoop(
    const ResampleRender& r, float* out, std::uint32_t count, double& position) noexcept
{
    const std::int32_t n = r.halfWidth;
    const std::int32_t stride = Groups != 0 ? 8 * Groups : r.stride;
    const std::uint32_t mask = r.ringMask;
    const std::uint32_t writeIndex = r.writeIndex;
    const double step = r.step;
    const std::int32_t phases = r.phases;
    const float* const table = r.table;
    const float* planes[C];
    for (int c = 0; c < C; ++c)
        planes[c] = r.planes[c];
    const double ringFrames = static_cast<double>(mask) + 1.0;
    double at = position;
    std::uint32_t j = 0;
    for (; j < count; ++j) {
        const auto i = static_cast<std::uint32_t>(at);
        if (((writeIndex - i) & mask) <= static_cast<std::uint32_t>(n))
            break;
        const auto phase = static_cast<float>((at - i) * phases);
        const std::int32_t p
            = static_cast<std::int32_t>(phase) < phases - 1 ? static_cast<std::int32_t>(phase) : phases - 1;
        const float g = phase - static_cast<float>(p);
        const float* row0 = table + static_cast<std::size_t>(p) * static_cast<std::size_t>(stride);
        const float* row1 = row0 + stride;
        const std::uint32_t slot = (i - static_cast<std::uint32_t>(n)) & mask;
        Lanes sums[C] = {};
        for (std::int32_t t = 0; t < stride; t += 8) {
            Lanes a, b;
            std::memcpy(&a, row0 + t, sizeof a);
            std::memcpy(&b, row1 + t, sizeof b);
            const Lanes w = a + g * (b - a);
            for (int c = 0; c < C; ++c) {
                Lanes x;
                std::memcpy(&x, planes[c] + slot + t, sizeof x);
                sums[c] += w * x;
            }
        }
        // The rows are normalised, so the interpolated weights sum to 1 within rounding: no
        // division by their sum.
        for (int c = 0; c < C; ++c)
            out[static_cast<std::size_t>(j) * C + c] = reduce(sums[c]);
        at += step;
        if (at >= ringFrames)
            at -= ringFrames;
    }
    position = at;
    return j;
}

template <int C>
[[gnu::always_inline]] inline std::uint32_t renderChannels(
    const ResampleRender& r, float* out, std::uint32_t count, double& position) noexcept
{
    return r.stride == 16 ? renderLoop<C, 2>(r, out, count, position) : renderLoop<C, 0>(r, out, count, position);
}

std::uint32_t renderBaseline(
    const ResampleRender& r, float* out, std::uint32_t count, int channels, double& position) noexcept
{
    return channels == 1 ? renderChannels<1>(r, out, count, position) : renderChannels<2>(r, out, count, position);
}

#if defined(__x86_64__)
[[gnu::target("arch=x86-64-v3")]] std::uint32_t renderWide(
    const ResampleRender& r, float* out, std::uint32_t count, int channels, double& position) noexcept
{
    return channels == 1 ? renderChannels<1>(r, out, count, position) : renderChannels<2>(r, out, count, position);
}
#endif

using RenderFunction = std::uint32_t (*)(const ResampleRender&, float*, std::uint32_t, int, double&) noexcept;

bool wideSupported() noexcept
{
    return platform::x86_64v3Supported();
}

// The baseline from the start (constant initialisation), the widest supported chosen before
// main runs; written again only by selectWide, which tests call between renders.
constinit RenderFunction active = renderBaseline;
constinit bool activeWide = false;
const bool widestChosen = [] {
    ResampleRender::selectWide(true);
    return true;
}();

} // namespace

std::uint32_t ResampleRender::render(float* out, std::uint32_t count, int channels, double& position) const noexcept
{
    return active(*this, out, count, channels, position);
}

bool ResampleRender::selectWide(bool wide) noexcept
{
    if (!wide) {
        active = renderBaseline;
        activeWide = false;
        return true;
    }
#if defined(__x86_64__)
    if (wideSupported()) {
        active = renderWide;
        activeWide = true;
        return true;
    }
#endif
    return false;
}

bool ResampleRender::wideInUse() noexcept
{
    return activeWide;
}
