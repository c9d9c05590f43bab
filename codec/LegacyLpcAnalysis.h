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

// The three analyses of a legacy stream (channels 0 and 1 on 16 samples, channel 2 on 6) run
// sample after sample as the lanes of one, each exactly as lpcUpdateStep would give it, so that
// their long chains of dependent operations (a division per order) overlap.
//
// Every autocorrelation sum adds its products in increasing index, and only its last product
// involves the newest sample. So while one sample's recursion runs, the sums of the next frame
// are taken up to that last product, from the samples that stay in it; the next step only adds
// the products with the sample decoded in between. Same products in the same order: the results
// are bit for bit those of lpcUpdateStep.
class LegacyChannelAnalyses {
public:
    static constexpr std::size_t mainLength = 16;
    static constexpr std::size_t auxLength = 6;

    // Every product but the newest one of each autocorrelation sum of a frame, and the frame's
    // samples but the newest, per lane: channels 0, 1, 2 and an unused one.
    struct PendingSums {
        alignas(32) double frame[mainLength - 1][4];
        alignas(32) double sums[mainLength][4];
    };

    // Takes the pending sums from the three histories as they are (ring, slot of the oldest
    // sample): once before a run of steps, and again whenever a history changed other than by
    // appending the predicted channel's sample.
    static void start(
        const double* const (&histories)[3], const std::uint32_t (&writeIndices)[3], PendingSums& pending) noexcept;

    // Predicts the next sample of each channel from `pending` (those of the same histories and
    // write positions) and writes to `next` the pending sums of the histories after one more
    // sample each. `next` and `pending` must not overlap.
    static void step(LegacyLpcAnalysis<mainLength>& a0, LegacyLpcAnalysis<mainLength>& a1,
        LegacyLpcAnalysis<auxLength>& a2, const double* const (&histories)[3], const std::uint32_t (&writeIndices)[3],
        const PendingSums& pending, PendingSums& next, double (&predictions)[3]) noexcept;
};
