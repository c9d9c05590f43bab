#pragma once

#include "dsp/BandMask.h"
#include "dsp/HannOverlapWindow.h"
#include "dsp/RealFft.h"
#include "foundation/AlignedNew.h"
#include "foundation/SampleFifo.h"

#include <atomic>
#include <cstdint>

class ZozuzoriInstanceConfig;

// The stereo decoder of the monitoring path: it turns an FM multiplex signal (mono sum, 19 kHz
// pilot, difference signal on a 38 kHz suppressed carrier, RDS at 57 kHz) back into left and right
// audio, as a receiver would, plus three side signals: the pilot phase, the RDS band shifted to
// baseband and the quadrature component of the 38 kHz subcarrier.
//
// The signal is cut into frames of 4,096 samples that advance by 3,072 (overlap 1,024); every
// band is separated in the frequency domain by zero-phase masks on a 4,096-point real spectrum,
// and the frames are joined again by a windowed overlap-add whose two windows multiply to 1 in
// the middle of a frame and add up to 1 across an overlap. A second-order phase-locked loop
// follows the band-limited pilot sample by sample (phase detector: the pilot's quadrature from a
// centred two-sample difference, the error from atan2), and the 38 and 57 kHz references are
// taken from tables at twice and three times its phase. Left = mono + difference and right =
// mono - difference: with a difference signal D carried as D sin 2theta, the product with
// 2 sin 2theta brings D back at unit gain. Output sample i belongs to input sample i: the whole
// decoder has no group delay; a frame's output is complete once the next frame has added its
// overlap.
//
// The input waits in "MPXD.inputBuffer"; decode() takes one frame when 4,096 samples are there
// and adds 3,072 samples to each of the five output FIFOs; processBlock() drains them into
// frames of six floats. The producer of inputBuffer may run on another thread than the decoder
// (the FIFO is single-producer, single-consumer); everything else is used by one thread.
//
// Construction makes every buffer, table and transform: a transform that cannot be planned
// throws std::bad_alloc from the constructor, never garbage audio later. decode() and
// processBlock() never allocate, lock or throw; the FIFOs log at error level when a write or read
// does not fit, which cannot happen in the decoder's own use of them.
class MPXD : public AlignedNew<MPXD> {
public:
    static constexpr std::uint32_t frameSize = 4'096; // samples per analysis frame
    static constexpr std::uint32_t hop = 3'072; // new samples per frame
    static constexpr std::uint32_t overlap = frameSize - hop;
    static constexpr std::uint32_t blockFloats = 4'128; // a frame buffer: 4,098 floats of spectrum, padded
    static constexpr std::uint32_t gainEntries = 2'080; // de-emphasis gains; bins 0 to 2,048 are used
    static constexpr std::uint32_t fifoCapacity = 192'000;
    static constexpr std::uint32_t maxFrames = 4'096; // most frames one processBlock() delivers
    static constexpr std::uint32_t tableSteps = 4'096; // reference-table entries per pilot cycle

    // Rates the masks fit in their arrays at: below 37,350 Hz the pilot band lies above half the
    // rate and its lower skirt would run off the spectrum; above 540,000 Hz the pilot mask's two
    // skirt ranges would overlap.
    static constexpr std::uint32_t minSampleRate = 37'350;
    static constexpr std::uint32_t maxSampleRate = 540'000;

    // Loop constants. With full weight the loop is a proportional-plus-integral loop of natural
    // frequency sqrt(frequencyGain) = 0.00707 rad per sample (216 Hz at 192 kHz) and damping
    // phaseGain / (2 sqrt(frequencyGain)) = 0.707.
    static constexpr float pllProportionalGain = 0.01f;
    static constexpr float pllIntegralGain = 0.00005f;
    static constexpr float invTwoPi = 0.1591549f; // cycles per radian
    // The pilot power at construction and after a non-finite one: the mean square of a sine of
    // amplitude 0.09 (9 % pilot injection), so the loop starts at full weight.
    static constexpr float initialPilotLevel = 0.00405f;

