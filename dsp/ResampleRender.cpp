#include "dsp/ResampleRender.h"
#include "platform/VectorState.h"

#include <cstring>

namespace {

// Eight lanes of partial sums: one 256-bit register where the target has them, two 128-bit ones
// on the baseline; each lane's operations are the same either way.
using Lanes = float __attribute__((vector_size(32)));

using Quad = float __attribute__((vector_size(16)));

// Read positions in fixed point, 32 fractional bits: the integer part is the ring slot, the
// fraction picks the phase row and the weight between two rows with integer operations only.
// The steps rate control sets (0.5 to 2 in single precision) are exact in it, as they were in
// double precision.
constexpr double fixedOne = 4'294'967'296.0;

// ((s0 + s4) + (s1 + s5)) + ((s2 + s6) + (s3 + s7)): the halves added lane by lane, then pairs.
[[gnu::always_inline]] inline float reduce(const Lanes& s) noexcept
{
    const Quad t = __builtin_shufflevector(s, s, 0, 1, 2, 3) + __builtin_shufflevector(s, s, 4, 5, 6, 7);
    const Quad u = t + __builtin_shufflevector(t, t, 1, 0, 3, 2);
    return u[0] + u[2];
}

// The halves of two frames' sums added lane by lane: frame a's four in lanes 0-3, b's in 4-7.
// (Results by reference: a wide vector returned by value is a different calling convention on
// the two builds.)
[[gnu::always_inline]] inline void halves(const Lanes& a, const Lanes& b, Lanes& t) noexcept
{
    t = __builtin_shufflevector(a, b, 0, 1, 2, 3, 8, 9, 10, 11)
        + __builtin_shufflevector(a, b, 4, 5, 6, 7, 12, 13, 14, 15);
}

// Neighbouring lanes added: [x0 + x1, x2 + x3, y0 + y1, y2 + y3] in each 128-bit half.
[[gnu::always_inline]] inline void pairs(const Lanes& x, const Lanes& y, Lanes& u) noexcept
{
    u = __builtin_shufflevector(x, y, 0, 2, 8, 10, 4, 6, 12, 14)
        + __builtin_shufflevector(x, y, 1, 3, 9, 11, 5, 7, 13, 15);
}

// reduce() of eight frames at once, each frame's sum in the same order of additions, so that a
// frame's result does not depend on whether it was rendered alone or in a group; the shuffles
// are shared by the group instead of spent per frame. t holds halves() of frames 0 and 1, 2 and
// 3, 4 and 5, 6 and 7.
[[gnu::always_inline]] inline void reduceEight(const Lanes* t, Lanes& out) noexcept
{
    // pairs of two halves: [u0 u2 of frames a, c | u0 u2 of frames b, d] with u0 = t0 + t1 and
    // u2 = t2 + t3.
    Lanes u0123, u4567, v;
    pairs(t[0], t[1], u0123); // frames 0 2 | 1 3
    pairs(t[2], t[3], u4567); // frames 4 6 | 5 7
    pairs(u0123, u4567, v); // frames 0 2 4 6 | 1 3 5 7
    out = __builtin_shufflevector(v, v, 0, 4, 1, 5, 2, 6, 3, 7);
}

// The weighted sums of one frame, per channel: row holds the weights of the phase below the
// position, then their differences to the next phase's; g is the weight between the two.
template <int C, int Groups>
[[gnu::always_inline]] inline void frameSums(
    Lanes* s, const float* row, std::int32_t stride, float g, const float* const* planes, std::uint32_t slot) noexcept
{
    const std::int32_t taps = Groups != 0 ? 8 * Groups : stride;
    const auto group = [&](std::int32_t t, Lanes* products) {
        Lanes a, d;
        std::memcpy(&a, row + t, sizeof a);
        std::memcpy(&d, row + taps + t, sizeof d);
        const Lanes w = a + g * d;
        for (int c = 0; c < C; ++c) {
            Lanes x;
            std::memcpy(&x, planes[c] + slot + t, sizeof x);
            products[c] = w * x;
        }
    };
    group(0, s);
    for (std::int32_t t = 8; t < taps; t += 8) {
        Lanes p[C];
        group(t, p);
        for (int c = 0; c < C; ++c)
            s[c] += p[c];
    }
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
    const auto phases = static_cast<std::uint64_t>(r.phases);
    const float* const table = r.table;
    const std::size_t rowStride = 2 * static_cast<std::size_t>(stride);
    const float* planes[C];
    for (int c = 0; c < C; ++c)
        planes[c] = r.planes[c];

    // A position or step outside what the ring can hold never reaches a conversion.
    const double ringFrames = static_cast<double>(mask) + 1.0;
    if (!(position >= 0.0 && position < ringFrames))
        position = 0.0;
    const double step = r.step > 1.0 / fixedOne ? (r.step < ringFrames / 2 ? r.step : ringFrames / 2) : 1.0 / fixedOne;
    const std::uint64_t positionMask = (static_cast<std::uint64_t>(mask) << 32) | 0xffff'ffffu;
    std::uint64_t at = static_cast<std::uint64_t>(position * fixedOne);
    const auto stepFixed = static_cast<std::uint64_t>(step * fixedOne);

    // The frames whose kernel ends before the write index, counted at once rather than tested
    // per frame: the read slot may move on from the first one by less than d - n, d being the
    // first one's distance to the write index.
    const auto first = static_cast<std::uint32_t>(at >> 32);
    const std::uint32_t d = (r.writeIndex - first) & mask;
    if (d <= static_cast<std::uint32_t>(n))
        return 0;
    const std::uint64_t room
        = (static_cast<std::uint64_t>(d - static_cast<std::uint32_t>(n)) << 32) - (at & 0xffff'ffffu);
    const std::uint64_t fit = (room + stepFixed - 1) / stepFixed;
    const auto frames = static_cast<std::uint32_t>(fit < count ? fit : count);

    const auto frame = [&](Lanes* s) {
        const auto i = static_cast<std::uint32_t>(at >> 32);
        const std::uint64_t u = (at & 0xffff'ffffu) * phases;
        const float* row = table + static_cast<std::size_t>(u >> 32) * rowStride;
        // The weight's 24 leading bits, converted exactly.
        const float g = static_cast<float>(static_cast<std::int32_t>(static_cast<std::uint32_t>(u) >> 8)) * 0x1p-24f;
        frameSums<C, Groups>(s, row, stride, g, planes, (i - static_cast<std::uint32_t>(n)) & mask);
        at = (at + stepFixed) & positionMask;
    };

    std::uint32_t j = 0;
    for (; j + 8 <= frames; j += 8) {
        // Each pair of frames folded into halves at once, so that few sums stay live.
        Lanes s[C][4];
        for (int k = 0; k < 4; ++k) {
            Lanes a[C], b[C];
            frame(a);
            frame(b);
            for (int c = 0; c < C; ++c)
                halves(a[c], b[c], s[c][k]);
        }
        if constexpr (C == 1) {
            Lanes v;
            reduceEight(s[0], v);
            std::memcpy(out + j, &v, sizeof v);
        } else {
            Lanes v0, v1;
            reduceEight(s[0], v0);
            reduceEight(s[1], v1);
            const Lanes lo = __builtin_shufflevector(v0, v1, 0, 8, 1, 9, 2, 10, 3, 11);
            const Lanes hi = __builtin_shufflevector(v0, v1, 4, 12, 5, 13, 6, 14, 7, 15);
            std::memcpy(out + 2 * static_cast<std::size_t>(j), &lo, sizeof lo);
            std::memcpy(out + 2 * static_cast<std::size_t>(j) + 8, &hi, sizeof hi);
        }
    }
    // The rows are normalised, so the interpolated weights sum to 1 within rounding: no division
    // by their sum.
    for (; j < frames; ++j) {
        Lanes s[C];
        frame(s);
        for (int c = 0; c < C; ++c)
            out[static_cast<std::size_t>(j) * C + c] = reduce(s[c]);
    }
    position = static_cast<double>(at) / fixedOne;
    return frames;
}

template <int C>
[[gnu::always_inline]] inline std::uint32_t renderChannels(
    const ResampleRender& r, float* out, std::uint32_t count, double& position) noexcept
{
    return r.stride == 16 ? renderLoop<C, 2>(r, out, count, position) : renderLoop<C, 0>(r, out, count, position);
}

// Each entry point is flattened: every call in it is inlined, the loop's lambdas included. A
// lambda left out of line is compiled once, for the baseline; the wide entry point then calls
// baseline code for every frame (25 times slower than inlined, in tests with five taps and in
// the two-channel path).
[[gnu::flatten]] std::uint32_t renderBaseline(
    const ResampleRender& r, float* out, std::uint32_t count, int channels, double& position) noexcept
{
    return channels == 1 ? renderChannels<1>(r, out, count, position) : renderChannels<2>(r, out, count, position);
}

#if defined(__x86_64__)
[[gnu::target("arch=x86-64-v3"), gnu::flatten]] std::uint32_t renderWide(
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
