/*
 * Draws the spectrum of a stretch of sample history and sends it to a viewer as columns of rows.
 * readWords only notes the viewer's picture size in the record; writeWords passes it to
 * computeSpectrum, which copies a window of samples, transforms it, turns sums of bins into
 * logarithmic heights and plots them into the render context. writeWords then reads the columns
 * back from that context, so no other render may use it in between.
 */
#include "params/PMpx.h"

#include "dsp/BlackmanHarris.h"
#include "dsp/OldSamples.h"
#include "params/ReceivedValues.h"
#include "params/UpdateContext.h"
#include "params/UpdateRecord.h"
#include "params/WaveRenderContext.h"
#include "params/WordWriter.h"

#include <algorithm>
#include <cmath>

namespace {

// Magnitudes of full-scale bins of an 8,192-point window reach about 1e8; a three-bin sum of
// 110,000,000 is drawn at the top, 180 dB below it at the bottom.
constexpr double fullScale = 110'000'000.0;
constexpr double floorValue = 1e-35;
constexpr double rowsPerLn = -0.09650988; // -20 log10(v) / 90, as a factor of ln v
constexpr double largestMagnitude = 4294967296.0;
// Samples of the block being written, left out of a live window (x factor).
constexpr std::int32_t writerLead = 256;

} // namespace

PMpx::PMpx(Model* ownerModel, std::int32_t identifier, OldSamples* history, float zoom, const ParamKey& shortKeyIn,
    const ParamName& sectionIn, const ParamName& keyNameIn)
    : PWave(ownerModel, identifier, ParamKinds::mpx, history, nullptr, zoom, shortKeyIn, sectionIn, keyNameIn)
{
}

bool PMpx::readWords(const UpdateContext&, const ReceivedValues& values, UpdateRecord& record)
{
    record.readViewSize(values, maxWidth, maxHeight);
    return false;
}

