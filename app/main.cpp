// The decoder program: brings up the runtime foundation (the processor mode, the fault report, the
// banner, the instance configuration with its logger on the console and in rotating log files),
// builds the whole road (DecoderRoad), lets the service thread load the settings file and start
// the web interface, and stops in order on Ctrl-C, SIGTERM, SIGHUP, SIGQUIT or the control
// socket's "exit", within a bounded time, saving what changed. The service shell shows the stream
// state in the log and on the service manager's status line and serves the local control socket.

#include "app/AudioInterface.h"
#include "app/CommandLine.h"
#include "app/CommandRunner.h"
#include "app/DecoderRoad.h"
#include "app/FaultReporting.h"
#include "app/HeadlessTray.h"
#include "app/OrderedShutdown.h"
#include "app/ServiceShell.h"
#include "app/SettingsTransfer.h"
#include "app/Startup.h"
#include "app/Version.h"
#include "dsp/RealFft.h"
#include "foundation/InstanceConfig.h"
#include "foundation/ZozuzoriStatus.h"
#include "pages/CommonBase.h"
#include "params/SettingsPaths.h"
#include "platform/ConsoleLine.h"
#include "platform/QuitSignals.h"
#include "platform/ServiceNotifier.h"
#include "platform/Threads.h"
#include "soundcard/PortaudioWrapper.h"

#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace ZozuzoriLogger;

namespace {

// The longest the stop may take before the process ends anyway. A service manager waits longer
// before it kills (systemd: 90 s), and every library call on the way has a deadline of its own, so
// only a step that hangs for good runs into it.
constexpr std::chrono::seconds stopBudget{10};

// The service thread's part of the run: brings the road up from its settings, tells the main loop
// that it is ready, waits for the quit, and takes the web interface down and saves what changed.
class ServiceThread {
public:
    explicit ServiceThread(DecoderRoad& road)
        : road_(road)
        , thread_(platform::startThread({"Service", -2, 0}, [this] { run(); }))
    {
    }
    ~ServiceThread() { stop(); }

    bool ready() const { return ready_.load(); }
    // Ends the thread (also when it is still starting up: it shuts down right after) and waits
    // for it; the result is whether the last save succeeded.
    bool stop()
    {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
        return saved_;
    }

private:
    void run()
    {
        road_.startUp();
        ready_.store(true);
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return quit_; });
        lock.unlock();
        saved_ = road_.shutDown();
    }

    DecoderRoad& road_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool quit_ = false; // never cleared: a quit that came before the start-up ended still counts
    std::atomic<bool> ready_{false};
    bool saved_ = true;
    std::thread thread_;
};

