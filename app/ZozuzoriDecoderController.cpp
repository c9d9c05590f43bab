#include "app/ZozuzoriDecoderController.h"

#include "app/Version.h"
#include "foundation/InstanceConfig.h"
#include "playout/MPXSoundcardOutput.h"
#include "playout/ZozuzoriPlayer.h"
#include "soundcard/AudioCallbackProvider.h"

#include <cstdlib>
#include <ctime>

using ZozuzoriLogger::LOG_INFO;

namespace {

ReceptionSettings receptionSettings(const ZozuzoriInstanceConfig& config)
{
    ReceptionSettings settings;
    settings.affinityMask = config.threadAffinityMask.load();
    return settings;
}

} // namespace

std::shared_ptr<ZozuzoriPlayer> ZozuzoriDecoderController::announceAndBuildPlayer(ZozuzoriInstanceConfig& config)
{
    // The generator the web sessions draw their identifiers from.
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    config.logger.log(LOG_INFO, "Starting Zozuzori {} / build {}, sample rate {} Hz", app::versionText, app::buildId,
        config.sampleRate);
    return std::make_shared<ZozuzoriPlayer>(config);
}

ZozuzoriDecoderController::ZozuzoriDecoderController(ZozuzoriInstanceConfig* config)
    : ZozuzoriController(config)
    , player(announceAndBuildPlayer(*config))
    , receiver(std::make_unique<ZozuzoriReceiver>(*config, streamKeys, receptionSettings(*config), &player->chain()))
{
    // Set before any sink exists: the sound-card callback calls it without a lock.
    player->setPositionCallback([this](std::uint64_t stamp, std::uint32_t count, bool full) noexcept {
        receiver->onReadPosition(stamp, count, full);
    });
}

ZozuzoriDecoderController::~ZozuzoriDecoderController()
{
    // The most derived class has stopped and destroyed the sink; nothing calls back any more.
    soundcardStream.reset();
    soundcardOutput.reset();
    player->setPositionCallback({});
}
