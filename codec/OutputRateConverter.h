#pragma once

#include <cstdint>

// Brings the five decoded planes of a block from the codec rate (38,400 Hz) to the output rate.
// At 176,400 Hz each plane is interpolated linearly (147 output samples per 32 codec samples)
// and divided by the ratio; at rates that are whole multiples of the codec rate (192,000 Hz) each
// codec sample is followed by zeros. Neither form restores unit gain: the rebuilding stage
// expects a plane scaled by 1/ratio, which both forms give in their passband. Everything is in
// single precision in a fixed order, because the receiver and any reference must agree to the bit.
class OutputRateConverter {
public:
    static constexpr std::uint32_t codecRate = 38'400; // Hz
    static constexpr std::uint32_t interpolatedRate = 176'400; // Hz
    static constexpr float interpolationRatio = 4.59375f; // 176,400 / 38,400 = 147 / 32, exact in binary

    // Output samples per plane for `count` codec samples per plane at `outputRate` Hz.
    static std::uint32_t outputCount(std::uint32_t count, std::uint32_t outputRate) noexcept;

    // Converts `count` samples of each of five planes (source + p * sourceStride) into
    // destination + p * destinationStride and returns the number written per plane; the
    // destination planes must hold outputCount(count, outputRate) samples. Rates below the codec
    // rate write nothing.
    static std::uint32_t convert(const float* source, std::uint32_t sourceStride, std::uint32_t count,
        float* destination, std::uint32_t destinationStride, std::uint32_t outputRate) noexcept;
};
