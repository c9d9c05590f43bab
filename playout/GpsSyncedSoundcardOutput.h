#pragma once

#include "foundation/SpeedMeter.h"
#include "gps/GpsNmeaTimeReader.h"
#include "gps/GpsPulseTracker.h"
#include "gps/GpsStatusRecord.h"
#include "gps/LoopbackDelayMeter.h"
#include "platform/Clock.h"
#include "playout/GpsSpeedController.h"
#include "playout/MPXSoundcardOutput.h"

#include <atomic>
#include <cstdint>
#include <memory>

class StreamGpsInfo;
class ZozuzoriPlayer;

// The GPS time a GPS-locked output works with. By default it runs an NMEA reader of its own on
// the instance's settings and the monotonic clock; a caller may hand it a source of NMEA seconds
// instead (the output then runs no reader thread) and a clock of its own.
struct GpsTimeSources {
    NmeaStampSource* nmea = nullptr;
    GpsPulseTracker::NanosecondClock monotonic = platform::monotonicNanoseconds;
};

// The MPX output stage of a single-frequency network: every transmitter fed by a decoder of this
// kind plays the same stream sample at the same GPS time, the time its encoder stamped it plus
// the configured delay. GPS time arrives in two parts: the receiver's 1 PPS pulse on input channel
// 1 of a two-channel duplex stream, which marks the start of each second to a fraction of a
// sample, and the NMEA time reader, which says which second of the day that pulse begins.
//
// Per sound-card block, on the callback thread: measure the sound card's speed, look for the
// pulse (and the loop-back reference) in the input, produce the block (aligned to GPS when there
// is something to align to, else following the incoming stream's clock), spread it over both
// channels (the second carrying the loop-back reference while that is measured), apply the tilt
// correction, report lock and loss of lock to the operator and publish the GPS status record.
//
// The operator sees one message under the GPS-lock key: "No GPS lock. ..." with the six flags
// that decide, kept up to date while unlocked, and "Acquired GPS lock" once lock is reached.
//
// About 10 MB: build it with new (see MPXSoundcardOutput). The owner stops and destroys the stream
// before the stage.
class GpsSyncedSoundcardOutput final : public MPXSoundcardOutput {
public:
    // Installs process() as the stream's callback and switches the output buffer's level control
    // off (the GPS speed control owns the buffer's level while the output is aligned to GPS; the
    // blocks that follow the stream switch it on, as the stream-locked output has it). The stream (two channels, input
    // and output), the stamps (may be null) and the configuration outlive the stage; the stage keeps the player alive
    // itself.
    GpsSyncedSoundcardOutput(AudioCallbackProvider* stream, std::shared_ptr<ZozuzoriPlayer> player,
        StreamGpsInfo* streamGpsStamps, ZozuzoriInstanceConfig* config, GpsTimeSources time = {});
    ~GpsSyncedSoundcardOutput() override;

    // Starts the NMEA reader and restarts the stage: the next block begins from a fresh state.
    void start() override;
    // Stops the NMEA reader (closing its device); blocks are still produced when the stream calls.
    void stop() override;
    // Always -1.
    std::int64_t process(const float* input, float* output, std::uint32_t frames) noexcept override;

    const GpsStatusRecord& status() const noexcept { return status_; }
    const GpsPulseTracker& pulses() const noexcept { return pulses_; }
    const GpsSpeedController& speedController() const noexcept { return controller_; }
    const GpsPulse& lastPulse() const noexcept { return lastPulse_; }
    std::int64_t totalFrames() const noexcept { return pulses_.totalFrames(); }

    // The loop-back reference signal the second channel plays while the delay is measured.
    const float* referenceSignal() const noexcept { return referenceSignal_.get(); }

private:
    void restart() noexcept;
    void renderBlock(float* out, std::uint32_t frames) noexcept;
    void reportLock() noexcept;
    void publishStatus() noexcept;

    std::shared_ptr<ZozuzoriPlayer> player_;
    GpsStatusRecord status_;
    GpsNmeaTimeReader reader_;
    NmeaStampSource& nmea_;
    const bool ownReader_;
    SpeedMeter<32'768> soundcardSpeed_;
    GpsPulseTracker pulses_;
    GpsSpeedController controller_;
    std::unique_ptr<float[]> referenceSignal_;
    std::uint32_t referenceIndex_ = 0;

    GpsPulse lastPulse_; // the pulse whose output moment passed last
    std::atomic<bool> restartPending_{false};
    bool unlockReported_ = false;
    // The no-lock message is brought up to date when its flags change, and otherwise once a second.
    std::uint32_t lastUnlockFlags_ = 0xffff'ffffu;
    std::int64_t lastUnlockPost_ = 0; // frame count of the last post
};
