#include "codec/LegacyDecoder.h"

#include <cmath>
#include <limits>

using ZozuzoriLogger::LOG_TRACE;

namespace {

// The value of index q: sign(q) * levels[|q|] (q = 0 gives +0). Callers have checked |q|
// against the table; a larger one reads the zero tail instead of memory beyond it.
double level(const LegacyQuantizer& quantizer, std::int32_t q) noexcept
{
    const std::uint32_t m = q < 0 ? 0u - static_cast<std::uint32_t>(q) : static_cast<std::uint32_t>(q);
    const double v = quantizer.levels[m < LegacyQuantizer::capacity ? m : LegacyQuantizer::capacity - 1];
    return q < 0 ? -v : v;
}

// A reconstructed sample that is not finite can only come from a stream whose steps overflowed;
// it is taken as silence, so that the history (and every later prediction) stays usable until
// the next reset.
double finiteSample(double x) noexcept
{
    return std::isfinite(x) ? x : 0.0;
}

// A sample as it goes into a float plane: beyond the float range it saturates rather than
// becoming an infinity that the rebuilding stage would turn into NaN.
float toPlane(double v) noexcept
{
    constexpr double largest = std::numeric_limits<float>::max();
    return v > largest ? std::numeric_limits<float>::max()
        : v < -largest ? -std::numeric_limits<float>::max()
                       : static_cast<float>(v);
}

// energy + x * x, summed in double and rounded to float; an overflow gives +inf.
float addSquare(float energy, double x) noexcept
{
    const double sum = static_cast<double>(energy) + x * x;
    return sum > std::numeric_limits<float>::max() ? std::numeric_limits<float>::infinity() : static_cast<float>(sum);
}

} // namespace

std::uint32_t LegacyQuantizer::build(std::uint32_t m) noexcept
{
    for (double& v : levels)
        v = 0.0;
    levelCount = 0;
    if (m == 0 || m > LegacyDecoder::maxTurnoverPoint || (m & (m - 1)) != 0)
        return 0;
    const double step = static_cast<double>(m);
    double x = 0.0;
    // Up to 256 the table stops at 1,679 entries; the capacity check is a guard only.
    while (x <= 65536.0 && levelCount < capacity) {
        levels[levelCount++] = x;
        const double s = x < step ? step : x;
        x = x + s / step;
    }
    return levelCount;
}

std::uint32_t LegacyDecoder::rateExponent(std::uint32_t bitrate) noexcept
{
    const auto wide = static_cast<double>(static_cast<float>(bitrate - 64u));
    // At most 2^32 * 0.015625 + 0.5: always within the unsigned range.
    return static_cast<std::uint32_t>(wide * 0.015625 + 0.5);
}

std::uint32_t LegacyDecoder::turnoverPoint(std::uint32_t bitrate) noexcept
{
    return 1u << (rateExponent(bitrate) % 32u);
}

double LegacyDecoder::stepDivisor(std::uint32_t bitrate) noexcept
{
    return std::ldexp(1.0, static_cast<int>(rateExponent(bitrate) % 32u));
}

LegacyDecoder::LegacyDecoder(const CodecDiagnostics& diagnostics) noexcept
    : diagnostics_(&diagnostics)
{
}

void LegacyDecoder::resetState(const ChannelResetRecords& records, DecodeContext& context) noexcept
{
    diagnostics_->log(LOG_TRACE, "Decoder state reset");
    for (int c = 0; c < 2; ++c) {
        const ChannelResetRecord& r = records[static_cast<std::size_t>(c)];
        PredictionHistory<double>& h = context.doubleHistory[c];
        for (std::uint32_t k = 0; k < mainLength; ++k)
            h.samples[k] = (static_cast<double>(r.history[k]) - 128.0) * 0.0078125;
        h.writeIndex = 0;
        ChannelCodingState<double>& s = context.doubleCoding[c];
        diagnostics_->log(LOG_TRACE, "1 rR {}, qS {}", s.rR, s.qS);
        constexpr double inverse255 = 1.0 / 255.0;
        s.rR = (static_cast<double>(r.rRCode) * inverse255) * 0.05;
        const double g = (static_cast<double>(r.qSCode) * 8.0) * inverse255;
        s.qS = g * g;
        diagnostics_->log(LOG_TRACE, "2 rR {}, qS {}", s.rR, s.qS);
    }
    PredictionHistory<double>& aux = context.doubleHistory[2];
    for (std::uint32_t k = 0; k < auxLength; ++k)
        aux.samples[k] = 0.0;
    aux.writeIndex = 0;
    context.reservoir = 0;
}

std::uint32_t LegacyDecoder::applyBitrate(std::uint32_t bitrate, DecodeContext& context) noexcept
{
    const std::uint32_t m = turnoverPoint(bitrate);
    if (m > maxTurnoverPoint)
        return 0;
    context.bitrate = bitrate;
    LegacyQuantizer* tables[3] = {&quantizers[0], &quantizers[1], &auxQuantizer};
    std::uint32_t bits = 0;
    for (int c = 0; c < 3; ++c) {
        const std::uint32_t count = tables[c]->build(m);
        context.legacyLevelCount[c] = static_cast<std::int32_t>(count);
        std::uint32_t j = 0;
        while ((1u << j) < count)
            ++j;
        bits = j > bits ? j : bits;
    }
    return bits;
}

