#pragma once

#include "dsp/Emphasis.h"
#include "dsp/HannOverlapWindow.h"
#include "dsp/RealFft.h"
#include "foundation/AlignedNew.h"
#include "foundation/SampleFifo.h"
#include "monitor/Calibrate.h"
#include "playout/TestSignalSource.h"

#include <atomic>
#include <bit>
#include <cstdint>

class ZozuzoriInstanceConfig;
struct MpxSettings;
struct TestSignalSettings;

// The test-signal generator of one modulator frame size N (1,024 or 8,192): while the operator
// has the test tone on, the player overwrites every output block with its samples instead of the
// rebuilt MPX.
//
// It renders the oscillator's signal in frames of N samples that overlap by 512: each frame is
// scaled to the unit range, corrected for the sound card's high-frequency roll-off like the MPX
// itself (the high tilt correction, an emphasis filter in the frequency domain) when that is on,
// tapered at both ends with the modulators' window pair and overlap-added into "GeneratedToneBuffer".
// Frames overlap on identical oscillator samples (the oscillator is wound back by the overlap
// after each frame) and the tapers sum to 1, so with the correction off the output is the
// oscillator's continuous signal, and a change of settings is crossfaded over 512 samples.
//
// read() and renderFrame() run on the sound-card callback thread only, one call at a time; they
// allocate nothing, take no lock and never wait. Allocate with new (64-byte aligned; a
// new-expression yields null when memory runs out); construction throws std::bad_alloc when the
// buffers or transforms cannot be made.
template <std::uint32_t N>
class TestSignalGenerator final : public TestSignalSource, public AlignedNew<TestSignalGenerator<N>> {
public:
    static_assert(N == 1'024 || N == 8'192);
    static constexpr std::uint32_t overlap = 512; // L: samples shared by consecutive frames
    static constexpr std::uint32_t hop = N - overlap; // H: new samples per frame

    // `toneOn` is the FM output's test-tone flag; `signal` the operator's choice; `tilt` the high
    // tilt correction the modulators apply. All outlive the generator. The sample rate is the
    // instance's, fixed for the run.
    TestSignalGenerator(ZozuzoriInstanceConfig& config, const std::atomic<bool>& toneOn,
        const TestSignalSettings& signal, const MpxSettings& tilt);
    TestSignalGenerator(const TestSignalGenerator&) = delete;
    TestSignalGenerator& operator=(const TestSignalGenerator&) = delete;

    // Overwrites all `count` samples of `block` with the next samples of the test signal,
    // rendering a frame each time the tone buffer runs empty, so that after every call the
    // buffer holds 1 to H samples.
    void read(float* block, std::uint32_t count) noexcept override;

    // Renders the next frame into the tone buffer, which must be empty (the only state in which
    // an N-sample sliding write fits into N samples of room); adds H readable samples.
    void renderFrame() noexcept;

    const float sampleRate; // Hz

    ToneSettings toneSettings;
    Calibrate oscillator{&toneSettings};
    SampleFifo<float, N> toneBuffer; // "GeneratedToneBuffer"
    HannOverlapWindow<N, overlap> frameWindow;
    Emphasis emphasis;

private:
    const std::atomic<bool>& toneOn_;
    const TestSignalSettings& signal_;
    const MpxSettings& tilt_;
    RealFft frameFft_{std::countr_zero(N)};
    // The frame in time, or in place its N / 2 + 1 bins (N + 2 floats).
    alignas(64) float frame_[N + 32];
};

extern template class TestSignalGenerator<1'024>;
extern template class TestSignalGenerator<8'192>;
