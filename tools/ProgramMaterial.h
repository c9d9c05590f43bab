#pragma once

#include <cstdint>
#include <random>
#include <span>

namespace zoztools {

// Test program material at the codec rate for the three coded channels.
class ProgramMaterial {
public:
    enum class Kind : std::uint8_t {
        sine, // a tone per channel at its own frequency and level
        silence,
        noise, // white, uniform, independent per channel
        varied, // 12-second cycle of tones, a sweep, noise, silence, full-scale peaks and a mixture
    };

    struct Tone {
        double frequency_hz = 1000.0; // 0 < f < 19,200
        double amplitude = 0.5; // full scale 1.0
    };

    ProgramMaterial(Kind kind, double sampleRate_hz, std::uint32_t seed = 1) noexcept;

    // Tones of channels 0, 1 and 2 (sine kind); the auxiliary channel defaults to a quiet tone.
    void setTone(int channel, Tone tone) noexcept { tones_[channel] = tone; }

    // The next samples of each channel (equal lengths).
    void fill(std::span<float> channel0, std::span<float> channel1, std::span<float> channel2) noexcept;

    std::uint64_t position() const noexcept { return position_; }

private:
    float sample(int channel) noexcept;
    float variedSample(int channel) noexcept;

    Kind kind_;
    double rate_;
    Tone tones_[3] = {{997.0, 0.5}, {1499.0, 0.4}, {3001.0, 0.1}};
    double phase_[3] = {0.0, 0.0, 0.0}; // cycles
    double noiseAmplitude_ = 0.5;
    std::mt19937 random_;
    std::uniform_real_distribution<float> uniform_{-1.0f, 1.0f};
    std::uint64_t position_ = 0; // samples produced
};

} // namespace zoztools
