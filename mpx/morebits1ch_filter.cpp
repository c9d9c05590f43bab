/*
 * Pulls each bin's magnitude down by up to `threshold` per call, stopping at a floor that pass 0
 * derives from the input, so pass 0 must run first and `sourceSpectrum` must stay untouched
 * between passes.
 */
#include "mpx/morebits1ch_filter.h"

#include <algorithm>
#include <cmath>

void morebits1ch_filter(float threshold, float floorOffset, float floorSlope, float* limited, std::int32_t frameLength,
    std::int32_t passIndex, float* sourceSpectrum) noexcept
{
    if (frameLength < 0)
        return;
    // A length of 0 still gives one bin, so two floats of each array are accessed.
    const std::int32_t bins = frameLength / 2 + 1;
    if (passIndex == 0) {
        for (std::int32_t k = 0; k < bins; ++k) {
            const float re = sourceSpectrum[2 * k];
            const float im = sourceSpectrum[2 * k + 1];
            const float m = std::sqrt(std::max(re * re + im * im, 1e-10f));
            const float r = 1.0f / m;
            // With floorOffset 0.2 and floorSlope 0.5, m = 1 gives a floor of 0.4.
            const float binFloor = m * std::min(1.0f, floorSlope * std::max(0.0f, (m - floorOffset) * r));
            const float gain = std::min(1.0f, std::max(binFloor, m - threshold) * r);
            sourceSpectrum[2 * k] = binFloor;
            sourceSpectrum[2 * k + 1] = binFloor;
            limited[2 * k] = re * gain;
            limited[2 * k + 1] = im * gain;
        }
    } else {
        for (std::int32_t k = 0; k < bins; ++k) {
            const float re = limited[2 * k];
            const float im = limited[2 * k + 1];
            const float m = std::sqrt(std::max(re * re + im * im, 1e-10f));
            const float r = 1.0f / m;
            // Continuing that example with threshold 0.3, pass 0 leaves 0.7, this pass about 0.4,
            // and further passes hold it there.
            const float gain = std::min(1.0f, std::max(sourceSpectrum[2 * k], m - threshold) * r);
            limited[2 * k] = re * gain;
            limited[2 * k + 1] = im * gain;
        }
    }
}
