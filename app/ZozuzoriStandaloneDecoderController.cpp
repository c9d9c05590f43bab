#include "app/ZozuzoriStandaloneDecoderController.h"

#include "app/Version.h"
#include "foundation/InstanceConfig.h"
#include "mpx/MpxChain.h"
#include "mpx/MpxSettings.h"
#include "platform/PopupSlot.h"
#include "platform/SystemFeatures.h"
#include "platform/Threads.h"
#include "playout/GpsSyncedSoundcardOutput.h"
#include "playout/StreamSyncedSoundcardOutput.h"
#include "playout/ZozuzoriPlayer.h"
#include "soundcard/PortAudioSoundcardStream.h"
#include "soundcard/SoundcardEnumerator.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

using namespace ZozuzoriLogger;

namespace {

constexpr int controlThreadPriority = 0; // normal: it only starts and stops other threads

ReceptionSettings receptionSettings(const ZozuzoriInstanceConfig& config, const MpxSettings& mpx)
{
    ReceptionSettings settings;
    settings.affinityMask = config.threadAffinityMask.load();
    // The recovery rows must fit in the delay the operator set, not in a fixed second.
    settings.decoderDelaySeconds = &mpx.bufferSeconds;
    return settings;
}

} // namespace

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
    factory.gpsRefusal = [](ZozuzoriInstanceConfig& config, int device) -> std::string {
        const auto refusal = [](const char* name, int inputs) {
            return fmt::format("its sound card \"{}\" has {} input channel(s), and the GPS pulse and the loop-back "
                               "need two",
                name != nullptr ? name : "", inputs);
        };
        // A card that joined the sound server after the library in use listed its devices (found by
        // a listing beside the playing streams) is opened by its name once the output has closed
        // for the move: judged by what that listing found, not by the default output the library
        // in use would put in its place until then.
        PortaudioWrapper& library = PortaudioWrapper::instance();
        if (const std::optional<LateDevice> late = library.lateDevice(device)) {
            const ListedDevice& card = late->device;
            return card.maxInputChannels >= 2 ? std::string()
                                              : refusal(card.identity.device.c_str(), card.maxInputChannels);
        }
        // The duplex stream opens the device the FM output plays on (its choice, or the default
        // output) for the pulse input as well.
        SoundcardEnumerator cards(&config);
        const int plays = cards.feedDevice(device);
        if (plays < 0)
            return {}; // no card at all: neither mode plays, and the stream says so
        const PaDeviceInfo* info = library.getDeviceInfo(plays);
        if (info == nullptr || info->maxInputChannels >= 2)
            return {};
        return refusal(info->name, info->maxInputChannels);
    };
    factory.serverStalls = [] { return PortaudioWrapper::instance().waitsForServer(); };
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

std::shared_ptr<ZozuzoriPlayer> ZozuzoriStandaloneDecoderController::announceAndBuildPlayer(
    ZozuzoriInstanceConfig& config)
{
    config.logger.log(LOG_INFO, "Starting Zozuzori {} / build {}, sample rate {} Hz", app::versionText, app::buildId,
        config.sampleRate);
    // What the processor offers the kernels with vector variants, asked before anything that runs
    // them exists.
    platform::detectSystemFeatures();
    try {
        return std::make_shared<ZozuzoriPlayer>(config);
    } catch (const std::bad_alloc&) {
        // The transforms' plans and the processing buffers are made here, once: without them
        // nothing can be decoded or played. Said where an operator and the fault report look
        // before the failure ends the start.
        constexpr const char* text = "FFT set-up failed, unable to proceed.";
        platform::setPopupReport(text);
        platform::markThreadFault();
        config.logger.log(LOG_CRITICAL, "{}", text);
        config.statusMessages.post(4, "{}", text);
        throw;
    }
}

ZozuzoriStandaloneDecoderController::ZozuzoriStandaloneDecoderController(
    ZozuzoriInstanceConfig* config, SinkFactory sinkFactory)
    : config(config)
    , player(announceAndBuildPlayer(*config))
    , decodedAudio(std::make_unique<DecodedAudioRing>(config))
    , receiverOutput(std::make_unique<ReceiverOutput>(
          *config, *decodedAudio, receptionSettings(*config, player->chain().settings()), &player->chain()))
    , decoding(std::make_unique<ZozuzoriReceiver>(*config, *decodedAudio, *receiverOutput))
    , receiver(std::make_unique<TRPReceiver>(
          *config, streamKeys, *decoding, *receiverOutput, receptionSettings(*config, player->chain().settings())))
    , sinks(std::move(sinkFactory))
{
    // Set before any sink exists: the sound-card callback reports to it without a lock.
    player->setReadPositionListener(receiverOutput.get());
}

