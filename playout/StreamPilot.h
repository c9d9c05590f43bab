#pragma once

#include <cstdint>

// The stream's 19 kHz pilot alone, as the output's reader generates it through gaps: its level and
// phase, for the samples of the block the reader handed out last, programme samples included (the
// pilot they carry). The backup player takes it to let a returning programme rise from silence
// over a pilot that keeps its level. Sound-card callback thread; no lock, no allocation.
class StreamPilot {
public:
    // Writes the pilot of samples [from, from + count) of the last block read into `out`.
    virtual void pilotOf(float* out, std::uint32_t from, std::uint32_t count) const noexcept = 0;

protected:
    ~StreamPilot() = default;
};
