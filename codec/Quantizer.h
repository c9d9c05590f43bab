#pragma once

#include "foundation/AlignedNew.h"

#include <cstdint>

// One reconstruction table of a residual quantiser. A residual index of magnitude m stands for
// m steps up to `linearCount`, and for levels[m] steps above it; `levelCount` levels exist.
template <typename T> struct alignas(64) QuantizerTable {
    T levels[4096];
    std::int32_t levelCount; // 32 * 2^band
    std::int32_t indexBits; // 5 + band: width of an escaped magnitude
    std::int32_t linearCount; // largest magnitude that decodes to itself
};

// The residual quantiser of one predicted channel: eight tables (bands 0..7, chosen from the
// bitrate) and the two lower bounds of the step.
template <typename T, int Variant> class alignas(64) Quantizer : public AlignedNew<Quantizer<T, Variant>> {
public:
    static constexpr int bandCount = 8;
    static constexpr std::int32_t linearCounts[bandCount] = {3, 6, 13, 29, 65, 144, 325, 748};
    // Growth ratios above the linear range: each table ends just below 65,536 steps.
    static constexpr double ratios[bandCount] = {1.42, 1.175, 1.0775, 1.03475, 1.0156, 1.00698, 1.003085, 1.00133725};

    Quantizer() noexcept { reset(); }

    // Back to the state of construction: tables filled, minScale 100000, minStep 2^-15.
    void reset() noexcept
    {
        minScale = T(100000);
        minStep = T(0.000030517578125);
        for (int band = 0; band < bandCount; ++band) {
            QuantizerTable<T>& table = tables[band];
            table.levelCount = 32 << band;
            table.indexBits = 5 + band;
            table.linearCount = linearCounts[band];
            const std::int32_t l = table.linearCount;
            // The running product is carried in double, one rounding per factor, and only the
            // stored value is narrowed: the float and double tables agree entry for entry.
            double level = l;
            for (std::int32_t j = 0; j < 4096; ++j) {
                if (j < l) {
                    table.levels[j] = T(j);
                } else if (j < table.levelCount) {
                    table.levels[j] = static_cast<T>(level);
                    level = level * ratios[band];
                } else {
                    table.levels[j] = T(0); // never addressed: indices are checked against levelCount
                }
            }
        }
    }

    // Lower bound of the channel's step scale qS (float back-end; set from the bitrate).
    T minScale;
    QuantizerTable<T> tables[bandCount];
    // Smallest absolute step: 2^-15, or the reset block's minimum-step code times 2^-15.
    T minStep;
};
