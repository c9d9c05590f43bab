#pragma once

#include "tools/StreamEncoder.h"

#include <cstdint>

namespace zoztools {

// The pilot phase and the RDS bits a packet carries, as a transmitter's clocks give them: a
// 19 kHz pilot and RDS bits at 1,187.5 bit/s (the pilot divided by 16), bits from a fixed
// pseudo-random sequence so that a receiver can check them.
class SideDataClock {
public:
    static constexpr double pilot_hz = 19000.0;
    static constexpr double rdsBitRate = 1187.5; // bit/s

    explicit SideDataClock(std::uint32_t seed = 0xACE1u) noexcept
        : lfsr_(static_cast<std::uint16_t>(seed != 0 ? seed : 1))
    {
    }

    // Side data of the next packet of `codecSamples` samples at `codecRate_hz`.
    PacketSideData next(std::uint32_t codecSamples, double codecRate_hz) noexcept;

private:
    std::uint16_t lfsr_;
    double pilotCycles_ = 0.0; // fraction of a pilot period at the packet start
    double rdsPosition_ = 0.0; // fraction of an RDS bit at the packet start
};

} // namespace zoztools
