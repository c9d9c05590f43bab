/*
 * Turns decoded symbols into samples by backward-adaptive prediction and steers the quantiser step
 * by the bits spent. applyBitrate sets the bands and step bounds; each sample is then predicted
 * from the history, corrected by its dequantised residual and appended, so that it shapes the next
 * prediction. The auxiliary channel takes its step from the cell widths of the two main channels,
 * which must therefore come first. adaptSteps closes the loop by rescaling qS from packet size,
 * duration and energy. Histories, rR, qS and the reservoir live in the DecodeContext, while step
 * bounds and post filters belong to this object.
 */
#include "codec/Codec.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <type_traits>

namespace {

// 2^(j/64), j = 0..64: the interpolation table of the sender's power-of-two approximation.
template <typename T> const T* powerTable() noexcept
{
    // Built once, on the first call. The 65th entry, 2.0, lets the callers interpolate between j
    // and j + 1 with j as high as 63.
    static const auto table = [] {
        std::array<T, 65> t{};
        for (int j = 0; j <= 64; ++j)
            t[j] = static_cast<T>(std::exp2(j / 64.0));
        return t;
    }();
    return table.data();
}

// 2^k for the integer part of a rate excess. Beyond +-31 the sender's shift is undefined; an
// exact power keeps every in-range result identical and never shifts out of range.
template <typename T> T powerOfTwo(std::int64_t k) noexcept
{
    // The clamp also keeps the narrowing to int exact. In float a large k still ends as infinity,
    // which scaleSteps refuses to store.
    k = std::clamp<std::int64_t>(k, -1000, 1000);
    return static_cast<T>(std::ldexp(1.0, static_cast<int>(k)));
}

// Keeps the low 32 bits, so the bit accounting overflows as 32-bit arithmetic does: 2^31 becomes
// -2^31.
std::int32_t wrap32(std::int64_t v) noexcept
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
}

} // namespace

template <typename T, int N> Codec<T, N>::Codec()
{
    // An empty slot makes usable() false. applyBitrate and scaleSteps skip such a slot, but the
    // sample loops dereference it unchecked, so usable() has to be checked before any
    // reconstruction.
    for (auto& q : quantizers) {
        QuantizerType* block = new QuantizerType; // null (with the standard-error message) when memory is out
        if (block != nullptr)
            q = std::shared_ptr<QuantizerType>(block);
    }
}

// One sample of a main channel after its analysis ran: prediction, step, residual, history.
template <typename T, int N>
template <bool Paired>
inline void Codec<T, N>::mainSample(int c, std::int32_t symbol, float& output, T& interval,
    const QuantizerTable<T>& table, DecodeContext& context, float& energy) noexcept
{
    ChannelCodingState<T>& state = coding(context)[c];
    PredictionHistory<T>& h = histories(context)[c];
    const QuantizerType& q = *quantizers[c];
    T p;
    if constexpr (Paired)
        p = guardPrediction(analysis[c].pairedPrediction, analysis[c].predictionLimit, h);
    else
        p = predictNext(analysis[c], h);
    // The step comes from rR as the previous samples left it. Updating rR first would make the
    // step depend on the residual it is needed to decode.
    const T t = stepOf(state, q);
    interval = t;
    T b = dequantize(symbol, table, t, interval);
    // A running average of the squared residual. With the float weights, rR = 1 and b = 2 give
    // 0.03 * 4 + 0.97 = 1.09.
    state.rR = (Shape::energyWeight * b) * b + state.rR * Shape::energyMemory;
    // Without this an infinity or NaN would stay in the average for good. Zero drops the next step
    // to minStep, from where the average builds up again.
    if (!std::isfinite(state.rR))
        state.rR = T(0);
    T v = p + b;
    if (!std::isfinite(v))
        v = p; // never let a non-finite value into the history
    // The history takes v at full precision and before any post filter; only the output plane is
    // limited to the float range. Predicting from the filtered output would change every later
    // sample.
    append(h, v, mainLength);
    output = toPlane(v);
    if constexpr (std::is_same_v<T, float>)
        energy = energy + v * v;
    else
        energy = static_cast<float>(static_cast<double>(energy) + v * v);
}

