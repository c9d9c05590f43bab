/*
 * Generates up to three channels of repeatable test audio, one frame at a time. fill() asks
 * sample() for each channel in turn and then moves the shared position, so all channels of a frame
 * see the same time. Phases are kept per channel and survive between calls, so the next call
 * continues the tones; the random generator is common to the channels, so the noise depends on
 * which of them are filled.
 */
#include "tools/ProgramMaterial.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zoztools {

ProgramMaterial::ProgramMaterial(Kind kind, double sampleRate_hz, std::uint32_t seed) noexcept
    : kind_(kind)
    , rate_(sampleRate_hz)
    , random_(seed)
{
}

void ProgramMaterial::fill(std::span<float> channel0, std::span<float> channel1, std::span<float> channel2) noexcept
{
    // channel0 sets the number of frames; a shorter or empty channel1 or channel2 is skipped
    // beyond its end.
    for (std::size_t i = 0; i < channel0.size(); ++i) {
        channel0[i] = sample(0);
        if (i < channel1.size())
            channel1[i] = sample(1);
        if (i < channel2.size())
            channel2[i] = sample(2);
        ++position_;
    }
}

float ProgramMaterial::sample(int channel) noexcept
{
    switch (kind_) {
    case Kind::silence: return 0.0f;
    case Kind::noise: return static_cast<float>(noiseAmplitude_) * uniform_(random_);
    case Kind::varied: return variedSample(channel);
    case Kind::sine: break;
    }
    const Tone& tone = tones_[channel];
    const double v = tone.amplitude * std::sin(2.0 * std::numbers::pi * phase_[channel]);
    // Phase counts cycles and wraps at 1, which keeps the sine argument small and precise in long
    // runs.
    phase_[channel] = std::fmod(phase_[channel] + tone.frequency_hz / rate_, 1.0);
    return static_cast<float>(v);
}

float ProgramMaterial::variedSample(int channel) noexcept
{
    // Two-second sections: tones, a logarithmic sweep 20 Hz - 16 kHz, noise, silence, full-scale
    // peaks (a clipped tone with isolated +-1 spikes) and a tone mixture under noise.
    const double t = static_cast<double>(position_) / rate_;
    const double local = std::fmod(t, 2.0);
    // At t = 27 s, 27 mod 12 is 3, and 3 / 2 truncates to section 1 with local at 1 s; the sweep
    // there has reached about 566 Hz.
    const int section = static_cast<int>(std::fmod(t, 12.0) / 2.0);
    const double f = tones_[channel].frequency_hz;
    auto advance = [this, channel](double hz) {
        phase_[channel] = std::fmod(phase_[channel] + hz / rate_, 1.0);
        return std::sin(2.0 * std::numbers::pi * phase_[channel]);
    };
    const double gain = channel == 2 ? 0.2 : 1.0;
    double v = 0.0;
    switch (section) {
    case 0: v = 0.6 * advance(f * (1.0 + 0.2 * channel)); break;
    case 1: v = 0.7 * advance(20.0 * std::pow(800.0, local / 2.0)); break;
    case 2: v = 0.5 * uniform_(random_); break;
    case 3: v = 0.0; break;
    case 4: {
        v = std::clamp(1.6 * advance(110.0 * (channel + 1)), -1.0, 1.0);
        // 4801 is odd, so its multiples alternate between even and odd and the spikes change sign:
        // +1 at 0, -1 at 4801.
        if (position_ % 4801 == 0)
            v = position_ % 2 == 0 ? 1.0 : -1.0;
        break;
    }
    default:
        v = 0.3 * advance(440.0 * (channel + 1)) + 0.2 * std::sin(2.0 * std::numbers::pi * 5000.0 * t)
            + 0.05 * uniform_(random_);
    }
    return static_cast<float>(gain * v);
}

} // namespace zoztools
