#pragma once

#include "codec/DecodedBlockRecord.h"
#include "mpx/MPXModulator.h"

#include <atomic>
#include <cstdint>

class MpxMonitorFeed;
class MpxOutputBuffer;
class RdsRegenerator;
class ZozuzoriInstanceConfig;
struct MpxSettings;

// The per-block work of the receiver's output thread from a decoded block to the MPX output
// buffer: it keeps the peak limit of the last 12 blocks, makes room for an overriding RDS signal,
// follows the stream's choice of modulator, feeds the active modulator the block's audio and its
// regenerated RDS waveform, and moves the finished MPX into the output buffer, fading in from a
// pure pilot after every modulator restart.
//
// Blocks longer than 8,192 samples go through in steps of 8,192: nothing is cut and every step
// drains what the modulator finished. Runs on the receiver's output thread only; allocates
// nothing, takes no lock.
class MpxOutputStep {
public:
    static constexpr std::uint32_t maxStep = 8'192; // samples per modulator call and per read-out
    static constexpr std::int32_t peakHistory = 12;

    // The objects outlive the step; the modulators, the regenerator and the buffer are used by
    // this step alone (and by the sound-card reader for the buffer).
    MpxOutputStep(ZozuzoriInstanceConfig* config, const MpxSettings* settings, MPXModulator<1'024>& modulator1024,
        MPXModulator<8'192>& modulator8192, RdsRegenerator& rdsRegenerator, MpxOutputBuffer& outputBuffer) noexcept;
    MpxOutputStep(const MpxOutputStep&) = delete;
    MpxOutputStep& operator=(const MpxOutputStep&) = delete;

    // One decoded block, in stream order: its record, and its five planes (left, right, the
    // quadrature-subcarrier component, the tolerance planes of left and right) at the output rate,
    // MultiChannelSampleFifo::planeStride floats apart, block.sampleCount samples each (up to a
    // plane's length). The record's pilotPhase is the sender's pilot phase at endTimestamp, as the
    // packet carries it.
    void outputBlock(const DecodedBlockRecord& block, const float* planes) noexcept;

    // The read-out half: drains the active modulator into the output buffer.
    void processBlock() noexcept;

    bool useModulator8192() const noexcept { return useModulator8192_; }

    // Where every finished MPX block goes besides the output buffer (the demodulated output), or
    // none. Set by the application before the receiver starts and cleared after it stopped.
    std::atomic<MpxMonitorFeed*> monitorFeed{nullptr};
    float peakLevel() const noexcept; // the largest level of the last 12 blocks, at least 0
    // The composite gain that makes room for an RDS signal the override adds or enlarges.
    float compositeGain(const DecodedBlockRecord& block) const noexcept;

private:
    template <std::uint32_t N>
    void bridgeGap(MPXModulator<N>& modulator, std::uint64_t timestamp, float peakLimit, float gain) noexcept;

    ZozuzoriInstanceConfig* config_;
    const MpxSettings* settings_;
    MPXModulator<1'024>& modulator1024_;
    MPXModulator<8'192>& modulator8192_;
    RdsRegenerator& rdsRegenerator_;
    MpxOutputBuffer& outputBuffer_;

    float recentPeaks_[peakHistory] = {1.0f}; // a period without decoded blocks counts as 1.0
    std::int32_t peakIndex_ = 0;
    bool useModulator8192_ = true;
    std::int32_t modulatorSwitchCountdown_ = 0;

    alignas(64) float mpxBlock_[maxStep];
    alignas(64) float phaseBlock_[maxStep];
    alignas(64) float rdsBlock_[maxStep];
};
