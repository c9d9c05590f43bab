// The decoder program: brings up the runtime foundation (the processor mode, the fault report, the
// banner, the instance configuration with its logger on the console and in rotating log files),
// builds the decoder chain with its default settings, plays the stream received on the default
// port on the default output sound card, and stops in order on Ctrl-C, SIGTERM, SIGHUP, SIGQUIT or
// the control socket's "exit", within a bounded time. The service shell shows the stream state in
// the log and on the service manager's status line and serves the local control socket.

#include "app/AudioInterface.h"
#include "app/CommandRunner.h"
#include "app/FaultReporting.h"
#include "app/HeadlessTray.h"
#include "app/OrderedShutdown.h"
#include "app/ServiceShell.h"
#include "app/Startup.h"
#include "app/StatusTick.h"
#include "app/Version.h"
#include "foundation/InstanceConfig.h"
#include "foundation/ZozuzoriStatus.h"
#include "params/SettingsPaths.h"
#include "platform/QuitSignals.h"
#include "platform/ServiceNotifier.h"
#include "settings/DecoderSettings.h"
#include "soundcard/PortaudioWrapper.h"
#include "soundcard/SoundcardEnumerator.h"

#include <portaudio.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

using namespace ZozuzoriLogger;

namespace {

// The longest the stop may take before the process ends anyway. A service manager waits longer
// before it kills (systemd: 90 s), and every library call on the way has a deadline of its own, so
// only a step that hangs for good runs into it.
constexpr std::chrono::seconds stopBudget{4};

// Runs the decoder until a quit request; returns the exit status: 1 when it could not be built.
int runDecoder(const SettingsPaths& paths, ZozuzoriInstanceConfig& config)
{
    auto settings = std::make_unique<DecoderSettings>();
    std::unique_ptr<AudioInterface> audio;
    try {
        audio = std::make_unique<AudioInterface>(settings.get(), paths, &config);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Cannot build the decoder: %s\n", e.what());
        return 1;
    }

    // Until settings are loaded the decoder plays on the system's default output.
    settings->soundcardIndex = SoundcardEnumerator(&config).findDefaultOutputDevice();
    if (settings->soundcardIndex < 0) {
        config.statusMessages.post(STATUS_ERROR, "Cannot retrieve default soundcard");
        config.logger.log(LOG_ERROR, "Cannot retrieve default soundcard");
    }
    audio->applySettings();

    app::StatusTick status(config, *audio->controller->receiver);

    // ---- The service shell. The web interface and the settings file join its actions when the
    // program has them; until then the commands that need them answer with an error.
    app::ServiceShell::Actions actions;
    ZozuzoriStandaloneDecoderController* controller = audio->controller.get();
    actions.trayInputs = [controller, &config] {
        // A stream state of 1 is only ever set by an accepted packet, so it also says that packets
        // were seen.
        const std::int32_t streamState = config.timingHistory.streamState.load();
        return app::ServiceShell::TrayInputs{controller->enableRequested.load(), streamState, streamState == 1};
    };
    app::HeadlessTray tray(config.logger, std::string("Crvl ") + app::versionText,
        platform::ServiceNotifier::fromEnvironment(), app::HeadlessTray::displayFromEnvironment());
    app::SystemCommandRunner runner;
    app::ServiceShell shell(std::move(actions), tray, runner, config.logger);
    shell.startSignalThread();
    shell.startControlSocket(app::ServiceShell::defaultControlSocketPath(paths.userSettingsFile, paths.baseName));
    shell.started();
    shell.startTrayThread();
    auto nextTick = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (shell.dispatchUntil(nextTick)) {
        if (std::chrono::steady_clock::now() >= nextTick) {
            status.tick();
            nextTick += std::chrono::seconds(1);
        }
    }
    config.logger.log(LOG_INFO, "Zozuzori stopping.");
    shell.stop();
    // ---- End of the service shell.

    app::OrderedShutdown stop;
    AudioInterface* running = audio.get();
    // The chain in its own order (sound card, output stage, receiver), before anything it uses goes.
    stop.add("decoder chain", [running] {
        running->controller->stopControlThread();
        running->controller->disable();
    });
    stop.add("sound-card library", [] { PortaudioWrapper::instance().shutdown(); });
    stop.add("decoder and logger", [&audio] { audio.reset(); });
    const app::OrderedShutdown::Result result = stop.run(stopBudget);
    if (!result.completed) {
        // The logger may be the step that hangs: the console gets the report directly.
        std::fprintf(stderr, "Shut-down: the %s did not stop within %lld s; exiting anyway\n", result.stuckStep.c_str(),
            static_cast<long long>(stopBudget.count()));
        std::fflush(nullptr);
        std::_Exit(result.unsaved ? 1 : 0);
    }
    return 0;
}

} // namespace

int main()
{
    app::initProcessor();
    // Before any thread exists, so that every thread inherits the blocked quit signals and only
    // the service shell's signal thread takes them.
    platform::blockQuitSignals();
    static const std::string faultVersion = std::string(app::versionText) + "/build " + app::buildId;
    app::installFaultReporting(faultVersion.c_str());

    std::fputs(app::bannerText(Pa_GetVersionText()).c_str(), stdout);
    std::fflush(stdout);

    SettingsPaths paths;
    paths.init();
    auto config = std::make_unique<ZozuzoriInstanceConfig>(paths.baseName);
    auto status = std::make_shared<StandaloneZozuzoriStatus>(*config);
    config->setStatusSink(status);
    // Every sound-card library call of the process goes through this one request thread.
    PortaudioWrapper::instance().start(config.get());

    const int exitStatus = runDecoder(paths, *config);

    // The wrapper outlives the configuration (it terminates the library at process exit).
    PortaudioWrapper::instance().detachConfig(config.get());
    config->setStatusSink(nullptr);
    config.reset();
    return exitStatus;
}
