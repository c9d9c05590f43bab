#include "tools/SideDataClock.h"

#include <cmath>

namespace zoztools {

PacketSideData SideDataClock::next(std::uint32_t codecSamples, double codecRate_hz) noexcept
{
    PacketSideData side;
    const double seconds = codecSamples / codecRate_hz;
    // Carried phases are 16-bit fractions: keep them on that grid so that they come back exact.
    side.pilotPhase = static_cast<float>(std::round(pilotCycles_ * 65535.0) / 65535.0);
    if (side.pilotPhase >= 1.0f)
        side.pilotPhase = 0.0f;
    side.rds.phase = static_cast<float>(std::floor(rdsPosition_ * 65536.0) / 65536.0);
    const double end = rdsPosition_ + seconds * rdsBitRate;
    auto bits = static_cast<std::uint32_t>(std::floor(end));
    bits = bits > 63 ? 63 : bits;
    for (std::uint32_t i = 0; i < bits; ++i) {
        // x^16 + x^14 + x^13 + x^11 + 1, a maximal-length sequence.
        const auto bit = static_cast<std::uint16_t>((lfsr_ ^ (lfsr_ >> 2) ^ (lfsr_ >> 3) ^ (lfsr_ >> 5)) & 1u);
        lfsr_ = static_cast<std::uint16_t>((lfsr_ >> 1) | (bit << 15));
        if (bit != 0)
            side.rds.bits[i / 64] |= std::uint64_t{1} << (i % 64);
    }
    side.rds.bitCount = bits;
    rdsPosition_ = end - std::floor(end);
    pilotCycles_ = std::fmod(pilotCycles_ + seconds * pilot_hz, 1.0);
    return side;
}

} // namespace zoztools
