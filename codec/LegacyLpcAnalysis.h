#pragma once

#include "codec/HammingWindowFilter.h"

#include <cstddef>
#include <cstdint>

// The backward-adaptive predictor of legacy (version 0) streams. For every sample it rebuilds,
// from the N newest reconstructed samples of its channel, a windowed autocorrelation and the
// Levinson-Durbin predictors of orders 1 to N - 1, keeps the order with the smallest error
// energy and predicts the next sample from the raw history, limited to +-1.5.
//
// No coefficient travels in the stream, so sender and receiver stay in step only if every
// operation rounds the same way: double precision, each sum in the order written, no fused
// multiply-add. One instance belongs to one thread at a time.
struct LegacyLpcKernels;

template <std::size_t N> class LegacyLpcAnalysis {
    static_assert(N >= 2 && N <= 16, "orders up to 15");

public:
    static constexpr double predictionLimit = 1.5;
    // Smallest positive normal double, added to every error energy so that a silent history
    // divides by a finite number.
    static constexpr double energyGuard = 0x1p-1022;
    static constexpr double inverseLength = 1.0 / static_cast<double>(N); // 0.0625 or 0.16666666666666666

    // history[0..N-1] is the channel's ring, `writeIndex` (0..N-1) the slot of its oldest sample,
    // which the next sample will overwrite. Returns the prediction of that next sample.
    double lpcUpdateStep(const double* history, std::uint32_t writeIndex) noexcept;

    // lpcUpdateStep for two channels at once, each exactly as lpcUpdateStep would give it: the
    // two are computed as the lanes of one, so that their long chains of dependent operations
    // (a division per order) overlap. Writes the two predictions to `predictions`.
    static void lpcUpdateStepPair(LegacyLpcAnalysis& a0, const double* history0, std::uint32_t writeIndex0,
        LegacyLpcAnalysis& a1, const double* history1, std::uint32_t writeIndex1, double (&predictions)[2]) noexcept;

    // Order chosen by the last step (0: no prediction); for tests and diagnostics.
    std::size_t lastOrder() const noexcept { return order_; }
    const double* errorEnergies() const noexcept { return errorEnergy; }

private:
    friend struct LegacyLpcKernels; // the steps' bodies, built for each kernel set

    alignas(64) double errorEnergy[N] = {}; // of the last step's predictors, orders 0..N-1
    HammingWindowFilter<N> window;
    std::size_t order_ = 0;
};

extern template class LegacyLpcAnalysis<16>;
extern template class LegacyLpcAnalysis<6>;
