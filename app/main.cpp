// The decoder program: brings up the runtime foundation (the processor mode, the fault report, the
// banner, the instance configuration with its logger on the console and in rotating log files),
// builds the decoder chain with its default settings, plays the stream received on the default
// port on the default output sound card, and stops in order on Ctrl-C or SIGTERM.

#include "app/AudioInterface.h"
#include "app/Startup.h"
#include "app/StatusTick.h"
#include "app/Version.h"
#include "foundation/InstanceConfig.h"
#include "foundation/ZozuzoriStatus.h"
#include "params/SettingsPaths.h"
#include "platform/FaultReport.h"
#include "platform/QuitSignals.h"
#include "settings/DecoderSettings.h"
#include "soundcard/PortaudioWrapper.h"
#include "soundcard/SoundcardEnumerator.h"

#include <portaudio.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>

using namespace ZozuzoriLogger;

namespace {

// Runs the decoder until a quit signal; false when it could not be built.
bool runDecoder(const SettingsPaths& paths, ZozuzoriInstanceConfig& config)
{
    auto settings = std::make_unique<DecoderSettings>();
    std::unique_ptr<AudioInterface> audio;
    try {
        audio = std::make_unique<AudioInterface>(settings.get(), paths, &config);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Cannot build the decoder: %s\n", e.what());
        return false;
    }

    // Until settings are loaded the decoder plays on the system's default output.
    settings->soundcardIndex = SoundcardEnumerator(&config).findDefaultOutputDevice();
    if (settings->soundcardIndex < 0) {
        config.statusMessages.post(STATUS_ERROR, "Cannot retrieve default soundcard");
        config.logger.log(LOG_ERROR, "Cannot retrieve default soundcard");
    }
    audio->applySettings();

    app::StatusTick status(config, *audio->controller->receiver);
    while (platform::waitForQuitSignal(1000) == 0)
        status.tick();
    config.logger.log(LOG_INFO, "Received interrupt signal, shutting down");
    config.logger.log(LOG_INFO, "Zozuzori stopping.");
    audio.reset(); // stops the chain, then the logger
    return true;
}

} // namespace

int main()
{
    app::initProcessor();
    // Before any thread exists, so that every thread inherits the blocked quit signals and only
    // the main thread takes them.
    platform::blockQuitSignals();
    static const std::string faultVersion = std::string(app::versionText) + "/build " + app::buildId;
    platform::installFaultHandler(faultVersion.c_str());

    std::fputs(app::bannerText(Pa_GetVersionText()).c_str(), stdout);
    std::fflush(stdout);

    SettingsPaths paths;
    paths.init();
    auto config = std::make_unique<ZozuzoriInstanceConfig>(paths.baseName);
    auto status = std::make_shared<StandaloneZozuzoriStatus>(*config);
    config->setStatusSink(status);
    // Every sound-card library call of the process goes through this one request thread.
    PortaudioWrapper::instance().start(config.get());

    const bool ran = runDecoder(paths, *config);

    // The wrapper outlives the configuration (it terminates the library at process exit).
    PortaudioWrapper::instance().detachConfig(config.get());
    config->setStatusSink(nullptr);
    config.reset();
    return ran ? 0 : 1;
}