    // De-emphasis gains per bin: 1 / sqrt(1 + c f^2), c = (2 pi tau)^2 in s^2 for tau = 50 us or
    // 75 us; a first-order low-pass magnitude with its corner at 3,183.1 Hz or 2,122.1 Hz.
    static constexpr float deemphasis50us = 9.86960558e-08f;
    static constexpr float deemphasis75us = 2.2206612e-07f;

    // One decoded sample position. mpx is the input sample of the same position, unwindowed.
    struct DecodedFrame {
        float left;
        float right;
        float quadrature; // the 38 kHz subcarrier's component on cos 2theta
        float pilotPhase; // the pilot's phase one sample later, in cycles, 0 <= phase < 1
        float rds; // the RDS band at baseband, on the stronger of sin 3theta and cos 3theta
        float mpx;
    };
    static_assert(sizeof(DecodedFrame) == 6 * sizeof(float));

    // Reference waves at phase t = 2 pi k / 4,096 of the pilot.
    struct HarmonicEntry {
        float sin1; // the pilot itself (not used by the demodulation)
        float sin2; // the stereo subcarrier
        float sin3; // RDS, in phase
        float cos2; // the stereo subcarrier's quadrature
    };

    // `config` receives the FIFOs' messages and outlives the decoder. The masks stay unbuilt until
    // setSampleRate().
    explicit MPXD(ZozuzoriInstanceConfig* config);
    MPXD(const MPXD&) = delete;
    MPXD& operator=(const MPXD&) = delete;

    // Builds the three masks for `rate` (a mask already built for it is left alone) and sets the
    // loop constants, the tracked frequency back to 19 kHz. A rate outside minSampleRate to
    // maxSampleRate is refused with an error line: the decoder then passes its input on as
    // silence, frame for frame, so that its users keep their pace. Returns whether the decoder
    // decodes.
    bool setSampleRate(std::uint32_t rate) noexcept;
    bool decoding() const noexcept { return decoding_; }

    // The de-emphasis of the left and right outputs for a setting: 1 is 50 us, 2 is 75 us, any
    // other value none.
    static std::int32_t deemphasisModeFor(std::int32_t setting) noexcept;
    // Installs a de-emphasis mode (0, 1 or 2, as deemphasisModeFor gives) and, for 1 and 2, its
    // gain table for the current sample rate. Takes effect from the next frame.
    void setDeemphasisMode(std::int32_t mode) noexcept;

    // One decoding step: when inputBuffer holds a whole frame, decodes it and adds 3,072 samples
    // to each output FIFO; otherwise changes nothing.
    void decode() noexcept;

    // Decodes one frame when the outputs have been drained, then moves up to min(capacity, 4,096)
    // decoded positions out of the output FIFOs into `frames`. Returns their number; 0 means that
    // nothing more comes before more input arrives. A caller that wants everything calls it
    // until it returns 0.
    std::uint32_t processBlock(DecodedFrame* frames, std::uint32_t capacity) noexcept;

    // Back to the state after construction and setSampleRate(): FIFOs and overlap tails empty,
    // loop at 19 kHz with phase 0. Masks, rate and de-emphasis stay. Only while no other thread
    // uses the decoder.
    void reset() noexcept;

    // The stages of decode(), in order. Public so that tests can drive one stage on buffers they
    // fill themselves; decode() is the only other caller.
    bool prepareFrame() noexcept; // intake, analysis window, spectrum, mono band; false: no frame
    void reconstructPilot() noexcept; // pilot band, overlap-added into pilotBlock[0..3071]
    void trackPilotPhase() noexcept; // the loop over pilotBlock[0..3071]
    void demodulate() noexcept; // the four products with the references
    void filterProducts() noexcept; // the products' band masks
    void chooseRdsAxis() noexcept; // rdsUseQuadrature from the RDS products' energies
    void finishFrame() noexcept; // matrix, de-emphasis, windows and the output writes

