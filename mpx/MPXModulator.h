#pragma once

#include "dsp/Emphasis.h"
#include "dsp/HannOverlapWindow.h"
#include "dsp/RealFft.h"
#include "foundation/AlignedNew.h"
#include "foundation/MultiChannelSampleFifo.h"
#include "foundation/SampleFifo.h"
#include "mpx/AudioBandFilter.h"
#include "mpx/BandMaskFilter.h"
#include "mpx/PilotPhaseTracker.h"
#include "platform/Clock.h"

#include <atomic>
#include <cstdint>

class ZozuzoriInstanceConfig;
struct MpxSettings;

// Turns decoded stream audio and the regenerated RDS waveform back into the FM multiplex at the
// output rate: the mono sum, the 19 kHz pilot locked to the sender's pilot phase, the 38 kHz
// stereo subcarrier (with a quadrature component) and RDS on 57 kHz, band-limited and
// peak-controlled.
//
// The work runs in overlapping frames of N samples (hop N - 512): 1,024-sample frames for plain
// streams, 8,192-sample frames (finer bins, and the band stage's extra-resolution form) for
// enhanced ones. Decoded blocks come in through addAudio, their RDS waveform through addRds; both
// queue their input in named FIFOs, aligned by stream position, and build every frame the queued
// input allows. readOutput takes the finished MPX samples with the pilot phase of each and the
// stream position of the first.
//
// Every operation runs on one thread (the receiver's output thread) and none allocates, locks or
// throws. Other threads write only pilotGain and pilot57Shifted (at reset packets) and the
// settings the frames read. The object is large (a few MB): build it on the heap.
template <std::uint32_t N> class MPXModulator : public AlignedNew<MPXModulator<N>> {
public:
    static_assert(N == 1'024 || N == 8'192);
    static constexpr std::uint32_t frameSize = N;
    static constexpr std::uint32_t overlap = 512;
    static constexpr std::uint32_t hop = N - overlap; // new output samples per frame
    static constexpr std::uint32_t maxBlock = 8'192; // samples per block step (longer blocks are split)
    static constexpr std::uint32_t primingChunk = 2 * N + 64; // zeros queued per step when RDS is early
    static constexpr std::uint32_t fifoCapacity = 32'768;
    static constexpr std::uint32_t tableSteps = 4'096; // carrier table resolution per pilot cycle
    // The fades at the edges of a bridged gap: one frame overlap (2.7 ms at 192 kHz), long enough
    // that the band-limited programme does not click, short against the gap.
    static constexpr std::uint32_t gapFadeSamples = overlap;

    // `owner` gives the output rate and the logger, `settings` the stream flags and the operator's
    // choices; both outlive the modulator. `clock` is the pilot loop's monotonic clock.
    MPXModulator(ZozuzoriInstanceConfig* owner, const MpxSettings* settings,
        PilotPhaseTracker::NanosecondClock clock = platform::monotonicNanoseconds);
    MPXModulator(const MPXModulator&) = delete;
    MPXModulator& operator=(const MPXModulator&) = delete;

    // One decoded block: five planes (left, right, the quadrature-subcarrier component, and the
    // tolerance planes of left and right) MultiChannelSampleFifo::planeStride floats apart, `count`
    // samples each (up to a plane's length; blocks above 8,192 are taken in steps), starting at
    // stream position `timestamp`. `targetPhase` is the sender's pilot phase at `targetTimestamp`.
    // A block that does not continue the previous one carries the pilot over the gap and restarts
    // the modulator at its position. Builds every frame the queued input allows.
    void addAudio(std::uint64_t timestamp, const float* planes, std::uint32_t count, double targetPhase,
        std::uint64_t targetTimestamp, float peakLimit, float compositeGain) noexcept;

    // The RDS waveform of up to 8,192 samples starting at stream position `position`: dropped when
    // it lies before the position expected next, preceded by silence when after it.
    void addRds(const float* samples, std::uint32_t count, std::uint64_t position, float peakLimit,
        float compositeGain) noexcept;

    // A gap of `gap` samples (1 to 2^31) between the input so far and the next block: fades the
    // queued programme out over a frame overlap, goes on with min(gap, N) samples of silence in
    // which the pilot and the carriers run on (RDS silent as well), and builds every frame, so
    // that everything before the gap can be read out instead of being dropped by a restart. When
    // the silence covers the whole gap the next block continues the input and fades in; a longer
    // gap then restarts the modulator at the next block as before. Returns the samples of
    // silence added (0: nothing queued since the last restart, nothing done).
    std::uint32_t bridgeGap(std::uint32_t gap, float peakLimit, float compositeGain) noexcept;

    // Empties every FIFO (their samples zeroed, so the next overlap-add starts from silence) and
    // restarts the RDS side and the read-out at `position`; the read-out then fades in.
    void reset(std::uint64_t position) noexcept;

    // One frame, when a whole frame of input is queued; false (nothing changed) otherwise.
    bool modulate(float peakLimit, float compositeGain) noexcept;

    // Up to `request` MPX samples and their pilot phases; `position` receives the stream position
    // of the first (written also when none is delivered). The first 512 samples after a restart are
    // brought back from the rising crossfade they were built with, limited to +-1.
    std::uint32_t readOutput(float* mpx, float* phase, std::uint64_t* position, std::uint32_t request) noexcept;

    // The frame stages, callable alone for inspection; modulate runs them.
    void filterBands(float* frame, float* toleranceFrame, float thresholdScale, float toleranceScale,
        float floorSlopeOffset, std::uint32_t maskPasses = 1, float gain = 1.0f) noexcept
    {
        bandFilter.filterBands(
            frame, toleranceFrame, thresholdScale, toleranceScale, floorSlopeOffset, maskPasses, gain);
    }
    void limitPeaks(float* composite, const float* pilotRds, float peakLimit, float compositeGain, bool spectralPasses,
        bool monoBandOnly) noexcept
    {
        peakFilter.limitPeaks(composite, pilotRds, peakLimit, compositeGain, spectralPasses, monoBandOnly);
    }
    void readWindow(float* destination, std::uint32_t count, std::uint32_t slide) noexcept
    {
        mpxAudioFrameInputBuffer.read(destination, count, slide);
    }

    std::uint64_t expectedAudioPosition() const noexcept { return expectedAudioPosition_; }
    std::uint64_t expectedRdsPosition() const noexcept { return expectedRdsPosition_; }
    std::uint64_t outputPosition() const noexcept { return outputPosition_; }

    ZozuzoriInstanceConfig* const owner;

    // The named FIFOs between the stages.
    SampleFifo<float, fifoCapacity> rdsInputBuffer;
    SampleFifo<float, fifoCapacity> pilotPhaseBuffer;
    SampleFifo<float, fifoCapacity> pilot19Buffer;
    SampleFifo<float, fifoCapacity> pilot38Buffer;
    SampleFifo<float, fifoCapacity> pilot38ShiftedBuffer;
    SampleFifo<float, fifoCapacity> pilot57Buffer;
    MultiChannelSampleFifo mpxAudioFrameInputBuffer;
    SampleFifo<float, fifoCapacity> mpxOutputBuffer;
    SampleFifo<float, fifoCapacity> phaseOutputBuffer;

    HannOverlapWindow<N, overlap> frameWindow;

    // Written by other components.
    std::atomic<float> pilotGain; // pilot amplitude: the stream's pilot gain (0 to 0.18)
    std::atomic<bool> pilot57Shifted{false}; // RDS carrier cos(6 pi phase) instead of sin
    bool pilotOn = false; // pilot of the current block; set by the block step before addAudio
    bool quietAfterSwitch = false; // mutes the RDS alignment messages around a variant switch
    bool streamResetPending = true; // the read-out fades in; cleared by the block step

    // Carrier tables: entry k holds the carriers at pilot phase k/4,096 (sin 2 pi x, sin 4 pi x,
    // sin 6 pi x, cos 4 pi x), entries 4,096 and 4,097 continuing past one cycle so that linear
    // interpolation never wraps.
    alignas(64) float carrierTable[tableSteps + 2][4];
    alignas(64) float carrier57ShiftedTable[tableSteps + 2]; // cos 6 pi x

    PilotPhaseTracker tracker;

    // RDS data shaping: a factor per float of the half spectrum of a 2N-point frame (the cosine
    // roll-off to 2,375 Hz), and the number of leading floats it covers (a multiple of 8).
    alignas(64) float rdsMask[2 * N + 32];
    std::int32_t rdsMaskLength = 0;
    // The last frame's pilot amplitude per sample (readable for inspection).
    alignas(64) float pilotGainRamp[N];

private:
    static constexpr std::uint32_t planeStride = MultiChannelSampleFifo::planeStride;

    void addAudioBlock(std::uint64_t timestamp, const float* planes, std::uint32_t count, double targetPhase,
        std::uint64_t targetTimestamp) noexcept;
    void buildCarriers(std::uint32_t count) noexcept;
    void runFrames(float peakLimit, float compositeGain) noexcept;
    void overflow() noexcept;

    // The frame step as the baseline build and as the x86-64-v3 one, chosen with the codec's
    // kernels (the x86-64-v3 build whenever the codec runs any set wider than the baseline): one
    // body, inlined into both builds, the same results bit for bit (no lane changes order,
    // nothing is contracted into fused multiply-adds).
    bool modulateBaseline(float peakLimit, float compositeGain) noexcept;
    // clang-format off
#if defined(__x86_64__)
    [[gnu::target("arch=x86-64-v3")]]
#endif
    bool modulateWide(float peakLimit, float compositeGain) noexcept;
    // clang-format on
    [[gnu::always_inline]] bool modulateWith(float peakLimit, float compositeGain) noexcept;
    // The RDS shaping of a frame with few non-zero samples, by the response in time (into
    // rdsFrame); false, nothing changed, for a frame with more.
    [[gnu::always_inline]] bool shapeRdsSparse() noexcept;
    [[gnu::always_inline]] void windowEdges(float* frame, const float* window) const noexcept;

    const MpxSettings* settings_;
    const float planeGain_; // output rate / codec rate: restores the level of the spread-out planes

    std::uint64_t expectedAudioPosition_ = 0;
    std::uint64_t expectedRdsPosition_ = 0;
    std::uint64_t outputPosition_ = 0;
    bool pilotWasOn_ = false;
    bool fed_ = false; // audio queued since the last restart
    bool fadeInNext_ = false; // the next block follows a bridged gap
    std::uint32_t resets_ = 0; // lets a loop notice that a step inside it restarted the modulator

    AudioBandFilter<N> bandFilter;
    BandMaskFilter<N> peakFilter;
    Emphasis emphasis;
    RealFft rdsFft_; // 2N points
    RealFft frameFft_; // N points

    // Per-block scratch.
    alignas(64) float blockPhases[maxBlock];
    alignas(64) float blockCarriers[4][maxBlock]; // pilot, 38 kHz, 57 kHz, shifted 38 kHz

    // Per-frame work areas.
    alignas(64) float windowFrame[MultiChannelSampleFifo::channelCount * planeStride];
    alignas(64) float rdsFrame[2 * N + 64]; // also the priming zeros between frames
    alignas(64) float rdsSpectrum[2 * N + 32];
    // The sparse RDS shaping, for the short frames only: up to 64 non-zero samples (a 1,024-sample
    // frame holds about 26), the shaping response from lag -(N - 1) to N - 1, and where a frame's
    // non-zero samples lie.
    static constexpr std::uint32_t sparseRdsSamples = N == 1'024 ? 64 : 0;
    alignas(64) float rdsResponse[sparseRdsSamples > 0 ? 2 * N : 1];
    std::uint32_t rdsSamples[sparseRdsSamples > 0 ? sparseRdsSamples : 1];
    alignas(64) float phaseFrame[N];
    alignas(64) float pilot19Frame[N];
    alignas(64) float pilot38Frame[N];
    alignas(64) float pilot57Frame[N];
    alignas(64) float pilot38ShiftedFrame[N];
    alignas(64) float compositeFrame[N + 32];
};

extern template class MPXModulator<1'024>;
extern template class MPXModulator<8'192>;
