#pragma once

#include "dsp/Audio.h"

#include <cstdint>

// Tilt correction: many sound cards couple their output through a series capacitor, an RC
// high-pass that makes the low end of the MPX droop. This first-order filter inverts such a
// high-pass of time constant RC, except at DC, where a leak keeps its gain finite:
//     y = x + a s,   s' = b x + a s,   w = T / (T + |RC|),  a = 1 - leak w,  b = +-w (sign of RC)
// with T the sample period. With the leak of 0.5 the gain is 3 - w at DC and approaches 1 towards
// high frequencies; the first output after a reset equals its input. Up to two interleaved
// channels are corrected, each with its own state. A block of the Audio family: the owner sets
// its sampleRate to the output rate.
class Tilt : public Audio {
public:
    static constexpr int maxChannels = 2;
    // A time constant above this magnitude (seconds) switches the correction off: the setting's
    // default of 5 s means "no correction".
    static constexpr float offAbove = 4.5f;
    // An input sample beyond this magnitude, or not a number, raises the alert "TILT: GOT NAN
    // INPUT." (process still filters it; update() cleans the state it leaves).
    static constexpr float strayLimit = 4'000'000'000.0f;

    Tilt() noexcept
    {
        sampleRate = 192'000.0f;
        reset();
    }

    // RC 5 s (off), leak 0.5, states cleared; the coefficients keep their values until update().
    void reset() noexcept override;
    // Recomputes the coefficients from rc, leak and the sample rate, after cleaning the states
    // (a state that is not a number or out of range would otherwise stick).
    void update() noexcept;

    using Audio::process;
    // Filters `frames` frames of `channels` interleaved samples in place (channels 1 or 2; a
    // third and later channel are left as they are).
    void process(float* samples, std::uint32_t frames, int channels) noexcept;

    float rc = 5.0f; // seconds; the value the coefficients were last computed from
    float leak = 0.5f;

    double a() const noexcept { return a_; }
    double b() const noexcept { return b_; }
    float state(int channel) const noexcept { return state_[channel]; }

private:
    double a_ = 0.0;
    double b_ = 0.0;
    float singleA_ = 0.0f;
    float singleB_ = 0.0f;
    float state_[maxChannels] = {};
};
