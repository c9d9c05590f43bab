#pragma once

#include "foundation/SpeedMeter.h"
#include "playout/MPXSoundcardOutput.h"
#include "playout/StreamRateSynchronizer.h"

#include <cstdint>
#include <memory>

class ZozuzoriPlayer;

// The MPX output stage that follows the incoming stream's clock (used while GPS locking is off).
// Per sound-card block, on the callback thread, it measures how fast the sound card really
// plays, and per chunk of at most 4,096 frames it asks the rate synchroniser how many stream
// samples the chunk must consume so that the player's output buffer stays filled to the
// configured delay, pulls them from the player, resamples them to the chunk's length and
// post-processes the result (tilt, volume, display tap) before it goes to the card.
//
// With stream synchronisation off or the test tone on, the chunks are played unresampled.
// A jump in the stream positions it pulls (a new stream, a skip) speeds the synchronisation up
// for a while, so that the buffer is back at its target sooner.
//
// About 5.3 MB: build it with new (see MPXSoundcardOutput). The owner stops and destroys the
// stream before the stage.
class StreamSyncedSoundcardOutput final : public MPXSoundcardOutput {
public:
    static constexpr std::uint32_t chunkFrames = 4'096; // output frames per control step
    static constexpr std::uint32_t pullCapacity = 8'192; // samples one chunk may pull

    // Installs process() as the stream's callback and switches the output buffer's level control
    // on. The stream, the configuration and the player outlive the stage (the stage keeps the
    // player alive itself).
    StreamSyncedSoundcardOutput(
        AudioCallbackProvider* stream, std::shared_ptr<ZozuzoriPlayer> player, ZozuzoriInstanceConfig* config);
    ~StreamSyncedSoundcardOutput() override;

    void start() override;
    void stop() override;
    // Runs one control step of `frames` frames without pulling anything and returns the current
    // relative playback speed. Callback thread only: it changes the synchroniser's state.
    float updateSpeed(std::uint32_t frames) noexcept override;
    std::int64_t process(const float* input, float* output, std::uint32_t frames) noexcept override;

    StreamRateSynchronizer& synchronizer() noexcept { return synchronizer_; }
    const SpeedMeter<32'768>& soundcardSpeedMeter() const noexcept { return soundcardSpeedMeter_; }
    bool hasStreamData() const noexcept { return hasStreamData_; }
    std::int64_t lastPosition() const noexcept { return lastPosition_; }
    bool started() const noexcept { return started_; }
    // Pulls the synchroniser asked for beyond the pull buffer (or below 0), bounded to it.
    std::uint64_t boundedPulls() const noexcept { return boundedPulls_; }

private:
    // The chunk's fill and span (twice the configured delay in samples) for the synchroniser.
    std::int32_t controlStep(std::uint32_t frames) noexcept;
    void checkTimeJump(std::uint64_t position, std::uint32_t request, std::uint32_t frames) noexcept;

    std::shared_ptr<ZozuzoriPlayer> player_;
    bool started_ = false;
    StreamRateSynchronizer synchronizer_;
    bool hasStreamData_ = false;
    SpeedMeter<32'768> soundcardSpeedMeter_;
    float pullBuffer_[pullCapacity] = {};
    float lastOutput_ = 0.0f; // last resampled sample, held when the resampler falls short
    std::int64_t lastPosition_ = -1;
    std::uint64_t boundedPulls_ = 0;
};
