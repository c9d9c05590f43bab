#include "codec/LegacyLpcAnalysis.h"

#include "codec/KernelSet.h"

namespace {

using Lanes = double __attribute__((vector_size(32)));
using LaneBits = std::int64_t __attribute__((vector_size(32)));

constexpr LaneBits mainLanes = {-1, -1, 0, 0};
constexpr LaneBits auxLane = {0, 0, -1, 0};
constexpr Lanes inverseLengths = {LegacyLpcAnalysis<16>::inverseLength, LegacyLpcAnalysis<16>::inverseLength,
    LegacyLpcAnalysis<6>::inverseLength, LegacyLpcAnalysis<16>::inverseLength};

// The taps of each lane's frame index: channels 0 and 1 on 16, channel 2 on its 6 in the last
// indices, zero before them.
struct LaneWeights {
    Lanes v[16];
};

constexpr LaneWeights makeLaneWeights() noexcept
{
    constexpr HammingWindowFilter<16> mainWindow;
    constexpr HammingWindowFilter<6> auxWindow;
    LaneWeights t{};
    for (std::size_t i = 0; i < 16; ++i) {
        const double a = i >= 10 ? auxWindow.weight(i - 10) : 0.0;
        t.v[i] = Lanes{mainWindow.weight(i), mainWindow.weight(i), a, 0.0};
    }
    return t;
}

alignas(32) constexpr LaneWeights laneWeightTable = makeLaneWeights();
constexpr const Lanes* laneWeights = laneWeightTable.v;

} // namespace

// The bodies of the steps, inlined into one function per kernel set below.
struct LegacyLpcKernels {
    template <std::size_t N>
    [[gnu::always_inline]] static double step(LegacyLpcAnalysis<N>& a, const double* h, std::uint32_t p) noexcept
    {
        // Working values in locals and every loop unrolled (N is a constant): they then stay in
        // registers where they can; only the error energies are kept for inspection.
        double w[N];
#pragma GCC unroll 16
        for (std::size_t k = 0; k < N; ++k)
            w[k] = h[(p + k) % N] * a.window.weight(k);

        double r[N];
#pragma GCC unroll 16
        for (std::size_t k = 0; k < N; ++k) {
            double sum = 0.0;
#pragma GCC unroll 16
            for (std::size_t i = 0; i + k < N; ++i)
                sum = sum + w[i] * w[i + k];
            r[k] = sum * LegacyLpcAnalysis<N>::inverseLength;
        }

        // Row m holds the order-m predictor in columns 1..m; column 0, which the prediction meets
        // with the oldest sample, is zero.
        double c[N][N];
#pragma GCC unroll 16
        for (std::size_t m = 0; m < N; ++m)
            c[m][0] = 0.0;
        double e[N];
        e[0] = r[0];
#pragma GCC unroll 16
        for (std::size_t m = 0; m + 1 < N; ++m) {
            double acc = 0.0;
#pragma GCC unroll 16
            for (std::size_t j = 1; j <= m; ++j)
                acc = acc + c[m][j] * r[m + 1 - j];
            const double k = (r[m + 1] - acc) / (e[m] + LegacyLpcAnalysis<N>::energyGuard);
#pragma GCC unroll 16
            for (std::size_t j = 1; j <= m; ++j)
                c[m + 1][j] = c[m][j] - k * c[m][m + 1 - j];
            c[m + 1][m + 1] = k;
            e[m + 1] = (1.0 - k * k) * e[m];
        }
        for (std::size_t m = 0; m < N; ++m)
            a.errorEnergy[m] = e[m];

        // Strictly smaller wins, so equal energies keep the lower order and a NaN energy never
        // replaces the current choice.
        std::size_t best = 0;
        double bestEnergy = e[0];
        for (std::size_t m = 1; m < N; ++m) {
            if (e[m] < bestEnergy) {
                best = m;
                bestEnergy = e[m];
            }
        }
        a.order_ = best;

        const double* row = c[best];
        double y = 0.0;
        for (std::size_t j = 0; j <= best; ++j)
            y = y + row[j] * h[(p + N - j) % N];

        // A history that drove the recursion to infinity gives a NaN prediction; the comparisons are
        // ordered so that it ends as -1.5, as the sender's limit does, and never reaches the ring.
        y = LegacyLpcAnalysis<N>::predictionLimit < y ? LegacyLpcAnalysis<N>::predictionLimit : y;
        y = y > -LegacyLpcAnalysis<N>::predictionLimit ? y : -LegacyLpcAnalysis<N>::predictionLimit;
        return y;
    }

