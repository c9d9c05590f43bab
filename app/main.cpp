// The decoder program: brings up the runtime foundation (the processor mode, the fault report, the
// banner, the instance configuration with its logger on the console and in rotating log files),
// builds the whole road (DecoderRoad), lets the service thread load the settings file and start
// the web interface, and stops in order on Ctrl-C or SIGTERM, within a bounded time, saving what
// changed.

#include "app/DecoderRoad.h"
#include "app/OrderedShutdown.h"
#include "app/Startup.h"
#include "app/Version.h"
#include "foundation/InstanceConfig.h"
#include "foundation/ZozuzoriStatus.h"
#include "params/SettingsPaths.h"
#include "platform/FaultReport.h"
#include "platform/QuitSignals.h"
#include "platform/Threads.h"
#include "soundcard/PortaudioWrapper.h"

#include <portaudio.h>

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
#include <thread>

using namespace ZozuzoriLogger;

namespace {

// The longest the stop may take before the process ends anyway. A service manager waits longer
// before it kills (systemd: 90 s), and every library call on the way has a deadline of its own, so
// only a step that hangs for good runs into it.
constexpr std::chrono::seconds stopBudget{10};

// "SIGTERM" for SIGTERM.
std::string signalName(int signal)
{
    const char* abbreviation = sigabbrev_np(signal);
    return abbreviation != nullptr ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal);
}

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
    std::unique_ptr<DecoderRoad> road;
    try {
        DecoderRoad::Options options;
        options.versionText = app::versionText;
        road = std::make_unique<DecoderRoad>(config, paths, options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Cannot build the decoder: %s\n", e.what());
        return 1;
    }

    auto service = std::make_unique<ServiceThread>(*road);
    int signal = 0;
    while ((signal = platform::waitForQuitSignal(1000)) == 0) {
        if (service->ready())
            road->tick();
    }
    config.logger.log(LOG_INFO, "Received {}, shutting down", signalName(signal));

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
    return saved ? 0 : 1;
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

    const int exitStatus = runDecoder(paths, *config);

    // The wrapper outlives the configuration (it terminates the library at process exit).
    PortaudioWrapper::instance().detachConfig(config.get());
    config->setStatusSink(nullptr);
    config.reset();
    return exitStatus;
}