template <typename T, int N>
float Codec<T, N>::reconstructChannel(int c, const std::int32_t* symbols, float* output, T* intervals,
    std::uint32_t count, DecodeContext& context) noexcept
{
    const QuantizerTable<T>& table = quantizers[c]->tables[coding(context)[c].band & 7];
    PredictionHistory<T>& h = histories(context)[c];
    float energy = 0.0f;
    for (std::uint32_t i = 0; i < count; ++i) {
        // The analysis has to run again for each sample, because the sample just appended is part
        // of its input.
        analysis[c].analyse(h);
        mainSample(c, symbols[i], output[i], intervals[i], table, context, energy);
    }
    return energy;
}

template <typename T, int N>
template <bool Analyse>
inline void Codec<T, N>::auxSample(std::int32_t symbol, float& output, T width0, T width1,
    const QuantizerTable<T>& table, PredictionHistory<T>& h) noexcept
{
    // The sender divides by the single-precision 1.4142 in both precisions.
    const T divisor = static_cast<T>(1.4142f);
    // reconstructAll passes Analyse as false, since its joint analysis has already covered this
    // channel for the current sample.
    if constexpr (Analyse)
        auxAnalysis.analyse(h);
    const T p = predictNext(auxAnalysis, h);
    // The step is the wider of the two main cells divided by 1.4142, and at least 0.02. Widths 0.1
    // and 0.05 give about 0.0707; two widths of 0.02 give 0.0141 and are raised to 0.02.
    T t2 = (width0 > width1 ? width0 : width1) / divisor;
    t2 = t2 > T(0.02) ? t2 : T(0.02);
    T unused = t2;
    T v = p + dequantize(symbol, table, t2, unused);
    if (!std::isfinite(v))
        v = p;
    if constexpr (std::is_same_v<T, float>) {
        // The whole four-entry chunk of the slot is rewritten, so that the analysis's chunk loads
        // of the next sample find one store that holds all they read.
        using Float4 = float __attribute__((vector_size(16)));
        using Int4 = std::int32_t __attribute__((vector_size(16)));
        // Rounds the write index down to a multiple of four: index 13 selects the chunk at 12, and
        // lane 1 of it is replaced below.
        float* chunk = h.samples + (h.writeIndex & ~3u);
        Float4 values;
        std::memcpy(&values, chunk, sizeof values);
        const Int4 lane = {0, 1, 2, 3};
        const Float4 splat = {v, v, v, v};
        // The comparison yields a mask per lane, so only the lane of the write index takes v and
        // the other three keep their old samples.
        values = lane == static_cast<std::int32_t>(h.writeIndex & 3u) ? splat : values;
        std::memcpy(chunk, &values, sizeof values);
        // Repeats what append does for float, with the same cap on the count; a change to either
        // has to be made in both.
        h.writeIndex = h.writeIndex + 1 == auxLength ? 0 : h.writeIndex + 1;
        if (h.sampleCount < mainLength)
            ++h.sampleCount;
    } else {
        append(h, v, auxLength);
    }
    output = toPlane(v);
}

// The intervals must already hold the cell widths of both main channels for these same samples.
template <typename T, int N>
void Codec<T, N>::reconstructAux(const std::int32_t* symbols, float* output, const T* intervals0, const T* intervals1,
    std::uint32_t count, DecodeContext& context) noexcept
{
    PredictionHistory<T>& h = histories(context)[2];
    const QuantizerTable<T>& table = auxQuantizer.tables[coding(context)[2].band & 7];
    for (std::uint32_t i = 0; i < count; ++i)
        auxSample(symbols[i], output[i], intervals0[i], intervals1[i], table, h);
}

