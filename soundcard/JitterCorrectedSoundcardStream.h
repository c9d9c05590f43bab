#pragma once

#include "dsp/SmoothedAverage.h"
#include "soundcard/PortAudioSoundcardStream.h"

// A PortAudioSoundcardStream that also measures the real input and output sample rates from the
// block times the library reports, and smooths those times into a corrected time line: each block
// is predicted from the previous one at the measured rate, and the average offset of the reported
// times from the prediction is added back. A measured input rate that strays from the nominal
// rate is reported once, and once more when it is back.
class JitterCorrectedSoundcardStream : public PortAudioSoundcardStream {
public:
    // Allowed deviation of the measured input rate from the nominal rate.
    static constexpr double inputRateTolerance_hz = 1e-4;

    JitterCorrectedSoundcardStream(int channelCount, std::uint32_t sampleRate_hz, ZozuzoriInstanceConfig* config,
        int deviceIndex, int direction, SoundcardStreamOptions options = {},
        PortaudioWrapper& wrapper = PortaudioWrapper::instance());
    // Stops the stream before this object's callback state goes away.
    ~JitterCorrectedSoundcardStream() override;

    // Read on the callback thread, or after stop().
    double correctedOutputTime() const noexcept { return output_.corrected; } // seconds, stream clock
    double measuredInputRate() const noexcept { return input_.rate.value(); }

protected:
    int paCallback(const void* input, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* timeInfo,
        PaStreamCallbackFlags statusFlags) noexcept override;

private:
    struct Side {
        // Rates enter as block durations (harmonic mode), so that the average is frames over
        // total time; about 1,000 blocks (20 s at 192 kHz) of memory.
        SmoothedAverage rate{true, 0.999, 0.001, 0};
        // Offsets of the reported block times from the prediction; about 100 blocks of memory.
        SmoothedAverage offset{false, 0.99, 0.01, 0};
        double last = 0.0; // reported time of the previous block, seconds
        double predicted = 0.0; // predicted time of the latest block, seconds
        double corrected = 0.0; // corrected time of the latest block, seconds
    };

    // Tracks one direction's block time `t`; returns the measured rate (Hz, 0 before a block).
    double track(Side& side, double t, unsigned long frames, bool first) noexcept;

    Side output_;
    Side input_;
    bool inputRateReported_ = false;
};