void LegacyDecoder::reconstructAll(const ChannelSymbols& symbols, float* planes, std::uint32_t count,
    DecodeContext& context, float& energy0, float& energy1) noexcept
{
    PredictionHistory<double>* h = context.doubleHistory;
    h[0].writeIndex %= mainLength; // only a context that another back-end used can hold more
    h[1].writeIndex %= mainLength;
    h[2].writeIndex %= auxLength;
    ChannelCodingState<double>& auxState = context.doubleCoding[2];
    const std::int32_t* aux = symbols.channel[2];
    const double divisor = stepDivisor(context.bitrate);
    float* output[3] = {planes, planes + planeLength, planes + 2 * planeLength};
    float* energy[2] = {&energy0, &energy1};
    const double* const rings[3] = {h[0].samples, h[1].samples, h[2].samples};
    // The analyses' pending sums live for this call only: taken from the histories as the call
    // finds them, then carried from each sample to the next, which only appends.
    LegacyChannelAnalyses::PendingSums pending[2];
    {
        const std::uint32_t oldest[3] = {h[0].writeIndex, h[1].writeIndex, h[2].writeIndex};
        LegacyChannelAnalyses::start(rings, oldest, pending[0]);
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t oldest[3] = {h[0].writeIndex, h[1].writeIndex, h[2].writeIndex};
        double prediction[3];
        LegacyChannelAnalyses::step(
            analysis[0], analysis[1], auxAnalysis, rings, oldest, pending[i % 2], pending[(i + 1) % 2], prediction);
        for (int c = 0; c < 2; ++c) {
            ChannelCodingState<double>& s = context.doubleCoding[c];
            const double scaled = (std::sqrt(s.rR) * s.qS) / divisor;
            const double step = scaled > LegacyQuantizer::minStep ? scaled : LegacyQuantizer::minStep;
            const double v = level(quantizers[c], symbols.channel[c][i]) * step;
            s.rR = (LegacyQuantizer::powerWeight * v) * v + LegacyQuantizer::powerDecay * s.rR;
            const double x = finiteSample(prediction[c] + v);
            output[c][i] = toPlane(x);
            h[c].samples[h[c].writeIndex] = x;
            h[c].writeIndex = (h[c].writeIndex + 1) & (mainLength - 1);
            *energy[c] = addSquare(*energy[c], x);
            steps[c][i] = step;
        }

        const double auxPrediction = prediction[2];
        const double larger = steps[0][i] > steps[1][i] ? steps[0][i] : steps[1][i];
        double step = larger / auxStepDivisor;
        step = step > auxMinStep ? step : auxMinStep;
        const double u = level(auxQuantizer, aux[i]) * step;
        auxState.rR = (LegacyQuantizer::powerWeight * u) * u + LegacyQuantizer::powerDecay * auxState.rR;
        const double y = finiteSample(auxPrediction + u);
        h[2].samples[oldest[2]] = y;
        h[2].writeIndex = oldest[2] + 1 == auxLength ? 0 : oldest[2] + 1;
        output[2][i] = toPlane(y);
    }
}

void LegacyDecoder::reconstructBlock(const ChannelSymbols& symbols, float* planes, std::uint32_t count, float* energy,
    std::int32_t* decodedCount, DecodeContext& context) noexcept
{
    if (count > maxBlock)
        count = maxBlock; // callers bound it; the step rows hold maxBlock
    float energy0 = 0.0f;
    float energy1 = 0.0f;
    reconstructAll(symbols, planes, count, context, energy0, energy1);
    *energy = energy0 + energy1;
    *decodedCount = static_cast<std::int32_t>(2 * count);
}

void LegacyDecoder::adaptSteps(std::uint64_t durationUs, std::uint32_t datagramBytes, float energy,
    std::uint32_t energyCount, DecodeContext& context) noexcept
{
    const std::uint32_t bitrate = context.bitrate;
    // Bits the stream's rate allows for the block; the sender keeps the low 32 bits.
    const auto budget = static_cast<std::uint32_t>(
        static_cast<std::uint64_t>(durationUs) * static_cast<std::uint64_t>(bitrate) / 1000u);
    if (budget == 0)
        return; // a block without duration: the ratio below would be inf or NaN for good
    const std::uint32_t used = datagramBytes * 8u;

    // 32-bit wrapping balance, as the sender keeps it, never below ten kilobits per kbit/s.
    auto balance = static_cast<std::int32_t>(static_cast<std::uint32_t>(context.reservoir) + used - budget);
    const std::int64_t floor = -10 * static_cast<std::int64_t>(bitrate);
    if (balance < floor)
        balance = static_cast<std::int32_t>(floor);
    context.reservoir = balance;

    const std::int64_t spent = balance > -static_cast<std::int64_t>(used) ? balance : -static_cast<std::int64_t>(used);
    auto effective = static_cast<std::uint32_t>(static_cast<std::uint64_t>(spent + used) & 0xffff'ffffu);
    const std::uint32_t least = 3u * (used / 4u);
    effective = effective > least ? effective : least;

    const float rms = std::sqrt(energy / static_cast<float>(energyCount > 1u ? energyCount : 1u));
    const double ratio = static_cast<double>(effective) / static_cast<double>(budget);
    for (int c = 0; c < 2; ++c) {
        double& scale = context.doubleCoding[c].qS;
        if (effective >= budget) {
            const double d = (ratio - 1.0) * 2.0;
            scale = 0.5 * scale + 0.5 * (scale + d);
        } else if (static_cast<double>(rms) >= 0.0001) {
            const double lowered = 0.5 * scale + 0.5 * (scale - (1.0 - ratio));
            scale = lowered > 0.0 ? lowered : 0.0;
        }
    }
}
