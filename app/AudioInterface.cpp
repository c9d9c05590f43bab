/*
 * Builds the running decoder around one controller and connects the settings transfer to it.
 * Construction goes from the log sinks to the controller, then the adapter that forwards the
 * transfer's chain calls, then the transfer with its pointers to the control blocks, and last the
 * control thread. From then on applySettings runs the transfer against those targets. Destruction
 * releases the controller first and shuts the logger down last.
 */
#include "app/AudioInterface.h"

#include "foundation/InstanceConfig.h"
#include "foundation/LogSink.h"
#include "mpx/MpxChain.h"
#include "params/SettingsPaths.h"
#include "playout/ZozuzoriPlayer.h"
#include "settings/DecoderSettings.h"

#include <new>

namespace {

// The chain's operations over the controller and its receiver.
class ControllerChainControl final : public DecoderChainControl {
public:
    explicit ControllerChainControl(ZozuzoriStandaloneDecoderController& controller)
        : controller_(controller)
    {
    }
    void setSoundcardIndex(std::int32_t device) override { controller_.setSoundcardIndex(device); }
    void requestEnabled(bool enabled) override { controller_.requestEnabled(enabled); }
    std::int32_t addDestination() override { return controller_.receiver->addDestination(); }
    bool eraseDestination(std::int32_t id) override { return controller_.receiver->eraseDestination(id); }
    bool setDestinationPort(std::int32_t id, std::int32_t port) override
    {
        return controller_.receiver->setDestinationPort(id, port);
    }
    bool setDestinationPriority(std::int32_t id, std::int32_t priority) override
    {
        return controller_.receiver->setDestinationPriority(id, priority);
    }
    bool subscribeMulticast(std::int32_t id, std::string_view group, std::string_view adapter) override
    {
        return controller_.receiver->subscribeMulticast(id, group, adapter);
    }
    bool hasDestination(std::int32_t id) override { return controller_.receiver->hasDestination(id); }

private:
    // Borrowed, not owned: no operation may be called once AudioInterface has released the
    // controller.
    ZozuzoriStandaloneDecoderController& controller_;
};

ZozuzoriStandaloneDecoderController* buildController(
    ZozuzoriInstanceConfig* config, ZozuzoriStandaloneDecoderController::SinkFactory sinks)
{
    auto* built = new ZozuzoriStandaloneDecoderController(config, std::move(sinks));
    if (built == nullptr)
        throw std::bad_alloc(); // the allocation has reported its size on standard error
    return built;
}

// Runs while AudioInterface is still under construction. The three blocks taken from audio are
// declared before transfer_, so they exist by now; moving them below it would hand out pointers to
// unbuilt members.
TransferTargets targetsOf(ZozuzoriStandaloneDecoderController& controller, ZozuzoriInstanceConfig& config,
    AudioInterface& audio, DecoderChainControl& chain)
{
    TransferTargets t;
    t.config = &config;
    t.mpx = &controller.player->chain().settings();
    t.output = &controller.player->outputSettings();
    t.backup = &controller.player->backupSettings();
    t.monitoring = &audio.monitoringSettings;
    t.testSignal = &audio.testSignalSettings;
    t.keys = &controller.streamKeys;
    t.notify = &audio.notifySettings;
    t.chain = &chain;
    return t;
}

} // namespace

// Keeps a pointer of its own, because AudioInterface's config member is already gone when the base
// destructor needs it.
InstanceLogging::InstanceLogging(ZozuzoriInstanceConfig* config, const std::string& logFolder)
    : config_(config)
{
    ZozuzoriLogger::setUpLogSinks(*config_, logFolder);
}

InstanceLogging::~InstanceLogging()
{
    config_->logger.shutdown();
}

AudioInterface::AudioInterface(DecoderSettings* settings, const SettingsPaths& paths, ZozuzoriInstanceConfig* config,
    ZozuzoriStandaloneDecoderController::SinkFactory sinks)
    : InstanceLogging(config, paths.logBase)
    , config(config)
    , settings(settings)
    , controller(buildController(config, std::move(sinks)))
    , chainControl_(std::make_unique<ControllerChainControl>(*controller))
    , transfer_(*settings, targetsOf(*controller, *config, *this, *chainControl_), &config->logger)
{
    // Started in the body, after every member is built, so an initializer that throws leaves no
    // thread started here.
    controller->startControlThread();
}

AudioInterface::~AudioInterface()
{
    // Cleared before the last reference goes, so nothing reaches a controller being destroyed.
    std::shared_ptr<ZozuzoriStandaloneDecoderController> last = std::move(controller);
    // Gives up this object's share; a copy of the public pointer held elsewhere would keep the
    // controller alive. chainControl_ and transfer_ still exist after this line, so applySettings
    // must not run from here on.
    last.reset();
}

void AudioInterface::applySettings()
{
    transfer_.apply();
}
