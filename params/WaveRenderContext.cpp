/*
 * Turns trace points into per-column row ranges at four brightness levels. The constructor
 * precomputes the levels of each sub-pixel position and empties the ranges; plotPoint then only
 * looks up levels and widens ranges, which nothing here empties again. Separately, reserveSamples
 * manages the owned sample buffer.
 */
#include "params/WaveRenderContext.h"

#include "dsp/BlackmanHarris.h"
#include "foundation/AlignedNew.h"

#include <algorithm>
#include <cmath>

WaveRenderContext::WaveRenderContext()
{
    // Bilinear weights of the four pixels by the point's eighths, scaled so that the strongest
    // pixel lands at level 2 or 3 (224 m^0.25 lies between 158 and 224) and quantised to 0..3.
    for (int sy = 0; sy < 8; ++sy) {
        for (int sx = 0; sx < 8; ++sx) {
            const double fy = sy * 0.125;
            const double fx = sx * 0.125;
            const double w[4] = {(1 - fy) * (1 - fx), (1 - fy) * fx, fy * (1 - fx), fy * fx};
            const double m = *std::max_element(std::begin(w), std::end(w));
            // Dividing by m^0.75 lifts spread-out points: at the centre all four weights are 0.25,
            // giving about 158 and level 2, while a point exactly on a pixel gives 224 and level
            // 3.
            const double scale = 224.0 / std::pow(m, 0.75);
            for (int p = 0; p < 4; ++p) {
                const int level = std::min(207, static_cast<int>(w[p] * scale)) / 64;
                levelTable[static_cast<std::size_t>(sy)][static_cast<std::size_t>(sx)][static_cast<std::size_t>(p)]
                    = static_cast<std::uint8_t>(level);
            }
        }
    }
    for (auto& column : minColumn) {
        column.fill(noMinimum);
    }
    for (auto& column : maxColumn) {
        column.fill(noMaximum);
    }
    markerMin.fill(noMinimum);
    markerMax.fill(noMaximum);
    analyser.reset(new BlackmanHarris);
}

// Defined here because destroying the analyser needs the full BlackmanHarris type, which the
// header only forward-declares.
WaveRenderContext::~WaveRenderContext()
{
    AlignedAllocation::release(samples);
}

void WaveRenderContext::plotPoint(float x, float y) noexcept
{
    const int col = static_cast<int>(x);
    const int row = static_cast<int>(y);
    const int sx = static_cast<int>((x - static_cast<float>(col)) * 8.0F) & 7;
    const int sy = static_cast<int>((y - static_cast<float>(row)) * 8.0F) & 7;
    const auto& levels = levelTable[static_cast<std::size_t>(sy)][static_cast<std::size_t>(sx)];
    const int pixels[4][2] = {{col, row}, {col + 1, row}, {col, row + 1}, {col + 1, row + 1}};
    for (std::size_t p = 0; p < 4; ++p) {
        const int c = pixels[p][0];
        // Columns index the arrays, so the right neighbour of column 4095 must be skipped; rows
        // are only stored and go unchecked.
        if (c < 0 || c >= columnCount) {
            continue;
        }
        const int r = pixels[p][1];
        auto& low = minColumn[levels[p]][static_cast<std::size_t>(c)];
        auto& high = maxColumn[levels[p]][static_cast<std::size_t>(c)];
        low = std::min(low, r);
        high = std::max(high, r);
    }
}

bool WaveRenderContext::reserveSamples(std::int32_t wanted)
{
    if (wanted <= capacity && samples != nullptr) {
        return true;
    }
    if (wanted > maxBufferSamples) {
        return false;
    }
    // Headroom of an eighth, at least 32,768 floats, makes regrowth rarer: 100,000 wanted gives
    // 132,768. Old contents are not carried over; the new buffer starts zeroed.
    const std::int32_t size = std::min(wanted + std::max(wanted / 8, 32768), maxBufferSamples);
    AlignedAllocation::release(samples);
    samples = static_cast<float*>(AlignedAllocation::allocate(static_cast<std::size_t>(size) * sizeof(float)));
    capacity = samples != nullptr ? size : 0;
    if (samples != nullptr) {
        std::fill(samples, samples + size, 0.0F);
    }
    return samples != nullptr;
}