template <typename T, int N>
void Codec<T, N>::reconstructAll(const std::int32_t* const (&symbols)[3], float* const (&output)[3],
    T* const (&intervals)[2], std::uint32_t count, DecodeContext& context, float (&energy)[2]) noexcept
{
    const QuantizerTable<T>& table0 = quantizers[0]->tables[coding(context)[0].band & 7];
    const QuantizerTable<T>& table1 = quantizers[1]->tables[coding(context)[1].band & 7];
    const QuantizerTable<T>& auxTable = auxQuantizer.tables[coding(context)[2].band & 7];
    PredictionHistory<T>* h = histories(context);
    energy[0] = 0.0f;
    energy[1] = 0.0f;
    postFilters[0].beginBlock();
    postFilters[1].beginBlock();
    // Within this loop the histories only gain their samples one by one: each analysis prepares
    // part of the next sample's, and the carry ends with the loop, so a reset or any other change
    // of the histories between calls cannot meet it. The float post filter takes each sample one
    // sample later, beside the next analysis, so that its chain of divisions runs within the
    // recursion's rather than after it. The double path runs both channels' post filters as the
    // lanes of one, so that each division serves both (for the float path, where the filters
    // already overlap the analysis, the pair measured no faster).
    constexpr bool isFloat = std::is_same_v<T, float>;
    // Used in the double path only. The pair carries the filter state through the loop, and
    // store() hands it back to postFilters afterwards.
    [[maybe_unused]] DecoderPostFilterPair filters(postFilters[0], postFilters[1]);
    [[maybe_unused]] std::conditional_t<isFloat, FloatPairLookahead, DoubleLookahead> ahead;
    for (std::uint32_t i = 0; i < count; ++i) {
        if constexpr (isFloat) {
            // Filtering in place cannot disturb the prediction, because the histories hold their
            // own unfiltered copy of each sample.
            if (i > 0) {
                output[0][i - 1] = postFilters[0].filter(output[0][i - 1]);
                output[1][i - 1] = postFilters[1].filter(output[1][i - 1]);
            }
            analyseFloatChannels(analysis[0], h[0], analysis[1], h[1], auxAnalysis, h[2], ahead);
        } else {
            // The last argument is false on the final sample, when no further sample of this call
            // follows.
            analyseDoubleChannels(analysis[0], h[0], analysis[1], h[1], auxAnalysis, h[2], ahead, i + 1 < count);
        }
        // Both analyses also sum both main channels' predictions, as lanes of one chain.
        mainSample<true>(0, symbols[0][i], output[0][i], intervals[0][i], table0, context, energy[0]);
        mainSample<true>(1, symbols[1][i], output[1][i], intervals[1][i], table1, context, energy[1]);
        if constexpr (!isFloat)
            filters.filter(output[0][i], output[1][i]);
        // Must follow both mainSample calls, which write the two widths read here.
        auxSample<false>(symbols[2][i], output[2][i], intervals[0][i], intervals[1][i], auxTable, h[2]);
    }
    if constexpr (isFloat) {
        // The loop filters one sample behind, so the last one is still due: with count 3 it
        // handles samples 0 and 1, and this handles 2. The test keeps count - 1 from wrapping when
        // the block is empty.
        if (count > 0) {
            output[0][count - 1] = postFilters[0].filter(output[0][count - 1]);
            output[1][count - 1] = postFilters[1].filter(output[1][count - 1]);
        }
    } else {
        filters.store(postFilters[0], postFilters[1]);
    }
}

