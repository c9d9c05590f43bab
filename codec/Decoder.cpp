/*
 * Turns the symbols of one packet into five planes of samples, and reloads the prediction state
 * that this work continues from. A reset seeds the histories and coding values in the caller's
 * DecodeContext along with the analyses held by the object, so later blocks must be given that
 * same context and object. Reconstruction is shared by both back-ends, while each has its own
 * reset because history lengths and number types differ.
 */
#include "codec/Decoder.h"

using ZozuzoriLogger::LOG_TRACE;

template <typename T, int N>
Decoder<T, N>::Decoder(const CodecDiagnostics& diagnostics) noexcept
    : diagnostics_(&diagnostics)
{
}

template <typename T, int N>
void Decoder<T, N>::reconstructBlock(const ChannelSymbols& symbols, float* planes, std::uint32_t count, float* energy,
    std::int32_t* decodedCount, DecodeContext& context) noexcept
{
    // The limit also lowers the reported total: with 8,192 as the limit, a count of 9,000 yields a
    // decodedCount of 16,384.
    if (count > Codec<T, N>::maxBlock)
        count = Codec<T, N>::maxBlock; // callers bound it; the rows hold 8,192
    float channelEnergy[2];
    this->reconstructAll({symbols.channel[0], symbols.channel[1], symbols.channel[2]},
        {planes, planes + planeLength, planes + 2 * planeLength}, {intervals[0], intervals[1]}, count, context,
        channelEnergy);
    // The cell widths stay in T during reconstruction and are converted only here, into planes 3
    // and 4, which start at floats 98,304 and 131,072.
    for (std::uint32_t i = 0; i < count; ++i) {
        planes[3 * planeLength + i] = this->toPlane(intervals[0][i]);
        planes[4 * planeLength + i] = this->toPlane(intervals[1][i]);
    }
    *energy = channelEnergy[0] + channelEnergy[1];
    *decodedCount = static_cast<std::int32_t>(2 * count);
}

template <> void Decoder<double, 0>::resetState(const ChannelResetRecords& records, DecodeContext& context) noexcept
{
    diagnostics_->log(LOG_TRACE, "Decoder state reset");
    for (int c = 0; c < 2; ++c) {
        const ChannelResetRecord& r = records[static_cast<std::size_t>(c)];
        PredictionHistory<double>& h = context.doubleHistory[c];
        for (int i = 0; i < 128; ++i)
            h.samples[i] = 0.0;
        analysis[c].clearForReset(160);
        h.writeIndex = 16;
        h.sampleCount = 16;
        // Codes are centred on the scale s: code 0 becomes -1, s becomes 0 and 2s becomes 1.
        // Subtracting as signed integers keeps codes below s negative.
        const std::int32_t s = analysis[c].historyScale;
        for (int k = 0; k < 16; ++k)
            h.samples[k] = static_cast<double>(static_cast<std::int32_t>(r.history[k]) - s) / s;
        for (double& v : h.lagSums)
            v = 0.0;
        // Squaring gives small codes finer steps: code 51 is 0.2, so rR is 0.04 and qS 0.08, while
        // 255 gives 1 and 2.
        const double rr = r.rRCode / 255.0;
        const double qs = r.qSCode / 255.0;
        context.doubleCoding[c].rR = rr * rr;
        context.doubleCoding[c].qS = 2.0 * (qs * qs);
    }
    // The auxiliary channel has no reset record, so it starts from six zeros counted as history.
    PredictionHistory<double>& aux = context.doubleHistory[2];
    for (int i = 0; i < 64; ++i)
        aux.samples[i] = 0.0;
    auxAnalysis.clearForReset(96);
    aux.writeIndex = 6;
    aux.sampleCount = 6;
    context.reservoir = 0;
}

template <> void Decoder<float, 4>::resetState(const ChannelResetRecords& records, DecodeContext& context) noexcept
{
    diagnostics_->log(LOG_TRACE, "Decoder state reset");
    for (int c = 0; c < 2; ++c) {
        const ChannelResetRecord& r = records[static_cast<std::size_t>(c)];
        PredictionHistory<float>& h = context.floatHistory[c];
        for (int i = 0; i < 320; ++i)
            h.samples[i] = 0.0f;
        analysis[c].clearForReset(352);
        h.writeIndex = 12;
        h.sampleCount = 12;
        const auto s = static_cast<float>(analysis[c].historyScale);
        // Only 12 history values: the compact reset block of this version carries no more.
        for (int k = 0; k < 12; ++k)
            h.samples[k] = static_cast<float>(static_cast<std::int32_t>(r.history[k]) - analysis[c].historyScale) / s;
        for (double& v : h.lagSums)
            v = 0.0;
        // The history runs from oldest to newest, so the last two loaded values stand in for the
        // two latest predictions.
        h.lastPrediction = h.samples[11];
        h.previousPrediction = h.samples[10];
        h.recomputeSums = 0;
        const float rr = static_cast<float>(r.rRCode) / 255.0f;
        const float qs = static_cast<float>(r.qSCode) / 255.0f;
        context.floatCoding[c].rR = rr * rr;
        context.floatCoding[c].qS = 2.0f * (qs * qs);
    }
    PredictionHistory<float>& aux = context.floatHistory[2];
    for (int i = 0; i < 32; ++i)
        aux.samples[i] = 0.0f;
    auxAnalysis.clearForReset(64);
    aux.writeIndex = 4;
    aux.sampleCount = 4;
    context.reservoir = 0;
}

// The header declares these instantiations extern, so other files link against the bodies emitted
// here.
template class Decoder<float, 4>;
template class Decoder<double, 0>;
