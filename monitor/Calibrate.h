#pragma once

#include "dsp/Audio.h"

#include <cstdint>

// What the test signal is: the selection and the set frequency that the generator copies in
// before every frame, and whether the tone is on. Owned by the generator, read by its oscillator.
struct ToneSettings {
    std::int32_t signal = 0; // one of Calibrate's signal values
    bool toneOn = false;
    float frequency = 30.0f; // Hz
};

// The oscillator of the test-signal generator: one sample of the selected test signal per call,
// in 16-bit full-scale units (-32767 to +32767; -32768 on the low plateau of the sine-edged
// square). Single precision throughout.
//
// One phase serves every signal, so a change of selection continues without a phase jump. The
// running state is exactly phase, sweepFrequency and sweepRatio: a caller that saves and restores
// these three replays the same samples (the generator does, to render overlapping frames).
//
// The five fixed sines lie within 0.02 % of 75 kHz divided by one of the first five zeros of the
// Bessel function J0: the modulating frequencies at which the carrier of an FM signal with 75 kHz
// peak deviation vanishes, for checking a transmitter's deviation.
//
// A frame-block (Audio) like the other DSP blocks; of the base it uses only reset.
class Calibrate final : public Audio {
public:
    // Signal values of the test-signal choice; anything else is a sine at the set frequency.
    enum Signal : std::int32_t {
        sine = 0,
        square = 1, // sine-edged square below 0.002 x rate, band-limited below 0.025 x rate, then a sine
        bandLimitedSquare = 2, // band-limited below 0.025 x rate (hard below rate / 17,640), then a sine
        sine400 = 3,
        besselNull1 = 4, // 5,023.11 Hz
        besselNull2 = 5, // 6,360.78 Hz
        besselNull3 = 6, // 8,665.62 Hz
        besselNull4 = 7, // 13,587.0 Hz
        besselNull5 = 8, // 31,189.4 Hz
        sawtoothPause = 9, // drop point set by the peak levels
        sawtoothFlat = 10, // drop at mid-ramp, clipped at the peak levels
        sweep30To60k = 11, // sweep offset 512 Hz
        sweep10To80k = 12, // sweep offset 64 Hz
    };

    // `settings` outlives the oscillator.
    explicit Calibrate(const ToneSettings* settings) noexcept
        : settings(settings)
    {
    }

    // The next sample at `sampleRate` Hz.
    float nextSample(float sampleRate) noexcept;

    // Restarts a sweep at 400 Hz, not yet started; phase and peaks stay.
    void reset() noexcept override
    {
        Audio::reset();
        sweepFrequency = 400.0f;
        sweepRatio = 1.0f;
    }

    float phase = 0.0f; // turns, 0 to 1
    // Level limits of the sawtooth signals, as fractions of full scale; nothing changes them.
    float positivePeak = 1.0f;
    float negativePeak = 1.0f;
    float sweepFrequency = 400.0f; // Hz, the current sweep frequency
    // Factor by which (sweep frequency + sweep offset) changes per sample; 1.0: not started.
    float sweepRatio = 1.0f;
    const ToneSettings* settings;

private:
    float sineEdgedSquare() const noexcept;
    float bandLimitedSquareSample(float sampleRate, float frequency, float increment) const noexcept;
    float sawtooth(std::int32_t signal) const noexcept;
};
