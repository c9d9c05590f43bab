#pragma once

#include <cstdint>

// Where the receiver's output thread hands every block of rebuilt MPX for monitoring (the
// demodulated output): the same samples, after the fade-in from the pilot, that it then writes to
// the output buffer, in stream order. The output thread calls it for every non-empty block
// whatever the settings; the implementation decides whether it wants the block.
//
// pushMpx runs on the output thread: it must never wait, lock, allocate or log synchronously.
class MpxMonitorFeed {
public:
    virtual ~MpxMonitorFeed() = default;

    // `count` samples of MPX at the output rate; `resumed` marks the first block after a modulator
    // restart (the block announced with "Stream reset - Resuming playback").
    virtual void pushMpx(const float* mpx, std::uint32_t count, bool resumed) noexcept = 0;
};