std::int32_t PMpx::computeSpectrum(WaveRenderContext& context, int slot, float seconds, int width, int height)
{
    width = std::clamp(width, 0, WaveRenderContext::columnCount);
    // Reset before the checks below, so that an early return hands back empty columns and not
    // those of an earlier render.
    for (int c = 0; c < width; ++c) {
        for (int level = 0; level < 4; ++level) {
            context.minColumn[static_cast<std::size_t>(level)][static_cast<std::size_t>(c)]
                = WaveRenderContext::noMinimum;
            context.maxColumn[static_cast<std::size_t>(level)][static_cast<std::size_t>(c)]
                = WaveRenderContext::noMaximum;
        }
    }
    BlackmanHarris* analyser = context.analyser.get();
    const std::int32_t n = windowSampleCount();
    if (source == nullptr || analyser == nullptr || !analyser->valid() || slot < 0 || slot >= viewerCount || n <= 1) {
        return width;
    }
    // The transform covers 2^order samples, the order nearest to log2 n (a window that is not a
    // power of two is cut or padded with zeros).
    analyser->setOrder(static_cast<int>(std::log(static_cast<double>(n)) / std::log(2.0) + 0.5));
    // Read after setOrder, which decides it: 6000 samples have log2 12.55 and get order 13, so
    // 8192 points with the last 2192 zero; 5000 get order 12 and are cut to 4096.
    const std::int32_t points = analyser->size;
    if (!context.reserveSamples(std::max(n, points + 2))) {
        return width;
    }
    float* buffer = context.samples;

    OldSamples& history = *source;
    if (!std::isfinite(seconds) || seconds < 0.0F) {
        seconds = 0.0F;
    }
    const std::int32_t factor = history.factor;
    {
        const OldSamples::Reader read(history, slot);
        // The window's start, counted back from the viewer's marker in ring samples: at a ring
        // rate of 192000, 0.5 seconds, n 8192 and factor 1 it is the marker minus 96000 minus
        // 8192.
        std::int64_t p = static_cast<std::int64_t>(history.markers[static_cast<std::size_t>(slot)].load())
            - static_cast<std::int64_t>(std::min(static_cast<double>(history.ringRate) * seconds + 0.5, 2e9))
            - static_cast<std::int64_t>(n) * factor;
        if (seconds == 0.0F) {
            p -= static_cast<std::int64_t>(writerLead) * factor;
        }
        // A paused history leaves the buffer as the last render left it.
        read.copy(p, factor, std::min(n, points), static_cast<float>(factor), buffer);
    }
    std::fill(buffer + std::min(n, points), buffer + points + 2, 0.0F);

    // The window is symmetric, so one table value scales both the sample k from the start and its
    // mirror image at the end.
    for (int k = 0; k < analyser->hop; ++k) {
        const float w = analyser->window[static_cast<std::size_t>(k)];
        buffer[k] *= w;
        buffer[analyser->sizeMask - k] *= w;
    }
    analyser->forwardRealFft(buffer);

    const float rate = std::max(1.0F, history.ringRate / static_cast<float>(std::max(factor, 1)));
    // Counts the bins up to topFrequency, at most half the rate: 60000 at a rate of 192000 is
    // 0.3125 of 8192, or 2560. The clamp to points / 2 then keeps the bin index inside the buffer.
    std::int32_t bins
        = static_cast<std::int32_t>(static_cast<float>(n) * std::min(0.5F, static_cast<float>(topFrequency) / rate));
    bins = std::clamp(bins, 0, std::min(n, points / 2));
    // Surplus bins are squeezed together: 2560 bins in 800 columns advance x by 799 / 2560, about
    // 0.31. With only 300 bins x advances by 1 and 301 columns are returned.
    const int span = bins < width - 1 ? bins : width - 1;
    const std::int32_t result = bins < width - 1 ? bins + 1 : width;
    if (bins < 1) {
        return result;
    }
    const float step = static_cast<float>(span) / static_cast<float>(std::max(bins, 1));
    const auto magnitude = [buffer](std::int32_t k) {
        const double re = buffer[2 * k];
        const double im = buffer[2 * k + 1];
        const double m = std::sqrt(re * re + im * im) * 0.5;
        // NaN fails the comparisons and counts as 0, as does an oversized magnitude; let through,
        // it would also spoil the sums of the next two bins.
        return m >= 0.0 && m <= largestMagnitude ? m : 0.0;
    };
    double previous2 = 0.0;
    double previous1 = 0.0;
    float x = 0.0F;
    for (std::int32_t k = 0; k < bins; ++k) {
        const double m = magnitude(k);
        // Sums this bin and the two before it. A v of 0.1 gives y = 20 / 90 = 0.222, which is row
        // 44.4 at height 200; a v above 1 gives a negative y and is held at row 0.
        const double v = (previous2 + previous1 + m) / fullScale + floorValue;
        const double y = std::min(2.0, std::max(0.0, rowsPerLn * std::log(v)));
        const float row = static_cast<float>(std::min(y * height, height - 1.1));
        context.plotPoint(x, row);
        x += step;
        previous2 = previous1;
        previous1 = m;
    }
    return result;
}

void PMpx::writeWords(const UpdateContext& context, UpdateRecord& record, WordWriter& words)
{
    WaveRenderContext* render = context.render;
    if (record.width < 1 || !showsContentTo(context.viewer) || render == nullptr) {
        words.word(static_cast<std::uint32_t>(record.width));
        words.word(static_cast<std::uint32_t>(record.height));
        return;
    }
    const std::int32_t columns = computeSpectrum(
        *render, readerSlot(record.viewer), viewerOffset(context.viewer), record.width, record.height);
    // The count sent is the one the loop below follows; it can be smaller than record.width.
    words.word(static_cast<std::uint32_t>(columns));
    words.word(static_cast<std::uint32_t>(record.height));
    for (int i = 0; i < columns; ++i) {
        for (const std::int32_t row : columnRows(*render, i, false)) {
            words.word(static_cast<std::uint32_t>(row));
        }
    }
}