ZozuzoriStandaloneDecoderController::~ZozuzoriStandaloneDecoderController()
{
    // The control thread calls enable and disable on this object: it ends before anything here
    // goes.
    stopControlThread();
    joinControlThread();
    disable();
    {
        std::lock_guard change(sinkChangeMutex);
        std::lock_guard lock(sinkMutex);
        soundcardStream.reset();
        soundcardOutput.reset();
    }
    // Nothing calls back any more.
    player->setReadPositionListener(nullptr);
}

void ZozuzoriStandaloneDecoderController::startReceiving()
{
    receiver->start();
    receiverOutput->start();
}

void ZozuzoriStandaloneDecoderController::stopReceiving()
{
    receiver->stop();
    receiverOutput->stop();
    // Every receiver thread has ended: the pools are ours.
    decoding->clearPacketBuffers();
}

void ZozuzoriStandaloneDecoderController::startControlThread()
{
    // An earlier thread must have been told to end; it is waited for before it is replaced.
    joinControlThread();
    controlThreadRunning.store(true);
    const unsigned long long mask = config->threadAffinityMask.load() & 0xffff'ffffull;
    controlThread = std::make_unique<std::thread>(
        platform::startThread({"zoz-control", controlThreadPriority, mask}, [this] { runControlThread(); }));
}

void ZozuzoriStandaloneDecoderController::stopControlThread()
{
    bool running = true;
    if (controlThreadRunning.compare_exchange_strong(running, false))
        controlSignal.add(1);
}

void ZozuzoriStandaloneDecoderController::requestEnabled(bool enabled)
{
    enableRequested.store(enabled);
    controlSignal.add(1);
}

void ZozuzoriStandaloneDecoderController::joinControlThread()
{
    if (!controlThread || !controlThread->joinable())
        return;
    try {
        controlThread->join();
    } catch (const std::system_error& e) {
        config->logger.logWarning("Failed to join thread: {}", e.what());
        controlThread->detach();
    }
    controlThread.reset();
}

