#pragma once

#include "codec/CodecLpcAnalysis.h"
#include "codec/DecodeContext.h"
#include "codec/DecoderPostFilter.h"
#include "codec/Quantizer.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>

// Shape of the two predictive codecs: float (version 3) and double (versions 1 and 2).
template <typename T, int N> struct CodecShape;

template <> struct CodecShape<float, 4> {
    using MainAnalysis = FloatMainAnalysis;
    using AuxAnalysis = FloatAuxAnalysis;
    static constexpr float energyWeight = 0.03f; // rR = a*b*b + c*rR
    static constexpr float energyMemory = 0.97f;
    static constexpr bool predictionGuard = true; // implausible predictions are extrapolated
};

template <> struct CodecShape<double, 0> {
    using MainAnalysis = DoubleMainAnalysis;
    using AuxAnalysis = DoubleAuxAnalysis;
    static constexpr double energyWeight = 0.1;
    static constexpr double energyMemory = 0.9;
    static constexpr bool predictionGuard = false;
};

// The maths shared by the predictive back-ends and by an encoder that must track the decoder
// exactly: per-channel analysis objects, quantisers and post filters, the per-sample
// reconstruction, the bitrate set-up and the step adaptation. The stream's own state lives in
// the DecodeContext; this object holds only what belongs to the back-end.
template <typename T, int N> class Codec {
public:
    using Shape = CodecShape<T, N>;
    using MainAnalysis = typename Shape::MainAnalysis;
    using AuxAnalysis = typename Shape::AuxAnalysis;
    using QuantizerType = Quantizer<T, 1>;
    static constexpr std::uint32_t mainLength = MainAnalysis::historyLength;
    static constexpr std::uint32_t auxLength = AuxAnalysis::historyLength;
    static constexpr std::uint32_t maxBlock = 8192;

    Codec();
    virtual ~Codec()
    {
        quantizers[1].reset();
        quantizers[0].reset();
    }
    Codec(const Codec&) = delete;
    Codec& operator=(const Codec&) = delete;

    // The back-end's areas of a context.
    static ChannelCodingState<T>* coding(DecodeContext& c) noexcept
    {
        if constexpr (std::is_same_v<T, float>)
            return c.floatCoding;
        else
            return c.doubleCoding;
    }
    static PredictionHistory<T>* histories(DecodeContext& c) noexcept
    {
        if constexpr (std::is_same_v<T, float>)
            return c.floatHistory;
        else
            return c.doubleHistory;
    }

    // Index magnitude of a symbol checked against its table; false for a level the table lacks.
    static bool symbolFits(std::int32_t s, const QuantizerTable<T>& table) noexcept
    {
        const std::int64_t m = s < 0 ? -static_cast<std::int64_t>(s) : s;
        return m < table.levelCount;
    }

    // The clamped prediction of the next sample of a channel (after its analysis ran).
    template <typename Analysis> static T predictNext(const Analysis& analysis, PredictionHistory<T>& h) noexcept
    {
        return guardPrediction(analysis.predict(h), analysis.predictionLimit, h);
    }

    // A channel's raw prediction p (the sum over its coefficients) made safe and clamped to
    // +-limit, with the channel's record of its last two predictions moved on.
    static T guardPrediction(T p, T limit, PredictionHistory<T>& h) noexcept
    {
        if constexpr (Shape::predictionGuard) {
            // A prediction far outside the signal range (the recursion can blow up on a
            // near-perfectly predicted frame) is replaced by a damped extrapolation of the last
            // two; a NaN takes the same path.
            if (!(std::fabs(p) <= T(3))) {
                T e = (h.lastPrediction - h.previousPrediction) + h.lastPrediction;
                if (h.lastPrediction * e < T(0))
                    e = T(0);
                else if (std::fabs(e) > std::fabs(h.lastPrediction))
                    e = h.lastPrediction;
                p = e;
            }
        }
        p = limit < p ? limit : p;
        p = p > -limit ? p : -limit; // a NaN ends here as -limit
        if constexpr (Shape::predictionGuard) {
            h.previousPrediction = h.lastPrediction;
            h.lastPrediction = p;
        }
        return p;
    }

    // The absolute step of a main channel: max(sqrt(rR) * qS, minStep).
    static T stepOf(const ChannelCodingState<T>& s, const QuantizerType& q) noexcept
    {
        const T t = std::sqrt(s.rR) * s.qS;
        return t > q.minStep ? t : q.minStep;
    }

    // Reconstructed residual of index s at step t; `interval` receives the width of its cell.
    static T dequantize(std::int32_t s, const QuantizerTable<T>& table, T t, T& interval) noexcept
    {
        std::int32_t m = s < 0 ? -s : s;
        if (m <= table.linearCount) {
            interval = t;
            return static_cast<T>(s) * t;
        }
        if (m >= table.levelCount)
            m = table.levelCount - 1; // callers reject these beforehand
        T lower = table.levels[m - 1];
        if constexpr (std::is_same_v<T, double>)
            lower = static_cast<double>(static_cast<float>(lower));
        interval = (table.levels[m] - lower) * t;
        const T level = s < 0 ? -table.levels[m] : table.levels[m];
        return level * t;
    }

    // A sample or cell width as it goes into a float plane. A corrupt stream can drive the step,
    // and with it a finite sample, beyond the float range; the planes stay finite all the same,
    // so that the post filter and the rebuilding stage never meet an infinity (inf - inf is NaN).
    // Every value a sender's own reconstruction can produce converts unchanged.
    static float toPlane(T v) noexcept
    {
        constexpr T largest = std::numeric_limits<float>::max();
        if (v >= -largest && v <= largest)
            return static_cast<float>(v);
        return v > T(0) ? std::numeric_limits<float>::max() : v < T(0) ? -std::numeric_limits<float>::max() : 0.0f;
    }

    // Appends a reconstructed sample to a ring of `length` entries.
    static void append(PredictionHistory<T>& h, T v, std::uint32_t length) noexcept
    {
        h.samples[h.writeIndex] = v;
        h.writeIndex = h.writeIndex + 1 == length ? 0 : h.writeIndex + 1;
        if constexpr (std::is_same_v<T, float>) {
            // Saturated: the analysis reads min(count, ring length), so the count never needs to
            // pass the ring length, and it can then never wrap.
            if (h.sampleCount < mainLength)
                ++h.sampleCount;
        } else {
            ++h.sampleCount; // wraps after 2^32 samples as the sender's counter does
        }
    }

    // One sample of the auxiliary channel, from the cell widths of channels 0 and 1 at that
    // sample; its analysis included unless the caller ran it (Analyse false).
    template <bool Analyse = true>
    void auxSample(std::int32_t symbol, float& output, T width0, T width1, const QuantizerTable<T>& table,
        PredictionHistory<T>& h) noexcept;

    // One sample of main channel c, its analysis done. Paired: the analysis ran as a pair, which
    // left the channel's raw prediction in the analysis object.
    template <bool Paired = false>
    void mainSample(int c, std::int32_t symbol, float& output, T& interval, const QuantizerTable<T>& table,
        DecodeContext& context, float& energy) noexcept;

    // Reconstructs `count` samples of main channel c (0 or 1) from `symbols`: output as floats,
    // cell widths into `intervals`; returns the sum of squares of the samples.
    float reconstructChannel(int c, const std::int32_t* symbols, float* output, T* intervals, std::uint32_t count,
        DecodeContext& context) noexcept;

    // Channels 0, 1 and the auxiliary channel sample by sample on one thread, the analyses of 0
    // and 1 as the two lanes of one, the post filters of 0 and 1 run on each sample as it is
    // made: every value exactly as reconstructChannel for each main channel, the post filters'
    // process and reconstructAux give it one after the other, but the channels' long dependency
    // chains (recursion, division, square root) overlap in the processor. energy[c] receives
    // channel c's sum of squares.
    void reconstructAll(const std::int32_t* const (&symbols)[3], float* const (&output)[3], T* const (&intervals)[2],
        std::uint32_t count, DecodeContext& context, float (&energy)[2]) noexcept;

    // Reconstructs the auxiliary channel from the intervals of channels 0 and 1.
    void reconstructAux(const std::int32_t* symbols, float* output, const T* intervals0, const T* intervals1,
        std::uint32_t count, DecodeContext& context) noexcept;

    // Rate set-up of a reset packet: effective rate, bands, step bounds. Returns the escape width.
    std::int32_t applyBitrate(std::uint32_t bitrate, bool halfMinimum, bool extended, std::uint32_t minimumStepCode,
        std::uint32_t controlBitrate, bool mono, DecodeContext& context) noexcept;

    // Per-packet feedback from bits used to the step scales of channels 0 and 1.
    void adaptSteps(std::uint64_t durationUs, std::uint32_t packetBytes, std::uint32_t decodedSamples, float energy,
        std::uint32_t energyCount, DecodeContext& context) noexcept;

    // Quantiser band of a rate in kbit/s.
    static std::int32_t bandOf(std::uint32_t h) noexcept
    {
        return h < 200 ? 0 : h < 264 ? 1 : h < 328 ? 2 : h < 424 ? 3 : h < 528 ? 4 : h < 616 ? 5 : h < 712 ? 6 : 7;
    }

    MainAnalysis analysis[2];
    AuxAnalysis auxAnalysis;
    std::shared_ptr<QuantizerType> quantizers[2];
    QuantizerType auxQuantizer;
    DecoderPostFilter postFilters[2];

    // False when a channel quantiser could not be allocated: the back-end must not be used.
    bool usable() const noexcept { return quantizers[0] && quantizers[1]; }
};

template <>
std::int32_t Codec<float, 4>::applyBitrate(
    std::uint32_t, bool, bool, std::uint32_t, std::uint32_t, bool, DecodeContext&) noexcept;
template <>
std::int32_t Codec<double, 0>::applyBitrate(
    std::uint32_t, bool, bool, std::uint32_t, std::uint32_t, bool, DecodeContext&) noexcept;
template <>
void Codec<float, 4>::adaptSteps(
    std::uint64_t, std::uint32_t, std::uint32_t, float, std::uint32_t, DecodeContext&) noexcept;
template <>
void Codec<double, 0>::adaptSteps(
    std::uint64_t, std::uint32_t, std::uint32_t, float, std::uint32_t, DecodeContext&) noexcept;

extern template class Codec<float, 4>;
extern template class Codec<double, 0>;
