#pragma once

#include "codec/PredictionHistory.h"
#include "codec/TaperWindows.h"

#include <cstdint>

// What a float pair analysis leaves for the next sample of its run: per group of four lags, lanes
// (lag, channel), the edge sums of the next frame without the products of its newest entry
// (lanes 0 to 2 combined, lane 3 apart, where those products go), the entries that the newest
// one multiplies, and the next move of the running middle sums. Its sums are made in the call
// that runs the current sample's recursion and do not depend on it, so that the processor fits
// them into the gaps of that chain of divisions rather than after the sample is decoded, where
// they lengthened the chain from one sample to the next.
struct FloatPairLookahead {
    alignas(32) float lanes012[3][8];
    alignas(32) float lane3[3][8];
    alignas(32) float newestFactors[3][8];
    alignas(32) float middleChange[3][8];
    std::uint32_t writeIndex[2] = {}; // the histories' write positions it was made for
    bool ready = false;
};

// Working object of the backward-adaptive prediction analysis of one channel: T is the sample
// type, P the prediction order, H the history length. `work` holds 16 zero guard entries, the
// H-sample analysis frame and trailing guards; row m of `coefficients` holds the order-m
// predictor in columns 1..m (coefficient j weights the sample j steps back).
//
// Four instances exist, each with its own analysis routine:
//   <float, 11, 320>  lpcAnalysisFloat     (float back-end, channels 0 and 1)
//   <float, 3, 32>    lpcAnalysisFloat32   (float back-end, auxiliary channel)
//   <double, 15, 128> lpcAnalysisDouble128 (double back-end, channels 0 and 1)
//   <double, 5, 64>   lpcAnalysisDouble64  (double back-end, auxiliary channel)
// Every routine is bit-exact with the sender's: fixed summation order, separate roundings.
template <typename T, int P, int H> class alignas(64) CodecLpcAnalysis {
public:
    static constexpr int order = P;
    static constexpr int historyLength = H;
    static constexpr int guard = 16;

    CodecLpcAnalysis() noexcept { reset(); }

    // Construction state: work and coefficients zero, limits and taper table in place.
    void reset() noexcept
    {
        for (T& v : work)
            v = 0;
        clearCoefficients();
        predictionLimit = T(1.5);
        historyScale = 128;
        for (int r = 0; r < TaperWindows::rowCount; ++r)
            for (int e = 0; e < TaperWindows::rowLength; ++e)
                taperWindows[r][e] = taperRow(r)[e];
    }

    // What a stream reset clears: the first `n` work values and the coefficient table.
    void clearForReset(int n) noexcept
    {
        for (int i = 0; i < n && i < H + 40; ++i)
            work[i] = 0;
        clearCoefficients();
    }

    // Brings row P of `coefficients` up to date for the history as it stands.
    void analyse(PredictionHistory<T>& history) noexcept;

    // The first half of analyse (main channels): the frame from the history and its
    // autocorrelation r[0..P], with the history's bookkeeping.
    void correlate(PredictionHistory<T>& history, T (&r)[P + 1]) noexcept;

    // analyse for two channels at once, with the two recursions run as the lanes of one (their
    // long dependency chains then overlap). Row P, the predictor, comes out bit for bit as
    // analyse gives it; the lower-order rows, which nothing reads, are not stored. Each
    // channel's pairedPrediction then holds predict's sum for its history as it stands.
    static void analysePair(
        CodecLpcAnalysis& a0, PredictionHistory<T>& h0, CodecLpcAnalysis& a1, PredictionHistory<T>& h1) noexcept;

    // Prediction from row P over the P newest samples, summed from +0 in increasing lag.
    T predict(const PredictionHistory<T>& history) const noexcept
    {
        // The ring read backwards from the newest sample, in two runs around the wrap rather than
        // a remainder per term; the sum keeps its order.
        const std::uint32_t w = history.writeIndex % H;
        const int newer = static_cast<int>(w) < P ? static_cast<int>(w) : P; // terms before the wrap
        const T* ring = history.samples;
        T p = T(0);
        int j = 1;
        for (; j <= newer; ++j)
            p = p + coefficients[P][j] * ring[w - static_cast<std::uint32_t>(j)];
        for (; j <= P; ++j)
            p = p + coefficients[P][j] * ring[w + H - static_cast<std::uint32_t>(j)];
        return p;
    }

    T* frame() noexcept { return work + guard; }
    const T* frame() const noexcept { return work + guard; }

    alignas(64) T work[H + 40];
    alignas(64) T coefficients[P + 1][P + 1];
    T predictionLimit;
    T pairedPrediction = 0; // left by analysePair and analyseDoubleChannels (main channels): predict(history)
    std::int32_t historyScale;
    alignas(64) T taperWindows[TaperWindows::rowCount][TaperWindows::rowLength];

private:
    void clearCoefficients() noexcept
    {
        for (auto& row : coefficients)
            for (T& v : row)
                v = 0;
    }

    static const auto& taperRow(int r) noexcept
    {
        if constexpr (sizeof(T) == sizeof(float))
            return TaperWindows::floatRows()[r];
        else
            return TaperWindows::doubleRows()[r];
    }
};

