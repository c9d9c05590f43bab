#include "playout/StreamSyncedSoundcardOutput.h"

#include "foundation/InstanceConfig.h"
#include "mpx/MpxChain.h"
#include "playout/SoundcardOutputSettings.h"
#include "playout/ZozuzoriPlayer.h"
#include "soundcard/AudioCallbackProvider.h"

#include <algorithm>

using ZozuzoriLogger::LOG_DEBUG;

namespace {

constexpr std::uint64_t streamPositionMask = 0xffff'ffffu; // stream positions wrap at 2^32
// A stream position further ahead than two blocks plus a second of samples is no continuation.
constexpr std::int64_t jumpAllowance = 192'000;

} // namespace

StreamSyncedSoundcardOutput::StreamSyncedSoundcardOutput(
    AudioCallbackProvider* stream, std::shared_ptr<ZozuzoriPlayer> player, ZozuzoriInstanceConfig* config)
    // process() writes every frame of a block: the pulled, resampled or held samples.
    : MPXSoundcardOutput(stream, config, &player->outputSettings(), CallbackOutput::whole)
    , player_(std::move(player))
{
    synchronizer_.init(stream->sampleRate(), config, &player_->chain().settings(), &player_->outputSettings());
    // While the stream's clock is followed, the buffer's writer watches the level too.
    player_->outputBuffer().levelControl.store(true);
}

StreamSyncedSoundcardOutput::~StreamSyncedSoundcardOutput()
{
    StreamSyncedSoundcardOutput::stop();
}

void StreamSyncedSoundcardOutput::start()
{
    started_ = true;
    MPXSoundcardOutput::start();
}

void StreamSyncedSoundcardOutput::stop()
{
    if (!started_)
        return;
    started_ = false;
    MPXSoundcardOutput::stop();
}

std::int32_t StreamSyncedSoundcardOutput::controlStep(std::uint32_t frames) noexcept
{
    const double packetSpeed = player_->packetSpeed();
    const double soundcardSpeed = soundcardSpeedMeter_.poll();
    const std::uint32_t fill = player_->controlFill(frames);
    const std::uint32_t span = 2 * player_->outputBuffer().targetLevel();
    const std::int32_t wanted = synchronizer_.update(
        fill, span, frames, packetSpeed, soundcardSpeed, hasStreamData_, player_->controlFillStands());
    if (const std::int32_t step = synchronizer_.takeStep(); step != 0)
        player_->stepOutputBuffer(step);
    return wanted;
}

float StreamSyncedSoundcardOutput::updateSpeed(std::uint32_t frames) noexcept
{
    controlStep(frames);
    return settings()->currentSpeedRatio.load(std::memory_order_relaxed);
}

void StreamSyncedSoundcardOutput::checkTimeJump(
    std::uint64_t position, std::uint32_t request, std::uint32_t frames) noexcept
{
    // While the player delivers no stream position, the position continues by what was pulled,
    // so an uninterrupted stretch without one is no time jump.
    std::int64_t effective = position == ZozuzoriPlayer::noPosition ? -1 : static_cast<std::int64_t>(position);
    if (effective < 0 && lastPosition_ >= 0)
        effective
            = static_cast<std::int64_t>((static_cast<std::uint64_t>(lastPosition_) + request) & streamPositionMask);
    // Positions are 32-bit stream timestamps: their difference is taken modulo 2^32, so that the
    // wrap every 6.2 hours is a continuation, not a jump.
    const std::int64_t difference = effective >= 0 && lastPosition_ >= 0
        ? static_cast<std::int32_t>(static_cast<std::uint32_t>(effective - lastPosition_))
        : effective - lastPosition_;
    // The first stream position after the start has nothing to jump from: at every start the
    // catch-up would otherwise push the pilot to its 2 Hz limit for tens of seconds over a buffer
    // error of a few milliseconds.
    const bool first = lastPosition_ < 0 && effective >= 0;
    if (!first && (difference < 0 || difference > 2 * static_cast<std::int64_t>(frames) + jumpAllowance))
        synchronizer_.startCatchUp();
    lastPosition_ = effective;
}

std::int64_t StreamSyncedSoundcardOutput::process(const float*, float* output, std::uint32_t frames) noexcept
{
    AudioCallbackProvider& stream = *this->stream();
    auto& logger = config()->logger;

    measureSoundcardSpeed(soundcardSpeedMeter_, frames);

    const SoundcardOutputSettings& settings = *this->settings();
    const bool resampling = settings.streamSyncEnabled.load(std::memory_order_relaxed)
        && !settings.testToneOn.load(std::memory_order_relaxed);
    if (frames == 0 || output == nullptr)
        return -1;

    const int channels = stream.channelCount();
    Resample<2>& resample = synchronizer_.resampler().resample();
    std::int64_t result = -1;
    for (std::uint32_t done = 0; done < frames;) {
        const std::uint32_t n = std::min(chunkFrames, frames - done);
        std::uint32_t request = n;
        if (resampling) {
            const std::int32_t wanted = controlStep(n);
            // The request follows the resampler's ring; after a disturbance of the ring it may lie
            // outside what the pull buffer holds.
            if (wanted < 0 || wanted > static_cast<std::int32_t>(pullCapacity)) {
                if (boundedPulls_++ == 0)
                    logger.log(
                        LOG_DEBUG, "Sound card callback: pull of {} samples bounded to 0 .. {}", wanted, pullCapacity);
                request = static_cast<std::uint32_t>(std::clamp<std::int32_t>(wanted, 0, pullCapacity));
            } else {
                request = static_cast<std::uint32_t>(wanted);
            }
        }

        const std::uint64_t position = player_->pullMpx(pullBuffer_, request);
        checkTimeJump(position, request, frames);
        if (done == 0)
            result = position == ZozuzoriPlayer::noPosition ? -1 : static_cast<std::int64_t>(position);
        hasStreamData_ = position != ZozuzoriPlayer::noPosition;

        if (resampling) {
            resample.appendMono(pullBuffer_, request);
            const std::uint32_t produced = resample.renderMono(pullBuffer_, n);
            if (produced > 0)
                lastOutput_ = pullBuffer_[produced - 1];
            // Short of input (only after a disturbance): hold the last sample rather than play raw
            // input or stale data.
            std::fill(pullBuffer_ + produced, pullBuffer_ + n, lastOutput_);
        }

        float* out = output + static_cast<std::size_t>(done) * static_cast<std::size_t>(channels);
        if (channels == 1) {
            std::copy_n(pullBuffer_, n, out);
        } else {
            for (std::uint32_t i = 0; i < n; ++i)
                std::fill_n(
                    out + static_cast<std::size_t>(i) * static_cast<std::size_t>(channels), channels, pullBuffer_[i]);
        }
        postProcess(out, n);
        done += n;
    }
    return result;
}
