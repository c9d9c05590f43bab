#include "codec/LegacyLpcAnalysis.h"

#include "codec/KernelSet.h"

namespace {

using Pair = double __attribute__((vector_size(16)));

} // namespace

// The bodies of the two steps, inlined into one function per kernel set below.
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

    template <std::size_t N>
    [[gnu::always_inline]] static void pair(LegacyLpcAnalysis<N>& a0, const double* h0, std::uint32_t p0,
        LegacyLpcAnalysis<N>& a1, const double* h1, std::uint32_t p1, double (&predictions)[2]) noexcept
    {
        // Lane 0 is channel 0, lane 1 channel 1; every operation is the scalar one, lane by lane.
        Pair w[N];
        for (std::size_t k = 0; k < N; ++k)
            w[k] = Pair{h0[(p0 + k) % N], h1[(p1 + k) % N]} * a0.window.weight(k);

        // Every loop unrolled (N is a constant): the rows and sums then stay in registers where they
        // can, rather than in tables whose stores and loads lengthen the chains.
        Pair r[N];
#pragma GCC unroll 16
        for (std::size_t k = 0; k < N; ++k) {
            Pair sum = {};
#pragma GCC unroll 16
            for (std::size_t i = 0; i + k < N; ++i)
                sum = sum + w[i] * w[i + k];
            r[k] = sum * LegacyLpcAnalysis<N>::inverseLength;
        }

        // Row m holds the order-m predictor in columns 1..m, written before it is read; column 0,
        // which the prediction meets with the oldest sample, is zero. Nothing else is cleared: the
        // whole table would cost more than the recursion.
        Pair c[N][N];
        for (std::size_t m = 0; m < N; ++m)
            c[m][0] = Pair{};
        Pair e[N];
        e[0] = r[0];
#pragma GCC unroll 16
        for (std::size_t m = 0; m + 1 < N; ++m) {
            Pair acc = {};
#pragma GCC unroll 16
            for (std::size_t j = 1; j <= m; ++j)
                acc = acc + c[m][j] * r[m + 1 - j];
            const Pair k = (r[m + 1] - acc) / (e[m] + LegacyLpcAnalysis<N>::energyGuard);
#pragma GCC unroll 16
            for (std::size_t j = 1; j <= m; ++j)
                c[m + 1][j] = c[m][j] - k * c[m][m + 1 - j];
            c[m + 1][m + 1] = k;
            e[m + 1] = (1.0 - k * k) * e[m];
        }

        LegacyLpcAnalysis<N>* analyses[2] = {&a0, &a1};
        const double* histories[2] = {h0, h1};
        const std::uint32_t oldest[2] = {p0, p1};
        for (int l = 0; l < 2; ++l) {
            LegacyLpcAnalysis<N>& a = *analyses[l];
            // What the single step leaves for inspection; the working rows are not kept.
            for (std::size_t k = 0; k < N; ++k)
                a.errorEnergy[k] = e[k][l];
            std::size_t best = 0;
            double bestEnergy = e[0][l];
            for (std::size_t m = 1; m < N; ++m) {
                if (e[m][l] < bestEnergy) {
                    best = m;
                    bestEnergy = e[m][l];
                }
            }
            a.order_ = best;
            double y = 0.0;
            for (std::size_t j = 0; j <= best; ++j)
                y = y + c[best][j][l] * histories[l][(oldest[l] + N - j) % N];
            y = LegacyLpcAnalysis<N>::predictionLimit < y ? LegacyLpcAnalysis<N>::predictionLimit : y;
            y = y > -LegacyLpcAnalysis<N>::predictionLimit ? y : -LegacyLpcAnalysis<N>::predictionLimit;
            predictions[l] = y;
        }
    }
};

namespace {

template <std::size_t N> double stepBaseline(LegacyLpcAnalysis<N>& a, const double* h, std::uint32_t p) noexcept
{
    return LegacyLpcKernels::step(a, h, p);
}

template <std::size_t N>
void pairBaseline(LegacyLpcAnalysis<N>& a0, const double* h0, std::uint32_t p0, LegacyLpcAnalysis<N>& a1,
    const double* h1, std::uint32_t p1, double (&predictions)[2]) noexcept
{
    LegacyLpcKernels::pair(a0, h0, p0, a1, h1, p1, predictions);
}

#if defined(__x86_64__)
// The x86-64-v3 build (also taken by the wider sets): the same operations in VEX encoding with
// three operands, which spares the register copies of the two-operand forms.
template <std::size_t N>
[[gnu::target("arch=x86-64-v3")]] double stepV3(LegacyLpcAnalysis<N>& a, const double* h, std::uint32_t p) noexcept
{
    return LegacyLpcKernels::step(a, h, p);
}

template <std::size_t N>
[[gnu::target("arch=x86-64-v3")]] void pairV3(LegacyLpcAnalysis<N>& a0, const double* h0, std::uint32_t p0,
    LegacyLpcAnalysis<N>& a1, const double* h1, std::uint32_t p1, double (&predictions)[2]) noexcept
{
    LegacyLpcKernels::pair(a0, h0, p0, a1, h1, p1, predictions);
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

template <std::size_t N>
void LegacyLpcAnalysis<N>::lpcUpdateStepPair(LegacyLpcAnalysis& a0, const double* h0, std::uint32_t p0,
    LegacyLpcAnalysis& a1, const double* h1, std::uint32_t p1, double (&predictions)[2]) noexcept
{
#if defined(__x86_64__)
    if (wideKernels()) {
        pairV3(a0, h0, p0, a1, h1, p1, predictions);
        return;
    }
#endif
    pairBaseline(a0, h0, p0, a1, h1, p1, predictions);
}

template class LegacyLpcAnalysis<16>;
template class LegacyLpcAnalysis<6>;