template <>
std::int32_t Codec<float, 4>::applyBitrate(std::uint32_t bitrate, bool halfMinimum, bool extended,
    std::uint32_t minimumStepCode, std::uint32_t controlBitrate, bool mono, DecodeContext& context) noexcept
{
    // The lowest rate is 320, or 160 with halfMinimum, and half of either for mono. The lower
    // bound is applied last, after the cap of 1000.
    const std::uint32_t f = halfMinimum ? 160 : 320;
    const std::uint32_t g = mono ? f / 2 : f;
    context.bitrate = std::max(std::min<std::uint32_t>(bitrate, 1000), g);
    context.controlBitrate = std::max(std::min<std::uint32_t>(controlBitrate, 1000), g);
    context.enhancedStream = halfMinimum;
    context.extended = extended;
    context.mono = mono;
    context.minimumStepCode = static_cast<std::int32_t>(std::min<std::uint32_t>(minimumStepCode, 0x7fffffff));
    // Doubling a mono rate puts it on the two-channel scale that bandOf and the formulas below
    // work in, so mono at 160 is set up like stereo at 320.
    const std::uint32_t h = mono ? 2 * context.bitrate : context.bitrate;
    const std::int32_t band = bandOf(h);

    // Bits per sample of one carried channel less a margin, and 2 to that power.
    const float x = ((1000.0f * static_cast<float>(h)) / 38400.0f) * 0.5f - 0.35f;
    // Splits x into a whole power and a table position. For h = 320, x is about 3.817: k = 3, u is
    // about 52.3, j = 52, and p comes to about 14.1, which makes gain about 0.28.
    std::int64_t k = static_cast<std::int64_t>(x);
    float fraction = x - static_cast<float>(k);
    if (fraction < 0.0f) {
        k -= 1;
        fraction += 1.0f;
    }
    const float u = fraction * 64.0f;
    const int j = static_cast<int>(u);
    const float t = u - static_cast<float>(j);
    const float* table = powerTable<float>();
    const float p = powerOfTwo<float>(k) * ((1.0f - t) * table[j] + t * table[j + 1]);

    // Three ramps that start at 320, 576 and 688 and add up: h = 800 gives 1 + 0.2 + 0.25 + 0.3 =
    // 1.75. None of them levels off above that.
    const auto hi = static_cast<std::int32_t>(h);
    const double ramp = 1.0 + std::max(0.0, (hi - 320) * 0.2 / 480) + std::max(0.0, (hi - 576) * 0.25 / 224)
        + std::max(0.0, (hi - 688) * 0.3 / 112);
    const float gain = 4.0f / p * static_cast<float>(ramp);
    float floor = gain;
    // Below 320 a cubic in the rate raises the floor, by about 11 per cent at 160 and 2 per cent
    // just under 320. The mix of float and double and the order of the additions decide the last
    // bits, so an encoder that tracks this decoder needs them unchanged.
    if (h < 320) {
        const float cube = -3.25849e-6f * static_cast<float>(hi * hi * hi);
        const double square = 0.00291719 * static_cast<double>(static_cast<float>(hi * hi));
        const float linear = -0.872836f * static_cast<float>(hi);
        const auto d = static_cast<float>(1.0
            + ((((static_cast<double>(cube) + square) + static_cast<double>(linear)) + 90.35299682617188)
                  - 1.016270637512207)
                / 100.0);
        // Extended streams add a little more, growing with the rate: 0.065 at h = 288, where hi -
        // 77 is 211.
        if (extended)
            floor = gain * (d + static_cast<float>(std::max(0, hi - 77)) * 0.065f / 211.0f);
        else
            floor = gain * d;
    }
    for (int c = 0; c < 2; ++c) {
        coding(context)[c].band = band;
        if (!quantizers[c])
            continue;
        quantizers[c]->minScale = floor;
        // A reset only ever raises qS to the new floor; a larger scale from earlier packets is
        // kept.
        coding(context)[c].qS = std::max(coding(context)[c].qS, floor);
        // The code counts in units of 2^-15, so a code of 4 gives a smallest step of 2^-13.
        // Streams that are not extended use one unit.
        quantizers[c]->minStep = extended ? static_cast<float>(minimumStepCode) * 0x1p-15f : 0x1p-15f;
    }
    return 5 + band;
}

// The double codec ignores the other set-up arguments, caps the rate at 576 and leaves minScale
// alone, which is why its adaptSteps bounds qS by minStep instead.
template <>
std::int32_t Codec<double, 0>::applyBitrate(
    std::uint32_t bitrate, bool, bool, std::uint32_t, std::uint32_t, bool mono, DecodeContext& context) noexcept
{
    const std::uint32_t g = mono ? 160 : 320;
    context.controlBitrate = g;
    context.bitrate = std::max(std::min<std::uint32_t>(bitrate, 576), g);
    context.enhancedStream = false;
    context.extended = false;
    context.minimumStepCode = 1;
    context.mono = mono;
    const std::uint32_t h = mono ? 2 * context.bitrate : context.bitrate;
    const std::int32_t band = bandOf(h);
    for (int c = 0; c < 2; ++c) {
        coding(context)[c].band = band;
        if (quantizers[c])
            quantizers[c]->minStep = 0x1p-15;
    }
    return 5 + band;
}

