#pragma once

#include "tools/StreamEncoder.h"

#include <cstdint>

namespace zoztools {

// The pilot phase and the RDS bits a packet carries, as a transmitter's clocks give them: a
// 19 kHz pilot and RDS bits at 1,187.5 bit/s (the pilot divided by 16), bits from a fixed
// pseudo-random sequence so that a receiver can check them. Both clocks start at the start of the
// first packet, with a bit edge there.
//
// A packet carries the bits whose trailing edge falls inside it, after its start and up to its
// end, and tells the receiver where the last of those edges lies: the RDS phase is the distance
// from that edge to the packet end, in bits. A receiver takes a phase of half a bit or more
// without the first half flag (bit 7 of the RDS head) for a mid-bit transition, half a bit later,
// with the bits' signs flipped; from half a bit on the flag is therefore set, so that the edge and
// the signs are read as they are. The second half flag stays clear. A packet holds at most 63
// bits (about 53 ms): the bits beyond are lost, and the timing of later packets stays true.
//
// The pilot phase is the phase at the packet end, where the receiver applies it.
class SideDataClock {
public:
    static constexpr double pilot_hz = 19000.0;
    static constexpr double rdsBitRate = 1187.5; // bit/s
    static constexpr std::uint32_t maxBits = 63; // the RDS head's 6-bit count

    explicit SideDataClock(std::uint32_t seed = 0xACE1u) noexcept
        : lfsr_(static_cast<std::uint16_t>(seed != 0 ? seed : 1))
    {
    }

    // Side data of the next packet of `codecSamples` samples at `codecRate_hz` (the same rate at
    // every call).
    PacketSideData next(std::uint32_t codecSamples, double codecRate_hz) noexcept;

private:
    bool nextBit() noexcept;

    std::uint16_t lfsr_;
    // Samples since the first packet's start. The clocks are computed from it afresh for every
    // packet, so that rounding never accumulates and an edge exactly at a packet end is found.
    std::uint64_t elapsedSamples_ = 0;
};

} // namespace zoztools