    // Non-finite input samples taken as 0 since construction (each input sample counts once).
    std::uint64_t nonFiniteInputSamples() const noexcept { return nonFiniteInputSamples_.load(); }
    // Pilot powers found not finite (or negative) at the end of a frame and restarted.
    std::uint64_t pilotLevelRestarts() const noexcept { return pilotLevelRestarts_.load(); }

    // Configuration and loop state.
    std::uint32_t sampleRate = 0; // Hz; 0 until setSampleRate()
    float pilotOmegaMin = 0.0f; // radians per sample: 18,800 Hz
    float pilotOmegaMax = 0.0f; // 19,200 Hz
    float pilotOmegaNominal = 0.0f; // 19,000 Hz
    float quadratureScale = 0.0f; // 1 / (2 sin omega0): scales x[n] - x[n-2] to the quadrature of x[n-1]
    float pilotPhase = 0.0f; // radians, -pi .. pi: phase of the last sample of the last frame
    float pilotOmega = 0.0f; // radians per sample: the tracked frequency
    float pilotHistory[2] = {}; // x[n-2], x[n-1] of the pilot band
    float pilotLevel = initialPilotLevel; // running mean square of the pilot band (time constant 10,000 samples)
    bool rdsUseQuadrature = false; // the last frame's RDS output came from the cos 3theta product
    std::int32_t deemphasisMode = 0; // 0 none, 1 = 50 us, 2 = 75 us

    SampleFifo<float, fifoCapacity> inputBuffer;
    SampleFifo<float, frameSize> pilotReconstructionBuffer;
    SampleFifo<float, fifoCapacity> leftReconstructionBuffer;
    SampleFifo<float, fifoCapacity> rightReconstructionBuffer;
    SampleFifo<float, fifoCapacity> pilotOutputBuffer;
    SampleFifo<float, fifoCapacity> rdsReconstructionBuffer;
    SampleFifo<float, fifoCapacity> quadReconstructionBuffer;

    BandMask<frameSize> audioMask; // 0 to 16,500 Hz, 500 Hz skirt: mono and difference
    BandMask<frameSize> pilotMask; // 18,675 to 19,325 Hz, 150 Hz skirts
    BandMask<frameSize> rdsMask; // 0 to 2,375 Hz, 150 Hz skirt: RDS at baseband
    HannOverlapWindow<frameSize, overlap> window;

    alignas(64) HarmonicEntry harmonicTable[tableSteps + 2]; // entries 4,096 and 4,097 repeat 0 and 1
    alignas(64) float cos3Table[tableSteps + 2]; // cos 3t, RDS in quadrature
    alignas(64) float deemphasisGain[gainEntries];

    // Work blocks; samples 0 to 4,095 or a spectrum in floats 0 to 4,097.
    alignas(64) float inputBlock[blockFloats];
    alignas(64) float monoBlock[blockFloats];
    alignas(64) float stereoBlock[blockFloats];
    alignas(64) float pilotBlock[blockFloats];
    alignas(64) float rdsBlock[blockFloats];
    alignas(64) float rdsQuadratureBlock[blockFloats];
    alignas(64) float quadBlock[blockFloats];
    alignas(64) float leftBlock[blockFloats];
    alignas(64) float rightBlock[blockFloats];
    alignas(64) float rawBlock[hop]; // the frame's first 3,072 input samples, unwindowed
    alignas(64) float pilotPhaseBlock[hop]; // the phase of each new sample, in cycles

private:
    void decodeSilence() noexcept;
    void filterBand(const BandMask<frameSize>& mask, float* block) noexcept;
    void applyDeemphasis(float* block) noexcept;
    void writeOutput(SampleFifo<float, fifoCapacity>& fifo, float* block) noexcept;

    RealFft fft_; // 4,096 points
    bool decoding_ = false;
    // Positions of the last decoded frame already handed out by processBlock().
    std::uint32_t framesRead_ = hop;
    std::atomic<std::uint64_t> nonFiniteInputSamples_{0};
    std::atomic<std::uint64_t> pilotLevelRestarts_{0};
    ZozuzoriInstanceConfig* config_;
};
