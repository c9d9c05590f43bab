#include "codec/LegacyLpcAnalysis.h"

template <std::size_t N> double LegacyLpcAnalysis<N>::lpcUpdateStep(const double* h, std::uint32_t p) noexcept
{
    for (std::size_t k = 0; k < N; ++k)
        windowed[k] = h[(p + k) % N];
    window.apply(windowed);

    for (std::size_t k = 0; k < N; ++k) {
        double r = 0.0;
        for (std::size_t i = 0; i + k < N; ++i)
            r = r + windowed[i] * windowed[i + k];
        autocorrelation[k] = r * inverseLength;
    }

    const double* r = autocorrelation;
    errorEnergy[0] = r[0];
    for (std::size_t m = 0; m + 1 < N; ++m) {
        const double* a = coefficients[m];
        double* next = coefficients[m + 1];
        double acc = 0.0;
        for (std::size_t j = 1; j <= m; ++j)
            acc = acc + a[j] * r[m + 1 - j];
        const double k = (r[m + 1] - acc) / (errorEnergy[m] + energyGuard);
        for (std::size_t j = 1; j <= m; ++j)
            next[j] = a[j] - k * a[m + 1 - j];
        next[m + 1] = k;
        errorEnergy[m + 1] = (1.0 - k * k) * errorEnergy[m];
    }

    // Strictly smaller wins, so equal energies keep the lower order and a NaN energy never
    // replaces the current choice.
    std::size_t best = 0;
    double bestEnergy = errorEnergy[0];
    for (std::size_t m = 1; m < N; ++m) {
        if (errorEnergy[m] < bestEnergy) {
            best = m;
            bestEnergy = errorEnergy[m];
        }
    }
    order_ = best;

    const double* a = coefficients[best];
    double y = 0.0;
    for (std::size_t j = 0; j <= best; ++j)
        y = y + a[j] * h[(p + N - j) % N];

    // A history that drove the recursion to infinity gives a NaN prediction; the comparisons are
    // ordered so that it ends as -1.5, as the sender's limit does, and never reaches the ring.
    y = predictionLimit < y ? predictionLimit : y;
    y = y > -predictionLimit ? y : -predictionLimit;
    return y;
}

template class LegacyLpcAnalysis<16>;
template class LegacyLpcAnalysis<6>;
