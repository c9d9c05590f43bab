#include "app/AudioInterface.h"

#include "foundation/InstanceConfig.h"
#include "foundation/LogSink.h"
#include "mpx/MpxChain.h"
#include "params/SettingsPaths.h"
#include "playout/ZozuzoriPlayer.h"
#include "settings/DecoderSettings.h"

#include <algorithm>
#include <new>

using ZozuzoriLogger::LOG_ERROR;

namespace {

// Exact comparison as the transfer defines it: a value that is not a number always differs.
bool differs(float setting, float copy) noexcept
{
    return !(setting == copy);
}

} // namespace

AudioInterface::LoggerGuard::LoggerGuard(ZozuzoriInstanceConfig* config, const std::string& logFolder)
    : config_(config)
{
    ZozuzoriLogger::setUpLogSinks(*config_, logFolder);
}

AudioInterface::LoggerGuard::~LoggerGuard()
{
    config_->logger.shutdown();
}

AudioInterface::AudioInterface(DecoderSettings* settings, const SettingsPaths& paths, ZozuzoriInstanceConfig* config,
    ZozuzoriStandaloneDecoderController::SinkFactory sinks)
    : config(config)
    , settings(settings)
    , loggerGuard(config, paths.logBase)
{
    auto* built = new ZozuzoriStandaloneDecoderController(config, std::move(sinks));
    if (built == nullptr)
        throw std::bad_alloc(); // the allocation has reported its size on standard error
    controller.reset(built);
    controller->startControlThread();
}

AudioInterface::~AudioInterface()
{
    // Cleared before the last reference goes, so nothing reaches a controller being destroyed.
    std::shared_ptr<ZozuzoriStandaloneDecoderController> last = std::move(controller);
    last.reset();
}

void AudioInterface::applySettings()
{
    DecoderSettings& s = *settings;
    AppliedDecoderState& a = applied;
    ZozuzoriStandaloneDecoderController& c = *controller;
    MpxSettings& mpx = c.player->chain().settings();
    SoundcardOutputSettings& output = c.player->outputSettings();

    if (s.gpsEnabled != a.gpsEnabled) {
        a.gpsEnabled = s.gpsEnabled;
        config->gpsEnabled.store(a.gpsEnabled);
        // The sink is rebuilt for the new mode on the card passed on last (-2 before any; the
        // sound-card step below then moves it to the real one).
        c.setSoundcardIndex(a.soundcardIndex);
    }
    if (s.soundcardIndex != a.soundcardIndex) {
        a.soundcardIndex = s.soundcardIndex;
        c.setSoundcardIndex(a.soundcardIndex);
    }
    if (differs(s.delay, a.delay)) {
        a.delay = s.delay;
        mpx.bufferSeconds.store(a.delay);
    }
    if (differs(s.gpsPreciseDelay, a.gpsPreciseDelay)) {
        a.gpsPreciseDelay = s.gpsPreciseDelay;
        config->gpsPreciseDelay.store(a.gpsPreciseDelay);
    }
    if (s.tiltOn != a.tiltOn) {
        a.tiltOn = s.tiltOn;
        output.outputTiltOn.store(a.tiltOn);
    }
    if (differs(s.tiltRc, a.tiltRc)) {
        a.tiltRc = s.tiltRc;
        output.outputTiltRc.store(a.tiltRc);
    }
    if (s.highTiltOn != a.highTiltOn) {
        a.highTiltOn = s.highTiltOn;
        mpx.highTiltOn.store(a.highTiltOn);
    }
    if (differs(s.highTiltRc, a.highTiltRc)) {
        a.highTiltRc = s.highTiltRc;
        mpx.highTiltRc.store(a.highTiltRc);
    }
    if (differs(s.outputVolume, a.outputVolume)) {
        a.outputVolume = s.outputVolume;
        output.outputVolume.store(a.outputVolume);
    }
    applyPorts();
    applyEnabled();
}

void AudioInterface::applyPorts()
{
    DecoderSettings& s = *settings;
    AppliedDecoderState& a = applied;
    ZozuzoriReceiver& receiver = *controller->receiver;
    a.activePortCount = std::clamp(s.portCount, 0, AppliedDecoderState::portSlots);

    for (int n = 0; n < a.activePortCount; ++n) {
        // A port in use gets a destination while the decoder is on: at the first transfer, and
        // again after a switch-off dropped them all.
        if (s.enabled && a.destinationId[n] < 0) {
            a.destinationId[n] = receiver.addDestination();
            a.port[n] = -1; // so that the port is opened below, whatever its number
            a.portPriority[n] = 0;
            a.multicastAddress[n] = {};
            a.multicastInterface[n] = {};
        }
        const std::int32_t id = a.destinationId[n];
        if (id < 0)
            continue; // passed on once the port has a destination

        if (s.port[n] != a.port[n]) {
            a.port[n] = s.port[n];
            if (a.port[n] >= 0 && a.port[n] <= 65535 && !receiver.setDestinationPort(id, a.port[n]))
                config->logger.log(LOG_ERROR, "Attempted to change listening port of non-existing destination {}", id);
        }
        if (s.portPriority[n] != a.portPriority[n]) {
            a.portPriority[n] = s.portPriority[n];
            if (!receiver.setDestinationPriority(id, a.portPriority[n]))
                config->logger.log(LOG_ERROR, "Attempted to change listening port of non-existing destination {}", id);
        }
    }
}

void AudioInterface::applyEnabled()
{
    if (settings->enabled == applied.enabled)
        return;
    applied.enabled = settings->enabled;
    controller->requestEnabled(applied.enabled);
    if (applied.enabled)
        return;
    // Switched off: the ports are given up here rather than left to the receiver's stop, which
    // runs later on the control thread; everything is passed on again after the next switch-on.
    for (const std::int32_t id : applied.destinationId) {
        if (id >= 0)
            controller->receiver->eraseDestination(id);
    }
    applied = AppliedDecoderState{};
}