void ZozuzoriStandaloneDecoderController::runControlThread()
{
    if (!controlThreadRunning.load())
        return;
    bool current = false; // the chain is stopped after construction
    for (;;) {
        controlSignal.wait();
        if (!controlThreadRunning.load())
            break;
        applySinkWish();
        const bool requested = enableRequested.load();
        if (requested && !current) {
            current = enable();
        } else if (!requested && current) {
            disable();
            current = false;
        }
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
    std::lock_guard change(sinkChangeMutex);
    if (!soundcardStream || !soundcardOutput) {
        config->logger.log(LOG_CRITICAL, "Attempt to enable Zozuzori without setting sink mode!");
        return false;
    }
    soundcardStream->start();
    soundcardOutput->start();
    startReceiving();
    chainRunning = true;
    return true;
}

void ZozuzoriStandaloneDecoderController::disable()
{
    std::lock_guard change(sinkChangeMutex);
    if (!soundcardStream || !soundcardOutput) {
        config->logger.log(LOG_CRITICAL, "Attempt to disable Zozuzori without setting sink mode!");
        // A sink lost while the chain ran (a rebuild that failed) leaves the receiver running.
        if (chainRunning)
            stopReceiving();
        chainRunning = false;
        return;
    }
    soundcardStream->stop();
    soundcardOutput->stop();
    stopReceiving();
    chainRunning = false;
}

void ZozuzoriStandaloneDecoderController::setSoundcardIndex(int device)
{
    std::uint64_t wish = 0;
    {
        std::lock_guard lock(wishMutex);
        wishedDevice = device;
        wish = ++wishes;
    }
    waitForSinkWish(wish);
}

void ZozuzoriStandaloneDecoderController::waitForSinkWish(std::uint64_t wish)
{
    // Without the control thread (not started yet, or ended by the sound card's failure path) the
    // caller applies the wish itself.
    if (!controlThreadRunning.load()) {
        applySinkWish();
        return;
    }
    controlSignal.add(1);
    const auto until = std::chrono::steady_clock::now() + sinkWishWait;
    std::unique_lock lock(wishMutex);
    while (appliedWishes < wish) {
        // Judged (the refusal of GPS mode is known), or behind an earlier change that is being
        // made, and waiting for a sound server that does not answer: the caller goes on, and the
        // change is made once the server answers.
        if ((judgedWishes >= wish || (applyingWish != 0 && applyingWish < wish)) && sinks.serverStalls
            && sinks.serverStalls())
            return;
        if (std::chrono::steady_clock::now() >= until)
            return;
        if (!controlThreadRunning.load()) {
            lock.unlock();
            applySinkWish();
            return;
        }
        wishChanged.wait_for(lock, std::chrono::milliseconds(20));
    }
}

void ZozuzoriStandaloneDecoderController::waitForSinkChanges()
{
    std::uint64_t wish = 0;
    {
        std::lock_guard lock(wishMutex);
        wish = wishes;
    }
    if (!controlThreadRunning.load()) {
        applySinkWish();
        return;
    }
    std::unique_lock lock(wishMutex);
    while (appliedWishes < wish && controlThreadRunning.load())
        wishChanged.wait_for(lock, std::chrono::milliseconds(20));
}

bool ZozuzoriStandaloneDecoderController::sinkWaitsForServer()
{
    {
        std::lock_guard lock(wishMutex);
        if (appliedWishes < wishes)
            return true;
    }
    return sinks.serverStalls && sinks.serverStalls();
}

void ZozuzoriStandaloneDecoderController::applySinkWish()
{
    std::lock_guard change(sinkChangeMutex);
    std::optional<int> device;
    std::uint64_t wish = 0;
    {
        std::lock_guard lock(wishMutex);
        device = std::exchange(wishedDevice, std::nullopt);
        wish = wishes;
        applyingWish = wish;
    }
    if (device)
        pointSinkAt(*device, wish);
    {
        std::lock_guard lock(wishMutex);
        judgedWishes = std::max(judgedWishes, wish);
        appliedWishes = std::max(appliedWishes, wish);
        applyingWish = 0;
    }
    wishChanged.notify_all();
}

std::string ZozuzoriStandaloneDecoderController::gpsRefusal()
{
    std::lock_guard lock(sinkMutex);
    return gpsRefused;
}

void ZozuzoriStandaloneDecoderController::judgeGpsModeAgain()
{
    int device = -1;
    {
        std::lock_guard lock(sinkMutex);
        if (!sinkGpsSynced || !soundcardStream)
            return;
        device = soundcardStream->deviceIndex();
    }
    std::uint64_t wish = 0;
    {
        std::lock_guard lock(wishMutex);
        // A change asked for meanwhile is judged anyway.
        if (!wishedDevice)
            wishedDevice = device;
        wish = ++wishes;
    }
    waitForSinkWish(wish);
}

void ZozuzoriStandaloneDecoderController::pointSinkAt(int device, std::uint64_t wish)
{
    bool gps = config->gpsEnabled.load();
    std::string refused;
    if (gps && sinks.gpsRefusal) {
        if (std::string why = sinks.gpsRefusal(*config, device); !why.empty()) {
            // The transmitter keeps its feed: the output stays (or is built) in the mode that
            // follows the stream, and the operator is told why.
            config->statusMessages.post(
                STATUS_ERROR, "GPS synchronization cannot be switched on: {}; the FM output follows the stream", why);
            config->logger.log(
                LOG_ERROR, "GPS synchronization cannot be switched on: {}; the FM output follows the stream", why);
            refused = std::move(why);
            gps = false;
        }
    }
    {
        std::lock_guard lock(sinkMutex);
        gpsRefused = std::move(refused);
    }
    {
        std::lock_guard lock(wishMutex);
        judgedWishes = std::max(judgedWishes, wish);
    }
    wishChanged.notify_all();
    // The sink's members change only here, under sinkChangeMutex, which this thread holds: read
    // without sinkMutex, written under it for the accessors.
    if (soundcardStream && soundcardOutput && gps == sinkGpsSynced) {
        // Neither the card nor the mode changes (a GPS switch refused, or its row put back): the
        // card plays on rather than being reopened, which would break the feed for a moment.
        if (device == soundcardStream->deviceIndex())
            return;
        config->logger.log(LOG_INFO, "Changing soundcard to index {}", device);
        soundcardStream->setDeviceIndex(device);
        soundcardStream->restart();
        return;
    }

    // The stream calls the stage: it stops and goes first. A stop may wait for a sound server that
    // stalls; the accessors see the old sink meanwhile.
    if (soundcardStream) {
        soundcardStream->stop();
        std::unique_ptr<AudioCallbackProvider> stopped;
        {
            std::lock_guard lock(sinkMutex);
            stopped = std::move(soundcardStream);
        }
    }
    if (soundcardOutput) {
        soundcardOutput->stop();
        std::unique_ptr<MPXSoundcardOutput> stopped;
        {
            std::lock_guard lock(sinkMutex);
            stopped = std::move(soundcardOutput);
        }
    }
    {
        std::lock_guard lock(sinkMutex);
        sinkGpsSynced = gps;
    }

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
    {
        std::lock_guard lock(sinkMutex);
        soundcardStream = std::move(stream);
        soundcardOutput = std::move(stage);
    }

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
