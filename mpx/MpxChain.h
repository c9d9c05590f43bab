#pragma once

#include "codec/DecodedBlockRecord.h"
#include "foundation/MultiChannelSampleFifo.h"
#include "mpx/MPXModulator.h"
#include "mpx/MpxOutputBuffer.h"
#include "mpx/MpxOutputStep.h"
#include "mpx/MpxSettings.h"
#include "mpx/RdsRegenerator.h"

#include <atomic>
#include <cstdint>
#include <memory>

class ZozuzoriInstanceConfig;

// Owns everything between a decoded block and the MPX output buffer: the settings the rebuilding
// reads, both modulator sizes, the RDS regenerator, the output buffer and the per-block step over
// them, plus the staging planes a block is copied into before the step. The receiver's output
// thread drives it; the receiver's packet thread writes the stream values of reset packets; the
// sound-card side reads the buffer. Built once, before the receiver that uses it, and outliving it.
class MpxChain {
public:
    static constexpr std::uint32_t planeCount = 5;
    static constexpr std::uint32_t planeStride = MultiChannelSampleFifo::planeStride; // floats per staging plane

    // Throws std::bad_alloc when the modulators or the buffer cannot be built. `levelClock`: the
    // monotonic nanoseconds the output buffer's level control times an out-of-range fill by.
    explicit MpxChain(
        ZozuzoriInstanceConfig& config, MpxOutputBuffer::NanosecondClock levelClock = platform::monotonicNanoseconds);
    MpxChain(const MpxChain&) = delete;
    MpxChain& operator=(const MpxChain&) = delete;

    // What a reset packet says about the stream: the pilot amplitude, the RDS carrier in
    // quadrature, the enhanced flag (the modulator size) and the limiter's mono-band flag. Any
    // thread; takes effect from the next block.
    void applyStreamReset(float pilotGain, bool pilot57Shifted, bool enhanced, bool monoBandLimiter) noexcept;

    // Output thread only: the staging planes and the step that takes a block from them.
    float* staging() noexcept { return staging_.get(); }
    void outputBlock(const DecodedBlockRecord& block) noexcept { step_->outputBlock(block, staging_.get()); }

    MpxSettings& settings() noexcept { return settings_; }
    MPXModulator<1'024>& modulator1024() noexcept { return *modulator1024_; }
    MPXModulator<8'192>& modulator8192() noexcept { return *modulator8192_; }
    RdsRegenerator& rdsRegenerator() noexcept { return *rdsRegenerator_; }
    MpxOutputBuffer& outputBuffer() noexcept { return *outputBuffer_; }
    MpxOutputStep& step() noexcept { return *step_; }

    // The incoming stream's speed against the monotonic clock (ratio to nominal), published by the
    // receiver's output thread for the sound-card side; -1.0 until it has been measured, so that
    // no speed warning is given before there is a measurement.
    std::atomic<double> packetSpeed{-1.0};

private:
    MpxSettings settings_;
    std::unique_ptr<MPXModulator<1'024>> modulator1024_;
    std::unique_ptr<MPXModulator<8'192>> modulator8192_;
    std::unique_ptr<MpxOutputBuffer> outputBuffer_;
    std::unique_ptr<RdsRegenerator> rdsRegenerator_;
    std::unique_ptr<MpxOutputStep> step_;
    std::unique_ptr<float[]> staging_;
};
