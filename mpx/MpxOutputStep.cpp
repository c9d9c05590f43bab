#include "mpx/MpxOutputStep.h"

#include "codec/Timestamp.h"
#include "foundation/InstanceConfig.h"
#include "foundation/MpxMonitorFeed.h"
#include "mpx/MpxOutputBuffer.h"
#include "mpx/MpxSettings.h"
#include "mpx/RdsRegenerator.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace {

// An RDS signal that the override lays over the stream's own needs headroom; with carried bits
// the stream's RDS is partly replaced rather than added to.
constexpr float carriedBitsShare = 0.7875f;

// The first samples after a modulator restart: a pure pilot (from the delivered phases, so it
// continues the pilot the sound card generated through the gap) fading linearly into the MPX
// over one modulator frame.
template <std::uint32_t N>
void fadeInFromPilot(const MPXModulator<N>& modulator, float* mpx, const float* phase, std::uint32_t count) noexcept
{
    constexpr std::uint32_t steps = MPXModulator<N>::tableSteps;
    const std::uint32_t m = std::min(N, count);
    const float gain = modulator.pilotGain.load(std::memory_order_relaxed);
    for (std::uint32_t i = 0; i < m; ++i) {
        float x = phase[i] - std::floor(phase[i]);
        if (!std::isfinite(x))
            x = 0.0f;
        x *= static_cast<float>(steps);
        const std::uint32_t k = std::min(static_cast<std::uint32_t>(x), steps) % steps;
        const float f = std::min(std::max(x - static_cast<float>(k), 0.0f), 1.0f);
        const float pilot
            = gain * ((1.0f - f) * modulator.carrierTable[k][0] + f * modulator.carrierTable[(k + 1) % steps][0]);
        const float w = static_cast<float>(i) / static_cast<float>(m);
        mpx[i] = w * mpx[i] + (1.0f - w) * pilot;
    }
}

template <std::uint32_t N>
void drain(MPXModulator<N>& modulator, ZozuzoriInstanceConfig& config, MpxOutputBuffer& buffer, MpxMonitorFeed* monitor,
    float* mpx, float* phase, std::uint32_t request) noexcept
{
    // Everything the modulator finished goes out now, however long the block was.
    for (;;) {
        std::uint64_t position = 0;
        const std::uint32_t count = modulator.readOutput(mpx, phase, &position, request);
        if (count == 0)
            return;
        const bool resumed = modulator.streamResetPending;
        if (resumed) {
            modulator.streamResetPending = false;
            config.logger.log(ZozuzoriLogger::LOG_INFO, "Stream reset - Resuming playback");
            fadeInFromPilot(modulator, mpx, phase, count);
        }
        if (monitor != nullptr)
            monitor->pushMpx(mpx, count, resumed);
        buffer.write(position, mpx, phase, count);
    }
}

} // namespace

MpxOutputStep::MpxOutputStep(ZozuzoriInstanceConfig* config, const MpxSettings* settings,
    MPXModulator<1'024>& modulator1024, MPXModulator<8'192>& modulator8192, RdsRegenerator& rdsRegenerator,
    MpxOutputBuffer& outputBuffer) noexcept
    : config_(config)
    , settings_(settings)
    , modulator1024_(modulator1024)
    , modulator8192_(modulator8192)
    , rdsRegenerator_(rdsRegenerator)
    , outputBuffer_(outputBuffer)
{
    std::fill(std::begin(mpxBlock_), std::end(mpxBlock_), 0.0f);
    std::fill(std::begin(phaseBlock_), std::end(phaseBlock_), 0.0f);
    std::fill(std::begin(rdsBlock_), std::end(rdsBlock_), 0.0f);
}

float MpxOutputStep::peakLevel() const noexcept
{
    float peak = 0.0f;
    for (const float level : recentPeaks_)
        peak = std::max(peak, level);
    return peak;
}

float MpxOutputStep::compositeGain(const DecodedBlockRecord& block) const noexcept
{
    const float share = block.rdsBits.bitCount > 0 ? carriedBitsShare : 1.0f;
    const float overrideLevel = settings_->rdsOverrideLevel.load(std::memory_order_relaxed);
    const float streamLevel = block.rdsGain;
    float extra = 0.0f;
    switch (settings_->rdsOverrideMode.load(std::memory_order_relaxed)) {
    case 3: extra = share * streamLevel; break;
    case 4: extra = overrideLevel - streamLevel; break;
    case 5:
        extra = (std::max({RdsRegenerator::minimumOverrideLevel, streamLevel, overrideLevel})
                    + std::max(RdsRegenerator::minimumOverrideLevel, overrideLevel))
            * share * 0.5f;
        break;
    default: break;
    }
    const float gain = 1.0f / (1.0f + extra);
    return std::isfinite(gain) && gain > 0.0f ? gain : 1.0f;
}