    using Analyses = LegacyChannelAnalyses;
    static constexpr std::size_t F = Analyses::mainLength; // frame length of every lane
    static constexpr std::size_t auxStart = F - Analyses::auxLength; // channel 2's frame: lanes 10..15

    // Sample i (0..15) of the frames whose oldest sample lies at the write positions. Channel 2's
    // frame fills the last six indices, so that its newest sample shares the last index with the
    // others; its earlier lane entries are zero.
    [[gnu::always_inline]] static void sample(
        const double* const (&h)[3], const std::uint32_t (&p)[3], std::size_t i, Lanes& x) noexcept
    {
        const double aux = i >= auxStart ? h[2][(p[2] + i - auxStart) % Analyses::auxLength] : 0.0;
        x = Lanes{h[0][(p[0] + i) % F], h[1][(p[1] + i) % F], aux, 0.0};
    }

    // Sum k of a tapered frame, every product but its last one (with index 15), in increasing
    // index. Channel 2's lane starts again from zero where its frame starts: what it held until
    // then are products with the padding, which must not reach the sum (zero times an infinity is
    // NaN).
    [[gnu::always_inline]] static void pendingSum(const Lanes (&w)[F - 1], std::size_t k, double* out) noexcept
    {
        const auto restartAux
            = [](Lanes& sum) { sum = reinterpret_cast<Lanes>(reinterpret_cast<LaneBits>(sum) & mainLanes); };
        Lanes sum = {};
#pragma GCC unroll 16
        for (std::size_t i = 0; i + k < F - 1; ++i) {
            if (i == auxStart)
                restartAux(sum);
            sum = sum + w[i] * w[i + k];
        }
        if (F - 1 - k <= auxStart)
            restartAux(sum);
        __builtin_memcpy(out, &sum, sizeof(Lanes));
    }

    [[gnu::always_inline]] static void start(
        const double* const (&h)[3], const std::uint32_t (&p)[3], Analyses::PendingSums& pending) noexcept
    {
        Lanes w[F - 1];
#pragma GCC unroll 16
        for (std::size_t i = 0; i + 1 < F; ++i) {
            Lanes x;
            sample(h, p, i, x);
            __builtin_memcpy(pending.frame[i], &x, sizeof(Lanes));
            w[i] = x * laneWeights[i];
        }
#pragma GCC unroll 16
        for (std::size_t k = 0; k < F; ++k)
            pendingSum(w, k, pending.sums[k]);
    }

