#pragma once

#include "dsp/Tilt.h"
#include "foundation/AlignedNew.h"
#include "foundation/SpeedMeter.h"
#include "soundcard/AudioCallbackProvider.h"

#include <atomic>
#include <cstdint>

class ZozuzoriInstanceConfig;
struct SoundcardOutputSettings;

// The base of the output stages that feed rebuilt MPX to the transmitter's sound card. It ties a
// stage to its stream: the constructor installs the stage's process() as the stream's audio
// callback, so every block the sound card asks for is produced by the stage on the library's
// callback thread, from the first block on, whether or not start() has run. It also holds the
// tilt correction and the post-processing of finished output (tilt, volume, display tap).
//
// Large stages: allocate them with new (64-byte aligned; a new-expression yields null when
// memory runs out). The owner stops and destroys the stream before the stage, since the stream
// calls process() through the installed callback.
class MPXSoundcardOutput : public AlignedNew<MPXSoundcardOutput> {
public:
    // The stream, the instance configuration and the output settings outlive the stage. A stage
    // whose process() writes every sample of the output block says so with `outputFill`, which spares
    // the stream zeroing the block before each call.
    MPXSoundcardOutput(AudioCallbackProvider* stream, ZozuzoriInstanceConfig* config, SoundcardOutputSettings* settings,
        CallbackOutput outputFill = CallbackOutput::partial);
    virtual ~MPXSoundcardOutput();
    MPXSoundcardOutput(const MPXSoundcardOutput&) = delete;
    MPXSoundcardOutput& operator=(const MPXSoundcardOutput&) = delete;

    virtual void start();
    virtual void stop();
    // The speed the stage plays at relative to nominal, after one control step of `frames`; -1.0
    // for a stage that measures none. Callback thread only.
    virtual float updateSpeed(std::uint32_t frames) noexcept;
    // One block: `frames` frames of the stream's channels. Returns the stream position of the
    // block's first sample, or -1.
    virtual std::int64_t process(const float* input, float* output, std::uint32_t frames) noexcept = 0;

    // Tilt correction, volume and display tap of `frames` finished interleaved frames, in place.
    void postProcess(float* samples, std::uint32_t frames) noexcept;

    bool running() const noexcept { return running_.load(); }
    const Tilt& tilt() const noexcept { return tilt_; }

    static constexpr std::uint32_t tapChunk = 2'048; // frames per call of the display tap
    using SoundcardSpeedMeter = SpeedMeter<32'768>;

protected:
    AudioCallbackProvider* stream() const noexcept { return stream_; }
    ZozuzoriInstanceConfig* config() const noexcept { return config_; }
    SoundcardOutputSettings* settings() const noexcept { return settings_; }

    // Feeds `meter` with one block of `frames` frames: the audio time the block stands for
    // against the wall time since the previous callback. A reopened or hiccuping card starts the
    // measurement again, since its clock restarted or lost blocks. Callback thread only.
    void measureSoundcardSpeed(SoundcardSpeedMeter& meter, std::uint32_t frames) noexcept;

private:
    void stopBase() noexcept;

    AudioCallbackProvider* stream_;
    ZozuzoriInstanceConfig* config_;
    SoundcardOutputSettings* settings_;
    std::atomic<bool> running_{false};
    Tilt tilt_;
    float tapBuffer_[tapChunk] = {};
};
