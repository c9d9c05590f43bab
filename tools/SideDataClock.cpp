#include "tools/SideDataClock.h"

#include <algorithm>
#include <cmath>

namespace zoztools {

bool SideDataClock::nextBit() noexcept
{
    // x^16 + x^14 + x^13 + x^11 + 1, a maximal-length sequence.
    const auto bit = static_cast<std::uint16_t>((lfsr_ ^ (lfsr_ >> 2) ^ (lfsr_ >> 3) ^ (lfsr_ >> 5)) & 1u);
    lfsr_ = static_cast<std::uint16_t>((lfsr_ >> 1) | (bit << 15));
    return bit != 0;
}

PacketSideData SideDataClock::next(std::uint32_t codecSamples, double codecRate_hz) noexcept
{
    PacketSideData side;
    // Bits and pilot cycles since the first packet's start. The products are exact in double
    // precision and a correctly rounded quotient that is a whole number comes out whole, so an
    // edge that falls exactly on a packet end is counted in that packet, with phase 0.
    auto bitsAt
        = [codecRate_hz](std::uint64_t samples) { return static_cast<double>(samples) * rdsBitRate / codecRate_hz; };
    const double startBits = bitsAt(elapsedSamples_);
    elapsedSamples_ += codecSamples;
    const double endBits = bitsAt(elapsedSamples_);
    const double cycles = static_cast<double>(elapsedSamples_) * pilot_hz / codecRate_hz;

    // Carried phases are 16-bit fractions: keep them on that grid so that they come back exact.
    side.pilotPhase = static_cast<float>(std::round((cycles - std::floor(cycles)) * 65535.0) / 65535.0);
    if (side.pilotPhase >= 1.0f)
        side.pilotPhase = 0.0f;

    const double sinceEdge = endBits - std::floor(endBits); // bits from the last edge to the packet end
    const double phaseSteps = std::floor(sinceEdge * 65536.0); // below 65,536: truncation keeps it under a bit
    side.rds.phase = static_cast<float>(phaseSteps / 65536.0);
    side.rds.flag7 = phaseSteps >= 32768.0 ? 1 : 0;
    side.rds.flag6 = 0;

    const auto ended = static_cast<std::uint32_t>(std::floor(endBits) - std::floor(startBits));
    const std::uint32_t carried = std::min(ended, maxBits);
    for (std::uint32_t i = 0; i < ended; ++i) {
        const bool bit = nextBit();
        if (bit && i < carried)
            side.rds.bits[i / 64] |= std::uint64_t{1} << (i % 64);
    }
    side.rds.bitCount = carried;
    return side;
}

} // namespace zoztools