namespace {

// Steps 1 to 3 of the step adaptation: budget, reservoir and the effective bits of the packet.
// Returns false when the packet adapts nothing further.
bool effectiveBits(std::uint64_t durationUs, std::uint32_t packetBytes, std::uint32_t decodedSamples,
    DecodeContext& context, std::int64_t& excess) noexcept
{
    const std::int64_t s = context.extended ? context.controlBitrate : context.bitrate;
    // Microseconds times kbit/s over 1000 gives bits: 10000 us at 320 allow 3200. The reservoir
    // gains what a packet leaves of its budget and loses what it overspends, and its credit is
    // capped at 10 ms worth of bits.
    const std::int32_t budget = wrap32(static_cast<std::int64_t>(durationUs) * s / 1000);
    const std::int32_t used = wrap32(8 * static_cast<std::int64_t>(packetBytes));
    const std::int64_t cap = 10 * s;
    std::int64_t r = wrap32(static_cast<std::int64_t>(context.reservoir) + (static_cast<std::int64_t>(budget) - used));
    r = std::min(r, cap);
    std::int64_t e;
    if (context.version < 2) {
        context.reservoir = wrap32(r);
        // A debt is charged in full at once: budget 3200, used 4000 and an empty reservoir give r
        // = -800, e = 4800 and an excess of 1600. Credit can lower e to no less than three
        // quarters of the bits used.
        e = std::max<std::int64_t>(wrap32(used - r), (3 * static_cast<std::int64_t>(used)) / 4);
    } else {
        // Extended streams cannot save up credit; only debt carries over to the next packet.
        if (context.extended && r > 0)
            r = 0;
        context.reservoir = wrap32(r);
        const std::int64_t floorPart = -static_cast<std::int64_t>(budget);
        std::int64_t parts[5];
        std::int64_t rest = r;
        // Cuts a debt into slices of at most one budget, each charged at twice the share of the
        // one before. With budget 3200 and r = -5000 the slices are -3200 and -1800, so a = -100 -
        // 112 = -212. Debt beyond five budgets is not charged here but stays in the reservoir. A
        // credit falls whole into the first slice.
        for (std::int64_t& part : parts) {
            part = std::max(rest, floorPart);
            rest -= part;
        }
        const std::int64_t a = parts[0] / 32 + parts[1] / 16 + parts[2] / 8 + parts[3] / 4 + parts[4] / 2;
        // Credit softens an overspend but never turns it into an underspend, hence the bound at
        // budget. An underspent packet with credit in hand counts as it is.
        if (r > 0 && used > budget)
            e = std::max<std::int64_t>(used - a, budget);
        else if (r < 0)
            e = used - a;
        else
            e = used;
    }
    excess = e - budget;
    // The reservoir is already updated by now, so a packet without samples still counts; false
    // keeps the callers from dividing by zero.
    return decodedSamples != 0;
}

template <typename T>
void scaleSteps(DecodeContext& context, ChannelCodingState<T>* coding,
    const std::shared_ptr<Quantizer<T, 1>>* quantizers, T factor, float energy, std::uint32_t energyCount,
    bool floorIsMinScale) noexcept
{
    const float level = std::sqrt(energy / static_cast<float>(std::max<std::uint32_t>(energyCount, 1)));
    for (int c = 0; c < 2; ++c) {
        if (!quantizers[c])
            continue;
        const Quantizer<T, 1>& q = *quantizers[c];
        ChannelCodingState<T>& s = coding[c];
        const T t = std::sqrt(s.rR) * s.qS;
        const T step = t > q.minStep ? t : q.minStep;
        // Near silence with the step already at its minimum, a factor of 1 or less is not applied.
        // Otherwise a long quiet passage would keep shrinking qS and leave it far too small when
        // the signal returns.
        if (factor > T(1) || level >= 0.0001f || step > q.minStep) {
            const T bound = floorIsMinScale ? q.minScale : q.minStep;
            const T scaled = s.qS * factor;
            const T next = scaled > bound ? scaled : bound;
            if (std::isfinite(next))
                s.qS = next; // a runaway scale is never stored
        }
    }
}

} // namespace

