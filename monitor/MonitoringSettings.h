#pragma once

#include <atomic>
#include <cstdint>

// The values of the instance configuration that the monitoring player (the demodulated output)
// reads while it runs. The settings transfer writes them at any time; the player's threads read
// each one without a lock once per block or step, so every field is a single atomic value and a
// change takes effect from the next block or step that reads it. The monitoring ring's length
// follows the decoder delay, MpxSettings::bufferSeconds, which the main output shares.
struct MonitoringSettings {
    // "Demodulate output": decode the rebuilt MPX and play it on the monitoring sound card.
    std::atomic<bool> demodulateOutput{false};
    // "De-emphasis time": 1 = 50 us, 2 = 75 us, any other value none.
    std::atomic<std::int32_t> deemphasis{1};
    // "Device ID": the sound-card library's number of the monitoring device; negative = none. The
    // card's stream never opens the device the FM output plays on (see SoundcardClaims).
    std::atomic<std::int32_t> device{-1};
    // Linear gain of the decoded audio, 0 to 1 (above 1 acts as 1, below 0 or not a number as 0).
    std::atomic<float> volume{1.0f};
};
