#include "monitor/TestSignalGenerator.h"

#include "foundation/InstanceConfig.h"
#include "monitor/TestSignalSettings.h"
#include "mpx/MpxSettings.h"

#include <algorithm>

template <std::uint32_t N>
TestSignalGenerator<N>::TestSignalGenerator(ZozuzoriInstanceConfig& config, const std::atomic<bool>& toneOn,
    const TestSignalSettings& signal, const MpxSettings& tilt)
    : sampleRate(static_cast<float>(config.sampleRate))
    , toneBuffer("GeneratedToneBuffer", &config)
    , emphasis(std::countr_zero(N), static_cast<float>(config.sampleRate))
    , toneOn_(toneOn)
    , signal_(signal)
    , tilt_(tilt)
{
    std::fill(std::begin(frame_), std::end(frame_), 0.0f);
}

template <std::uint32_t N> void TestSignalGenerator<N>::read(float* block, std::uint32_t count) noexcept
{
    std::uint32_t done = 0;
    do {
        const std::uint32_t n = std::min(toneBuffer.available(), count - done);
        if (n > 0)
            done += toneBuffer.read(block + done, n, n);
        if (toneBuffer.available() == 0) {
            renderFrame();
            // A frame always fits into the empty buffer; should one ever be refused, the rest of
            // the block is silence rather than an endless loop on the audio thread.
            if (toneBuffer.available() == 0) {
                std::fill(block + done, block + count, 0.0f);
                return;
            }
        }
    } while (done < count);
}

template <std::uint32_t N> void TestSignalGenerator<N>::renderFrame() noexcept
{
    std::fill(std::begin(frame_), std::end(frame_), 0.0f);

    // A tone switched off between the player's test and this frame renders silence; the pending
    // tail of the previous frame then fades out over the overlap.
    if (toneOn_.load(std::memory_order_relaxed)) {
        toneSettings.signal = signal_.signal.load(std::memory_order_relaxed);
        toneSettings.frequency = signal_.frequency_hz.load(std::memory_order_relaxed);
        toneSettings.toneOn = true;
        // The oscillator advances by H per frame: the last L samples of this frame are generated
        // again, identically, as the first L of the next.
        float savedPhase = 0.0f;
        float savedFrequency = 0.0f;
        float savedRatio = 0.0f;
        for (std::uint32_t i = 0; i < N; ++i) {
            frame_[i] = oscillator.nextSample(sampleRate);
            if (i == hop - 1) {
                savedPhase = oscillator.phase;
                savedFrequency = oscillator.sweepFrequency;
                savedRatio = oscillator.sweepRatio;
            }
        }
        oscillator.phase = savedPhase;
        oscillator.sweepFrequency = savedFrequency;
        oscillator.sweepRatio = savedRatio;
        // 16-bit full scale to the unit range (2^-15 exactly).
        for (std::uint32_t i = 0; i < N; ++i)
            frame_[i] *= 1.0f / 32768.0f;
    }

    // The same high tilt correction as the MPX gets, so that a measurement at the transmitter
    // sees the sound card's output corrected as the programme is.
    const bool tiltOn = tilt_.highTiltOn.load(std::memory_order_relaxed);
    const float rc = tilt_.highTiltRc.load(std::memory_order_relaxed);
    if (tiltOn && rc > 0.0f) {
        emphasis.timeConstant = rc;
        emphasis.updateResponse();
        frameFft_.forwardInPlace(frame_);
        emphasis.applyResponse(frame_);
        frameFft_.inverseInPlace(frame_);
    }

    const float* a = frameWindow.analysisWindow;
    const float* b = frameWindow.synthesisWindow;
    for (std::uint32_t i = 0; i < overlap; ++i) {
        frame_[i] = frame_[i] * a[i] * b[i];
        const std::uint32_t j = N - overlap + i;
        frame_[j] = frame_[j] * a[j] * b[j];
    }

    toneBuffer.writeSliding(frame_, N, hop);
}

template class TestSignalGenerator<1'024>;
template class TestSignalGenerator<8'192>;
