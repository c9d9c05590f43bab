/*
 * Builds the modulation chain as one set of objects sharing a single settings object, and fans the
 * values of a reset packet out to them.
 */
#include "mpx/MpxChain.h"

#include "foundation/InstanceConfig.h"

// The step is built after the four objects it is handed by reference, so each pointer dereferenced
// here is already set.
MpxChain::MpxChain(ZozuzoriInstanceConfig& config, MpxOutputBuffer::NanosecondClock levelClock)
    : modulator1024_(std::make_unique<MPXModulator<1'024>>(&config, &settings_))
    , modulator8192_(std::make_unique<MPXModulator<8'192>>(&config, &settings_))
    , outputBuffer_(std::make_unique<MpxOutputBuffer>(&config, &settings_, levelClock))
    , rdsRegenerator_(std::make_unique<RdsRegenerator>(&config, &settings_, static_cast<float>(config.sampleRate)))
    , step_(std::make_unique<MpxOutputStep>(
          &config, &settings_, *modulator1024_, *modulator8192_, *rdsRegenerator_, *outputBuffer_))
    , staging_(std::make_unique<float[]>(std::size_t{planeCount} * planeStride))
{
}

void MpxChain::applyStreamReset(float pilotGain, bool pilot57Shifted, bool enhanced, bool monoBandLimiter) noexcept
{
    // Both sizes get the values, whichever is running, and before the enhanced flag is stored, so
    // a switch finds its modulator already set.
    modulator1024_->pilotGain.store(pilotGain);
    modulator8192_->pilotGain.store(pilotGain);
    outputBuffer_->pilotGain.store(pilotGain);
    modulator1024_->pilot57Shifted.store(pilot57Shifted);
    modulator8192_->pilot57Shifted.store(pilot57Shifted);
    settings_.enhancedStream.store(enhanced);
    settings_.limiterFlag.store(monoBandLimiter);
}