    [[gnu::always_inline]] static void three(LegacyLpcAnalysis<F>& a0, LegacyLpcAnalysis<F>& a1,
        LegacyLpcAnalysis<Analyses::auxLength>& a2, const double* const (&h)[3], const std::uint32_t (&p)[3],
        const Analyses::PendingSums& pending, Analyses::PendingSums& next, double (&predictions)[3]) noexcept
    {
        // Lanes 0 to 2 are channels 0 to 2; every operation is the scalar one, lane by lane. Only
        // the newest sample is read from the rings, and only its products are left to add.
        Lanes x[F];
#pragma GCC unroll 16
        for (std::size_t i = 0; i + 1 < F; ++i)
            __builtin_memcpy(&x[i], pending.frame[i], sizeof(Lanes));
        sample(h, p, F - 1, x[F - 1]);
        Lanes w[F];
#pragma GCC unroll 16
        for (std::size_t i = 0; i < F; ++i)
            w[i] = x[i] * laneWeights[i];
        Lanes r[F];
#pragma GCC unroll 16
        for (std::size_t k = 0; k < F; ++k) {
            Lanes sum;
            __builtin_memcpy(&sum, pending.sums[k], sizeof(Lanes));
            r[k] = (sum + w[F - 1 - k] * w[F - 1]) * inverseLengths;
        }

        // The next frame: the samples that stay, one index earlier, each under its next tap.
        // Channel 2's lane at index 9 falls into the padding.
        Lanes wn[F - 1];
#pragma GCC unroll 16
        for (std::size_t i = 0; i + 1 < F; ++i) {
            Lanes xn = x[i + 1];
            if (i + 1 == auxStart)
                xn = reinterpret_cast<Lanes>(reinterpret_cast<LaneBits>(xn) & mainLanes);
            __builtin_memcpy(next.frame[i], &xn, sizeof(Lanes));
            wn[i] = xn * laneWeights[i];
        }

        // The samples each predictor coefficient j meets: j = 0 the oldest (its coefficient is
        // zero, but zero times an infinity is not), j >= 1 the j-th newest.
        const Lanes oldest = auxLane ? x[auxStart] : x[0];

        // Row m holds the order-m predictor in columns 1..m; column 0 is zero. Each row's
        // prediction is formed as soon as the row is, and the order with the smallest error energy
        // (strictly smaller wins: equal energies keep the lower order, a NaN energy never replaces
        // the current choice) is kept lane by lane, so no lane's choice needs a branch. Channel 2's
        // lane goes on beyond its order 5 with values that are never chosen.
        Lanes c[F][F];
        for (std::size_t m = 0; m < F; ++m)
            c[m][0] = Lanes{};
        Lanes e[F];
        e[0] = r[0];
        Lanes bestEnergy = e[0];
        Lanes bestPrediction = Lanes{} + c[0][0] * oldest;
        LaneBits bestOrder = {};
#pragma GCC unroll 16
        for (std::size_t m = 0; m + 1 < F; ++m) {
            Lanes acc = {};
#pragma GCC unroll 16
            for (std::size_t j = 1; j <= m; ++j)
                acc = acc + c[m][j] * r[m + 1 - j];
            const Lanes k = (r[m + 1] - acc) / (e[m] + LegacyLpcAnalysis<F>::energyGuard);
#pragma GCC unroll 16
            for (std::size_t j = 1; j <= m; ++j)
                c[m + 1][j] = c[m][j] - k * c[m][m + 1 - j];
            c[m + 1][m + 1] = k;
            e[m + 1] = (1.0 - k * k) * e[m];

            Lanes y = {};
#pragma GCC unroll 16
            for (std::size_t j = 0; j <= m + 1; ++j)
                y = y + c[m + 1][j] * (j == 0 ? oldest : x[F - j]);
            LaneBits smaller = e[m + 1] < bestEnergy;
            if (m + 1 >= Analyses::auxLength)
                smaller = smaller & mainLanes;
            bestEnergy = smaller ? e[m + 1] : bestEnergy;
            bestPrediction = smaller ? y : bestPrediction;
            bestOrder = smaller ? static_cast<std::int64_t>(m + 1) : bestOrder;

            // A share of the next frame's sums, growing with the recursion's own chain: the
            // processor fills the waits on the division with them.
            pendingSum(wn, F - 2 - m, next.sums[F - 2 - m]);
        }
        const Lanes none = {};
        __builtin_memcpy(next.sums[F - 1], &none, sizeof(Lanes));

        // A history that drove the recursion to infinity gives a NaN prediction; the comparisons are
        // ordered so that it ends as -1.5, as the sender's limit does, and never reaches the ring.
        constexpr double limit = LegacyLpcAnalysis<F>::predictionLimit;
        Lanes y = bestPrediction;
        y = limit < y ? Lanes{} + limit : y;
        y = y > -limit ? y : Lanes{} - limit;

        // What each channel's own step leaves for inspection.
        LegacyLpcAnalysis<F>* mains[2] = {&a0, &a1};
        for (int l = 0; l < 2; ++l) {
            for (std::size_t m = 0; m < F; ++m)
                mains[l]->errorEnergy[m] = e[m][l];
            mains[l]->order_ = static_cast<std::size_t>(bestOrder[l]);
            predictions[l] = y[l];
        }
        for (std::size_t m = 0; m < Analyses::auxLength; ++m)
            a2.errorEnergy[m] = e[m][2];
        a2.order_ = static_cast<std::size_t>(bestOrder[2]);
        predictions[2] = y[2];
    }
};

