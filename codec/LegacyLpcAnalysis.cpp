#include "codec/LegacyLpcAnalysis.h"

template <std::size_t N> double LegacyLpcAnalysis<N>::lpcUpdateStep(const double* h, std::uint32_t p) noexcept
{
    // Working values in locals and every loop unrolled (N is a constant): they then stay in
    // registers where they can; only the error energies are kept for inspection.
    double w[N];
#pragma GCC unroll 16
    for (std::size_t k = 0; k < N; ++k)
        w[k] = h[(p + k) % N] * window.weight(k);

    double r[N];
#pragma GCC unroll 16
    for (std::size_t k = 0; k < N; ++k) {
        double sum = 0.0;
#pragma GCC unroll 16
        for (std::size_t i = 0; i + k < N; ++i)
            sum = sum + w[i] * w[i + k];
        r[k] = sum * inverseLength;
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
        const double k = (r[m + 1] - acc) / (e[m] + energyGuard);
#pragma GCC unroll 16
        for (std::size_t j = 1; j <= m; ++j)
            c[m + 1][j] = c[m][j] - k * c[m][m + 1 - j];
        c[m + 1][m + 1] = k;
        e[m + 1] = (1.0 - k * k) * e[m];
    }
    for (std::size_t m = 0; m < N; ++m)
        errorEnergy[m] = e[m];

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
    order_ = best;

    const double* a = c[best];
    double y = 0.0;
    for (std::size_t j = 0; j <= best; ++j)
        y = y + a[j] * h[(p + N - j) % N];

    // A history that drove the recursion to infinity gives a NaN prediction; the comparisons are
    // ordered so that it ends as -1.5, as the sender's limit does, and never reaches the ring.
    y = predictionLimit < y ? predictionLimit : y;
    y = y > -predictionLimit ? y : -predictionLimit;
    return y;
}

namespace {

using Pair = double __attribute__((vector_size(16)));

} // namespace

template <std::size_t N>
void LegacyLpcAnalysis<N>::lpcUpdateStepPair(LegacyLpcAnalysis& a0, const double* h0, std::uint32_t p0,
    LegacyLpcAnalysis& a1, const double* h1, std::uint32_t p1, double (&predictions)[2]) noexcept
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
        r[k] = sum * inverseLength;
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
        const Pair k = (r[m + 1] - acc) / (e[m] + energyGuard);
#pragma GCC unroll 16
        for (std::size_t j = 1; j <= m; ++j)
            c[m + 1][j] = c[m][j] - k * c[m][m + 1 - j];
        c[m + 1][m + 1] = k;
        e[m + 1] = (1.0 - k * k) * e[m];
    }

    LegacyLpcAnalysis* analyses[2] = {&a0, &a1};
    const double* histories[2] = {h0, h1};
    const std::uint32_t oldest[2] = {p0, p1};
    for (int l = 0; l < 2; ++l) {
        LegacyLpcAnalysis& a = *analyses[l];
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
        y = predictionLimit < y ? predictionLimit : y;
        y = y > -predictionLimit ? y : -predictionLimit;
        predictions[l] = y;
    }
}

template class LegacyLpcAnalysis<16>;
template class LegacyLpcAnalysis<6>;