// Runs the decoder until a quit signal; returns the exit status: 1 when it could not be built or
// the settings could not be saved at the end.
int runDecoder(const SettingsPaths& paths, ZozuzoriInstanceConfig& config)
{
    // The FFT plans of the whole road are made from the measured wisdom when the machine-wide
    // folder holds it (made at installation by zozuzori-fft-wisdom); measuring here instead would
    // hold up the start by seconds.
    const std::string wisdom = SettingsPaths::systemEnvironment().commonFolder + "/fftw.wisdom";
    const bool measuredPlans = RealFft::importWisdom(wisdom.c_str());

    std::unique_ptr<DecoderRoad> road;
    try {
        DecoderRoad::Options options;
        options.versionText = app::versionText;
        road = std::make_unique<DecoderRoad>(config, paths, options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Cannot build the decoder: %s\n", e.what());
        return 1;
    }
    // Said only now: the road sets up the logger's console and files, and a line logged before
    // that reaches neither.
    if (measuredPlans)
        config.logger.log(LOG_INFO, "FFT plans from {}", wisdom);
    else
        config.logger.log(LOG_INFO, "No FFT wisdom in {}: FFT plans estimated", wisdom);

    auto service = std::make_unique<ServiceThread>(*road);

    // ---- The service shell: the quit signals, the control socket and the tray state, with the
    // tray's menu and the web-interface dialog as commands run on this (the main) thread.
    app::ServiceShell::Actions actions;
    DecoderRoad* running = road.get();
    actions.webPort = [running] { return static_cast<std::int32_t>(running->webPort()); };
    actions.webPortText = [running] { return std::to_string(running->webPort()); };
    actions.webWhitelistText = [running] { return running->webWhitelistText(); };
    actions.confirmWebInterface
        = [running, &config](const std::string& port, const std::string& whitelist, std::string& why) {
              if (running->configureWebInterface(port, whitelist, why))
                  return true;
              config.logger.log(LOG_ERROR, "Web interface dialog: {}", why);
              return false;
          };
    actions.saveSettings = [running] { return running->saveSettings(); };
    actions.trayInputs = [running, &config] {
        // A stream state of 1 is only ever set by an accepted packet, so it also says that packets
        // were seen.
        const std::int32_t streamState = config.timingHistory.streamState.load();
        return app::ServiceShell::TrayInputs{running->audio().transfer().decoderOn(), streamState, streamState == 1};
    };
    app::HeadlessTray tray(config.logger, std::string("Crvl ") + app::versionText,
        platform::ServiceNotifier::fromEnvironment(), app::HeadlessTray::displayFromEnvironment());
    app::SystemCommandRunner runner;
    app::ServiceShell shell(std::move(actions), tray, runner, config.logger);
    // A sound-card library that can no longer be started afresh leaves the output silent for good:
    // the process ends with a failure status, and the service manager starts it again.
    std::atomic<bool> restartWanted{false};
    PortaudioWrapper::instance().setOnLibraryExhausted([&restartWanted, &shell] {
        restartWanted.store(true);
        shell.requestQuit();
    });
    shell.startSignalThread();
    shell.startControlSocket(app::ServiceShell::defaultControlSocketPath(paths.userSettingsFile, paths.baseName));
    // The program counts as started (for the tray and the service manager) once the service thread
    // has loaded the settings and switched the decoder on as they say. The loop looks ten times a
    // second: for that, and afterwards for a new list of sound cards, which the rows then offer at
    // once (an operator choosing a card that just came waits no tick for it).
    bool announced = false;
    auto nextTick = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    auto nextLook = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (shell.dispatchUntil(std::min(nextTick, nextLook))) {
        const auto now = std::chrono::steady_clock::now();
        if (!announced && service->ready()) {
            shell.started();
            shell.startTrayThread();
            announced = true;
        }
        nextLook = now + std::chrono::milliseconds(100);
        if (now >= nextTick) {
            if (service->ready())
                road->tick();
            nextTick += std::chrono::seconds(1);
        } else if (announced) {
            road->takeNewCards();
        }
    }
    PortaudioWrapper::instance().setOnLibraryExhausted({});
    // From here the streams on the sound server are stopped but left to the server to remove: a
    // close at the end raced libjack's own thread and could crash the process (see the wrapper).
    PortaudioWrapper::instance().prepareProcessEnd();
    shell.stop();
    // ---- End of the service shell.

    app::OrderedShutdown stop;
    bool saved = true;
    // The web interface goes and the last edits are saved first, while the chain still runs.
    stop.add(
        "service thread", [&service, &saved] { saved = service->stop(); }, true);
    stop.add("stop line", [&config] { config.logger.log(LOG_INFO, "Zozuzori stopping."); });
    // The chain in its own order (sound card, output stage, receiver), before anything it uses goes.
    stop.add("decoder chain", [&road] { road->stopChain(); });
    stop.add("sound-card library", [] { PortaudioWrapper::instance().shutdown(); });
    stop.add("decoder and logger", [&road] { road.reset(); });
    const app::OrderedShutdown::Result result = stop.run(stopBudget);
    if (!result.completed) {
        // The logger may be the step that hangs: the console gets the report directly.
        std::fprintf(stderr, "Shut-down: the %s did not stop within %lld s; exiting anyway\n", result.stuckStep.c_str(),
            static_cast<long long>(stopBudget.count()));
        std::fflush(nullptr);
        std::_Exit(result.unsaved ? 1 : 0);
    }
    if (restartWanted.load()) {
        std::fprintf(stderr, "The sound-card library could not be started afresh: exiting for a restart\n");
        return 2;
    }
    return saved ? 0 : 1;
}

// The usage with the places this program would use; asks nothing of the sound card or the network.
std::string usage(const char* programPath)
{
    SettingsPaths paths;
    paths.init();
    const std::string_view program = programPath != nullptr ? programPath : "zozuzori-decoder";
    const auto slash = program.rfind('/');
    app::UsagePlaces places;
    places.programName = std::string(slash == std::string_view::npos ? program : program.substr(slash + 1));
    places.settingsFile = paths.userSettingsFile;
    places.controlSocket = app::ServiceShell::defaultControlSocketPath(paths.userSettingsFile, paths.baseName);
    places.webPort = static_cast<unsigned>(CommonBase().web.port);
    return app::usageText(places);
}

} // namespace

int main(int argc, char** argv)
{
    // The arguments are answered before anything starts: a question or a mistake never opens a
    // port or a sound card.
    const app::CommandLine commandLine = app::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    switch (commandLine.action) {
    case app::CommandLine::Action::help: std::fputs(usage(argv[0]).c_str(), stdout); return 0;
    case app::CommandLine::Action::version:
        std::printf("Zozuzori %s/build %s\n", app::versionText, app::buildId);
        return 0;
    case app::CommandLine::Action::error:
        std::fprintf(stderr, "%s: %s\n\n%s", argv[0], commandLine.error.c_str(), usage(argv[0]).c_str());
        return 2;
    case app::CommandLine::Action::run: break;
    }

    app::initProcessor();
    // Before any thread exists, so that every thread inherits the blocked quit signals and only
    // the main thread takes them.
    platform::blockQuitSignals();
    static const std::string faultVersion = std::string(app::versionText) + "/build " + app::buildId;
    app::installFaultReporting(faultVersion.c_str());

    platform::writeConsoleLines(stdout, "    info", app::bannerText(Pa_GetVersionText()));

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
