#pragma once

#include <cstdint>

// A source of the test signal that replaces the programme while the test tone is on. The player
// pulls from one per modulator frame size; the application attaches them when it builds the
// player. Called on the sound-card callback thread only: it must not lock, allocate or wait.
class TestSignalSource {
public:
    virtual ~TestSignalSource() = default;
    // Overwrites all `count` samples of `block` with the next samples of the test signal.
    virtual void read(float* block, std::uint32_t count) noexcept = 0;
};