template <>
void Codec<double, 0>::adaptSteps(std::uint64_t durationUs, std::uint32_t packetBytes, std::uint32_t decodedSamples,
    float energy, std::uint32_t energyCount, DecodeContext& context) noexcept
{
    if (durationUs == 0)
        return; // no budget to compare with: a zero budget would poison the scales
    std::int64_t excess = 0;
    if (!effectiveBits(durationUs, packetBytes, decodedSamples, context, excess))
        return;
    const double x = static_cast<double>(excess) / static_cast<double>(decodedSamples);
    // The clamp keeps the conversion to an integer within range, however few samples share the
    // excess.
    const auto k = static_cast<std::int64_t>(std::trunc(std::clamp(x, -2e9, 2e9)));
    double phi = k == 0 ? x : x - static_cast<double>(k);
    double m;
    // Moves a negative remainder into 0..1 for the table: x = -1.25 gives k = -1 and phi = -0.25,
    // then m = 2^-2 and phi = 0.75, which is still 2^-1.25.
    if (phi < 0) {
        m = powerOfTwo<double>(k - 1);
        phi += 1.0;
    } else {
        m = powerOfTwo<double>(k);
    }
    const double u = 64.0 * phi;
    // A tiny negative phi plus 1 can round to exactly 1, making u 64; j then stays at 63 and t = 1
    // picks the last table entry.
    const int j = std::clamp(static_cast<int>(u), 0, 63);
    const double t = static_cast<float>(u - j);
    const double* table = powerTable<double>();
    const double p = (1.0 - t) * table[j] + t * table[j + 1];
    // One packet can shrink the scale by a quarter at most. Above 6 the excess counts twice: 3
    // bits too many per sample give 8, which becomes 10.
    double factor = std::max(m * p, 0.75);
    factor = factor + std::max(0.0, factor - 6.0);
    scaleSteps<double>(context, context.doubleCoding, quantizers, factor, energy, energyCount, false);
}

template <>
void Codec<float, 4>::adaptSteps(std::uint64_t durationUs, std::uint32_t packetBytes, std::uint32_t decodedSamples,
    float energy, std::uint32_t energyCount, DecodeContext& context) noexcept
{
    if (durationUs == 0)
        return;
    std::int64_t excess = 0;
    if (!effectiveBits(durationUs, packetBytes, decodedSamples, context, excess))
        return;
    const float x = static_cast<float>(excess) / static_cast<float>(decodedSamples);
    const auto k = static_cast<std::int64_t>(std::trunc(std::clamp(x, -2e9f, 2e9f)));
    float phi = k == 0 ? x : x - static_cast<float>(k);
    float m;
    if (phi < 0.0f) {
        m = powerOfTwo<float>(k - 1);
        phi += 1.0f;
    } else {
        m = powerOfTwo<float>(k);
    }
    const float u = 64.0f * phi;
    const int j = std::clamp(static_cast<int>(u), 0, 63);
    const float t = u - static_cast<float>(j);
    const float* table = powerTable<float>();
    // The two products are formed in different precisions, the first in double and the second in
    // float, and the sum is rounded once. Evaluating it all in one precision can change the last
    // bit of qS and so of every later step.
    const double low = static_cast<double>(1.0f - t) * static_cast<double>(table[j]);
    const float high = t * table[j + 1];
    const auto p = static_cast<float>(low + static_cast<double>(high));
    float factor = std::max(m * p, 0.75f);
    factor = factor + std::max(0.0f, factor - 6.0f);
    // Here qS is bounded by minScale, the floor that applyBitrate derived from the rate.
    scaleSteps<float>(context, context.floatCoding, quantizers, factor, energy, energyCount, true);
}

// The header declares both as extern templates, so users of the class link to these
// instantiations. Another shape would need its own line here and its own applyBitrate and
// adaptSteps, which have no general definition.
template class Codec<float, 4>;
template class Codec<double, 0>;