// The order-11 single-precision recursion of the float analysis, from autocorrelation values
// r[0..11] to predictor rows 1..11 (row p in columns 1..p); also used by an encoder's analysis.
void levinsonFloat11(const float (&r)[12], float (&rows)[12][12]) noexcept;

using FloatMainAnalysis = CodecLpcAnalysis<float, 11, 320>;
using FloatAuxAnalysis = CodecLpcAnalysis<float, 3, 32>;
using DoubleMainAnalysis = CodecLpcAnalysis<double, 15, 128>;
using DoubleAuxAnalysis = CodecLpcAnalysis<double, 5, 64>;

template <> void FloatMainAnalysis::correlate(PredictionHistory<float>& history, float (&r)[12]) noexcept;
template <> void DoubleMainAnalysis::correlate(PredictionHistory<double>& history, double (&r)[16]) noexcept;
template <>
void FloatMainAnalysis::analysePair(
    FloatMainAnalysis&, PredictionHistory<float>&, FloatMainAnalysis&, PredictionHistory<float>&) noexcept;
template <>
void DoubleMainAnalysis::analysePair(
    DoubleMainAnalysis&, PredictionHistory<double>&, DoubleMainAnalysis&, PredictionHistory<double>&) noexcept;
template <> void FloatMainAnalysis::analyse(PredictionHistory<float>& history) noexcept;
template <> void FloatAuxAnalysis::analyse(PredictionHistory<float>& history) noexcept;
template <> void DoubleMainAnalysis::analyse(PredictionHistory<double>& history) noexcept;
template <> void DoubleAuxAnalysis::analyse(PredictionHistory<double>& history) noexcept;

// The analyses of one sample of both main channels and the auxiliary channel of the float
// back-end, with the three recursions run as the lanes of one: bit for bit what analysePair
// gives the main channels (their predictor rows and pairedPrediction) and analyse the auxiliary
// one. For a run of consecutive samples, between which each history only gains its next
// sample: `ahead`, empty at the run's start, carries from one call to the next what a call can
// already sum of the next sample's autocorrelation (all but the products of the sample still
// being decoded); a call whose histories changed otherwise does without it.
void analyseFloatChannels(FloatMainAnalysis& a0, PredictionHistory<float>& h0, FloatMainAnalysis& a1,
    PredictionHistory<float>& h1, FloatAuxAnalysis& a2, PredictionHistory<float>& h2,
    FloatPairLookahead& ahead) noexcept;

// The analyses of one sample of both main channels and the auxiliary channel, with the three
// recursions run as the lanes of one: the predictor rows (row P), bit for bit, that
// DoubleMainAnalysis::analysePair gives the main channels and analyse the auxiliary one. The
// lower-order rows, which nothing reads, are not stored. Each main channel's pairedPrediction
// then holds predict's sum for its history as it stands.
void analyseDoubleChannels(DoubleMainAnalysis& a0, PredictionHistory<double>& h0, DoubleMainAnalysis& a1,
    PredictionHistory<double>& h1, DoubleAuxAnalysis& a2, PredictionHistory<double>& h2) noexcept;

// What the analysis of one sample of a run works out for the next: the next frames'
// autocorrelations but for the products of their newest entries, the samples not yet decoded.
// Per lag, the lanes of the three channels' joint recursion (main channel 0, channel 1, the
// auxiliary channel up to its order and channel 0 beyond it, channel 1).
struct DoubleLookahead {
    alignas(32) double closed[16][4]; // lanes 0-2 of a main lag combined; the auxiliary even lane
    alignas(32) double open[16][4]; // the last lane (auxiliary: odd) without its newest product
    alignas(32) double partner[16][4]; // the frame entry `lag` before the newest (lags 1 .. 15)
    bool ready = false; // the next analysis may take them
};

// analyseDoubleChannels for consecutive samples of one run, with the same results: `ahead` starts
// fresh for each run, and between two calls each history gains exactly one appended sample and
// nothing else changes. `more` is false on the run's last sample, for which nothing is worked out
// ahead.
void analyseDoubleChannels(DoubleMainAnalysis& a0, PredictionHistory<double>& h0, DoubleMainAnalysis& a1,
    PredictionHistory<double>& h1, DoubleAuxAnalysis& a2, PredictionHistory<double>& h2, DoubleLookahead& ahead,
    bool more) noexcept;
