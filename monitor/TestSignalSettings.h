#pragma once

#include <atomic>
#include <cstdint>

// The test-signal choice of the operator ("Test signals" page). The settings transfer writes it at
// any time; a test-signal generator reads each field once per frame, so a change takes effect
// from the next frame, crossfaded over the frames' overlap. Whether the tone is on at all is the
// FM output's own flag (SoundcardOutputSettings::testToneOn), which decides whether the player
// pulls the generator.
struct TestSignalSettings {
    std::atomic<std::int32_t> signal{0}; // a Calibrate::Signal value
    std::atomic<float> frequency_hz{30.0f}; // the set frequency, 0 to 80,000 Hz
};
