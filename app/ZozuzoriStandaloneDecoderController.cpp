#include "app/ZozuzoriStandaloneDecoderController.h"

#include "foundation/InstanceConfig.h"
#include "playout/GpsSyncedSoundcardOutput.h"
#include "playout/StreamSyncedSoundcardOutput.h"
#include "playout/ZozuzoriPlayer.h"
#include "soundcard/PortAudioSoundcardStream.h"

#include <exception>

using namespace ZozuzoriLogger;

ZozuzoriStandaloneDecoderController::SinkFactory ZozuzoriStandaloneDecoderController::SinkFactory::soundcard()
{
    SinkFactory factory;
    factory.stream = [](ZozuzoriInstanceConfig& config, int channels, int direction,
                         int device) -> std::unique_ptr<AudioCallbackProvider> {
        SoundcardStreamOptions options;
        options.threadAffinityMask = config.threadAffinityMask.load();
        return std::make_unique<PortAudioSoundcardStream>(
            channels, config.sampleRate, &config, device, direction, options);
    };
    factory.stage
        = [](AudioCallbackProvider& stream, std::shared_ptr<ZozuzoriPlayer> player, ZozuzoriInstanceConfig& config,
              StreamGpsInfo& gpsStamps, bool gps) -> std::unique_ptr<MPXSoundcardOutput> {
        // The stages' operator new yields null when the aligned allocation fails.
        if (gps)
            return std::unique_ptr<MPXSoundcardOutput>(
                new GpsSyncedSoundcardOutput(&stream, std::move(player), &gpsStamps, &config));
        return std::unique_ptr<MPXSoundcardOutput>(
            new StreamSyncedSoundcardOutput(&stream, std::move(player), &config));
    };
    return factory;
}

ZozuzoriStandaloneDecoderController::ZozuzoriStandaloneDecoderController(
    ZozuzoriInstanceConfig* config, SinkFactory sinkFactory)
    : ZozuzoriController(config)
    , ZozuzoriStandaloneController(config)
    , ZozuzoriDecoderController(config)
    , sinks(std::move(sinkFactory))
{
}

ZozuzoriStandaloneDecoderController::~ZozuzoriStandaloneDecoderController()
{
    // The control thread calls enable and disable on this object: it ends before anything here
    // goes.
    stopControlThread();
    joinControlThread();
    disable();
    {
        std::lock_guard lock(sinkMutex);
        soundcardStream.reset();
        soundcardOutput.reset();
    }
}

void ZozuzoriStandaloneDecoderController::setSoundcardFailureMode(bool mode)
{
    std::lock_guard lock(sinkMutex);
    if (!soundcardStream) {
        config->logger.log(LOG_CRITICAL, "Attempt to change soundcard failure mode without setting sink mode!");
        return;
    }
    auto* stream = dynamic_cast<PortAudioSoundcardStream*>(soundcardStream.get());
    if (stream == nullptr) {
        config->logger.log(LOG_CRITICAL, "Attempt to set soundcard mode when not using a soundcard!");
        return;
    }
    stream->setExitOnFailure(mode);
}

bool ZozuzoriStandaloneDecoderController::enable()
{
    std::lock_guard lock(sinkMutex);
    if (!soundcardStream || !soundcardOutput) {
        config->logger.log(LOG_CRITICAL, "Attempt to enable Zozuzori without setting sink mode!");
        return false;
    }
    soundcardStream->start();
    soundcardOutput->start();
    receiver->start();
    chainRunning = true;
    return true;
}

void ZozuzoriStandaloneDecoderController::disable()
{
    std::lock_guard lock(sinkMutex);
    if (!soundcardStream || !soundcardOutput) {
        config->logger.log(LOG_CRITICAL, "Attempt to disable Zozuzori without setting sink mode!");
        // A sink lost while the chain ran (a rebuild that failed) leaves the receiver running.
        if (chainRunning)
            receiver->stop();
        chainRunning = false;
        return;
    }
    soundcardStream->stop();
    soundcardOutput->stop();
    receiver->stop();
    chainRunning = false;
}

void ZozuzoriStandaloneDecoderController::setSoundcardIndex(int device)
{
    std::lock_guard lock(sinkMutex);
    const bool gps = config->gpsEnabled.load();
    if (soundcardStream && soundcardOutput && gps == sinkGpsSynced) {
        config->logger.log(LOG_INFO, "Changing soundcard to index {}", device);
        soundcardStream->setDeviceIndex(device);
        soundcardStream->restart();
        return;
    }

    // The stream calls the stage: it stops and goes first.
    if (soundcardStream) {
        soundcardStream->stop();
        soundcardStream.reset();
    }
    if (soundcardOutput) {
        soundcardOutput->stop();
        soundcardOutput.reset();
    }
    sinkGpsSynced = gps;

    std::unique_ptr<AudioCallbackProvider> stream;
    std::unique_ptr<MPXSoundcardOutput> stage;
    try {
        stream = sinks.stream(*config, gps ? 2 : 1,
            gps ? PortAudioSoundcardStream::inputAndOutput : PortAudioSoundcardStream::outputOnly, device);
        if (stream)
            stage = sinks.stage(*stream, player, *config, streamGpsStamps, gps);
    } catch (const std::exception& e) {
        config->logger.log(LOG_ERROR, "Building the soundcard output failed: {}", e.what());
    }
    if (!stream || !stage) {
        // The stream (if any) was never started and is let go with the stage's remains.
        config->statusMessages.post(
            STATUS_CRITICAL, "Soundcard output could not be built; it is retried at the next soundcard change");
        config->logger.log(
            LOG_CRITICAL, "Soundcard output could not be built; it is retried at the next soundcard change");
        return;
    }
    if (auto* soundcard = dynamic_cast<PortAudioSoundcardStream*>(stream.get()))
        soundcard->setControlThread(&controlThreadRunning, &controlSignal);
    soundcardStream = std::move(stream);
    soundcardOutput = std::move(stage);

    if (chainRunning) {
        soundcardStream->start();
        soundcardOutput->start();
    } else if (enableRequested.load()) {
        // The decoder is wanted but found no sink: the control thread starts the whole chain now.
        controlSignal.add(1);
    }
}

AudioCallbackProvider* ZozuzoriStandaloneDecoderController::sinkStream()
{
    std::lock_guard lock(sinkMutex);
    return soundcardStream.get();
}

std::optional<PortAudioSoundcardStream::XrunCounts> ZozuzoriStandaloneDecoderController::sinkXrunCounts()
{
    std::lock_guard lock(sinkMutex);
    if (const auto* stream = dynamic_cast<const PortAudioSoundcardStream*>(soundcardStream.get()))
        return stream->xrunCounts();
    return std::nullopt;
}

MPXSoundcardOutput* ZozuzoriStandaloneDecoderController::sinkOutput()
{
    std::lock_guard lock(sinkMutex);
    return soundcardOutput.get();
}

bool ZozuzoriStandaloneDecoderController::sinkGpsSyncedNow()
{
    std::lock_guard lock(sinkMutex);
    return sinkGpsSynced;
}
