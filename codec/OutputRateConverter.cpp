/*
 * Resamples the five planes of a block either by linear interpolation or by spacing the samples
 * out with zeros. Both paths take their length from the same count function, so what is written
 * matches what a caller reserved.
 */
#include "codec/OutputRateConverter.h"

#include <algorithm>

namespace {

constexpr std::uint32_t planeCount = 5;

} // namespace

// For 1,024 codec samples the interpolated rate gives 4,704, and 192,000 Hz gives 1,024 x 5 =
// 5,120. A rate below the codec rate divides to 0, which makes convert return early.
std::uint32_t OutputRateConverter::outputCount(std::uint32_t count, std::uint32_t outputRate) noexcept
{
    if (outputRate == interpolatedRate) {
        // Rounded half up: count x 147/32 (at most 4,096 x 4.59375, far inside float precision).
        return static_cast<std::uint32_t>(static_cast<float>(count) * interpolationRatio + 0.5f);
    }
    return count * (outputRate / codecRate);
}

std::uint32_t OutputRateConverter::convert(const float* source, std::uint32_t sourceStride, std::uint32_t count,
    float* destination, std::uint32_t destinationStride, std::uint32_t outputRate) noexcept
{
    const std::uint32_t total = outputCount(count, outputRate);
    if (total == 0 || count == 0)
        return 0;
    if (outputRate == interpolatedRate) {
        for (std::uint32_t j = 0; j < total; ++j) {
            // At j = 5 the position is about 1.088, so the result mixes 0.912 of codec sample 1
            // with 0.088 of sample 2.
            const float position = static_cast<float>(j) / interpolationRatio;
            // The last codec sample is held: the interpolation never reads past the block.
            const std::uint32_t i0 = std::min(static_cast<std::uint32_t>(position), count - 1);
            const float f = position - static_cast<float>(i0);
            const std::uint32_t i1 = i0 + 1 == count ? i0 : i0 + 1;
            for (std::uint32_t p = 0; p < planeCount; ++p) {
                const float* in = source + static_cast<std::size_t>(p) * sourceStride;
                destination[static_cast<std::size_t>(p) * destinationStride + j]
                    = (in[i0] * (1.0f - f) + in[i1] * f) / interpolationRatio;
            }
        }
        return total;
    }
    const std::uint32_t step = outputRate / codecRate;
    for (std::uint32_t p = 0; p < planeCount; ++p) {
        const float* in = source + static_cast<std::size_t>(p) * sourceStride;
        float* out = destination + static_cast<std::size_t>(p) * destinationStride;
        // The zeros go in first because the loop below sets one slot in every `step`.
        std::fill_n(out, total, 0.0f);
        for (std::uint32_t i = 0; i < count; ++i)
            out[i * step] = in[i];
    }
    return total;
}