void MpxOutputStep::outputBlock(const DecodedBlockRecord& block, const float* planes) noexcept
{
    recentPeaks_[peakIndex_] = std::isfinite(block.level) ? block.level : 0.0f;
    peakIndex_ = (peakIndex_ + 1) % peakHistory;
    const float peakLimit = peakLevel();
    const float gain = compositeGain(block);

    // The stream chooses the modulator; both keep their RDS alignment messages quiet for the
    // block of a switch and the next one. The newly chosen one restarts itself at its first block.
    const bool enhanced = settings_->enhancedStream.load(std::memory_order_relaxed);
    std::int32_t countdown = modulatorSwitchCountdown_;
    const bool switched = enhanced != useModulator8192_;
    if (switched) {
        useModulator8192_ = enhanced;
        countdown = 2;
    }
    modulator1024_.quietAfterSwitch = countdown > 0;
    modulator8192_.quietAfterSwitch = countdown > 0;
    modulatorSwitchCountdown_ = std::max(countdown - 1, 0);

    modulator1024_.pilotOn = block.pilotEnabled;
    modulator8192_.pilotOn = block.pilotEnabled;

    // A gap after the previous block of the same modulator: what the modulator still holds of the
    // stream before the gap goes out, faded, followed by silence with pilot.
    if (!switched) {
        if (useModulator8192_)
            bridgeGap(modulator8192_, block.timestamp, peakLimit, gain);
        else
            bridgeGap(modulator1024_, block.timestamp, peakLimit, gain);
    }

    const std::uint32_t count = std::min(block.sampleCount, MultiChannelSampleFifo::planeStride);
    const auto sampleRate = static_cast<float>(config_->sampleRate);
    const auto targetPhase = static_cast<double>(block.pilotPhase);
    std::uint32_t done = 0;
    do {
        const std::uint32_t n = std::min(count - done, maxStep);
        const std::uint64_t position = Timestamp::advance(block.timestamp, done);
        if (useModulator8192_)
            modulator8192_.addAudio(position, planes + done, n, targetPhase, block.endTimestamp, peakLimit, gain);
        else
            modulator1024_.addAudio(position, planes + done, n, targetPhase, block.endTimestamp, peakLimit, gain);

        if (done == 0)
            rdsRegenerator_.process(block.rdsBits, block.rdsGain, block.timestamp, count, sampleRate);
        std::uint64_t rdsPosition = 0;
        const std::uint32_t rdsCount = rdsRegenerator_.takeOutput(rdsBlock_, &rdsPosition);
        if (useModulator8192_)
            modulator8192_.addRds(rdsBlock_, rdsCount, rdsPosition, peakLimit, gain);
        else
            modulator1024_.addRds(rdsBlock_, rdsCount, rdsPosition, peakLimit, gain);

        processBlock();
        done += n;
    } while (done < count);
}

template <std::uint32_t N>
void MpxOutputStep::bridgeGap(MPXModulator<N>& modulator, std::uint64_t timestamp, float peakLimit, float gain) noexcept
{
    const std::uint64_t expected = modulator.expectedAudioPosition();
    const std::uint64_t gap = Timestamp::distance(timestamp, expected);
    // Forward gaps within the receiver's range window (15 s) only; a jump back or far ahead is a
    // new timeline, where the modulator restarts.
    if (gap == 0 || gap > std::uint64_t{15} * config_->sampleRate)
        return;
    // What the modulator still holds belongs before the gap, where the sound card must not have
    // played yet: with the output run dry (or nearly), or placed anew after the gap, it is dropped
    // by the restart as before.
    if (outputBuffer_.playingGenerated.load() || outputBuffer_.fillLevel() < 4 * N || outputBuffer_.moveWritePos.load())
        return;
    if (modulator.bridgeGap(static_cast<std::uint32_t>(gap), peakLimit, gain) > 0) {
        // The output thread waited for the lost block meanwhile: the sound card's side must not
        // take the fill's dip in front of the bridge for a shortfall.
        outputBuffer_.noteBridgedGap();
        processBlock();
    }
}

void MpxOutputStep::processBlock() noexcept
{
    // A read-out never longer than the ring, which at the shortest delay setting is shorter than
    // one step.
    const std::uint32_t request = std::min(maxStep, outputBuffer_.ringLength() - 1);
    if (useModulator8192_)
        drain(modulator8192_, *config_, outputBuffer_, monitorFeed.load(std::memory_order_acquire), mpxBlock_,
            phaseBlock_, request);
    else
        drain(modulator1024_, *config_, outputBuffer_, monitorFeed.load(std::memory_order_acquire), mpxBlock_,
            phaseBlock_, request);
}