namespace {

template <std::size_t N> double stepBaseline(LegacyLpcAnalysis<N>& a, const double* h, std::uint32_t p) noexcept
{
    return LegacyLpcKernels::step(a, h, p);
}

void startBaseline(
    const double* const (&h)[3], const std::uint32_t (&p)[3], LegacyChannelAnalyses::PendingSums& pending) noexcept
{
    LegacyLpcKernels::start(h, p, pending);
}

void threeBaseline(LegacyLpcAnalysis<16>& a0, LegacyLpcAnalysis<16>& a1, LegacyLpcAnalysis<6>& a2,
    const double* const (&h)[3], const std::uint32_t (&p)[3], const LegacyChannelAnalyses::PendingSums& pending,
    LegacyChannelAnalyses::PendingSums& next, double (&predictions)[3]) noexcept
{
    LegacyLpcKernels::three(a0, a1, a2, h, p, pending, next, predictions);
}

#if defined(__x86_64__)
// The x86-64-v3 build (also taken by the wider sets): the same operations in VEX encoding with
// three operands, which spares the register copies of the two-operand forms.
template <std::size_t N>
[[gnu::target("arch=x86-64-v3")]] double stepV3(LegacyLpcAnalysis<N>& a, const double* h, std::uint32_t p) noexcept
{
    return LegacyLpcKernels::step(a, h, p);
}

[[gnu::target("arch=x86-64-v3")]] void startV3(
    const double* const (&h)[3], const std::uint32_t (&p)[3], LegacyChannelAnalyses::PendingSums& pending) noexcept
{
    LegacyLpcKernels::start(h, p, pending);
}

[[gnu::target("arch=x86-64-v3")]] void threeV3(LegacyLpcAnalysis<16>& a0, LegacyLpcAnalysis<16>& a1,
    LegacyLpcAnalysis<6>& a2, const double* const (&h)[3], const std::uint32_t (&p)[3],
    const LegacyChannelAnalyses::PendingSums& pending, LegacyChannelAnalyses::PendingSums& next,
    double (&predictions)[3]) noexcept
{
    LegacyLpcKernels::three(a0, a1, a2, h, p, pending, next, predictions);
}
#endif

bool wideKernels() noexcept
{
    return activeKernelSet() != KernelSet::baseline;
}

} // namespace

template <std::size_t N> double LegacyLpcAnalysis<N>::lpcUpdateStep(const double* h, std::uint32_t p) noexcept
{
#if defined(__x86_64__)
    if (wideKernels())
        return stepV3(*this, h, p);
#endif
    return stepBaseline(*this, h, p);
}

template class LegacyLpcAnalysis<16>;
template class LegacyLpcAnalysis<6>;

void LegacyChannelAnalyses::start(
    const double* const (&h)[3], const std::uint32_t (&p)[3], PendingSums& pending) noexcept
{
#if defined(__x86_64__)
    if (wideKernels()) {
        startV3(h, p, pending);
        return;
    }
#endif
    startBaseline(h, p, pending);
}

void LegacyChannelAnalyses::step(LegacyLpcAnalysis<mainLength>& a0, LegacyLpcAnalysis<mainLength>& a1,
    LegacyLpcAnalysis<auxLength>& a2, const double* const (&h)[3], const std::uint32_t (&p)[3],
    const PendingSums& pending, PendingSums& next, double (&predictions)[3]) noexcept
{
#if defined(__x86_64__)
    if (wideKernels()) {
        threeV3(a0, a1, a2, h, p, pending, next, predictions);
        return;
    }
#endif
    threeBaseline(a0, a1, a2, h, p, pending, next, predictions);
}
