#pragma once

#include <atomic>
#include <cstdint>

// The values of the instance configuration that the MPX rebuilding reads while it runs. Other
// threads write them at any time (the block decoder's reset step the stream flags, the settings
// transfer the operator's choices); the output thread reads each one once per frame or block, so
// every field is a single atomic value and a change takes effect from the next frame or block
// that reads it.
struct MpxSettings {
    // The codec's own audio rate; the decoded planes reach the modulators resampled from it to
    // the output rate.
    static constexpr std::uint32_t codecSampleRate = 38'400; // Hz

    // Pilot amplitude until the first reset packet gives the stream's own.
    static constexpr float initialPilotLevel = 0.09f;

    // Bit 6 of the stream flags: the stream is enhanced. Selects the 8,192-sample modulator, the
    // band stage's extra-resolution form and the peak limiter's spectral passes.
    std::atomic<bool> enhancedStream{false};
    // Bit 3 of the stream flags: the peak limiter's final correction stays in the mono audio band.
    std::atomic<bool> limiterFlag{false};

    // High tilt correction of the composite (settings "High tilt correction - Enabled" and "RC").
    std::atomic<bool> highTiltOn{false};
    std::atomic<float> highTiltRc{0.0f}; // microseconds; the correction runs only above 0

    // RDS override: 0 keeps the stream's RDS, 2 to 5 replace it with the program's own encoder
    // (the RdsRegenerator's mode table); the level is a fraction of full scale.
    std::atomic<std::int32_t> rdsOverrideMode{0};
    std::atomic<float> rdsOverrideLevel{0.0f};

    // Target length of the MPX output buffer in seconds (the decoder delay setting, 0.022 to 14.0).
    std::atomic<float> bufferSeconds{1.0f};
    // Level control of the output buffer: also treat a fill below half the target as out of
    // range, and the extra seconds a fill may stay out of range before the read position is reset.
    std::atomic<bool> checkLowLevel{true};
    std::atomic<float> levelResetDelay{0.0f}; // seconds
};
