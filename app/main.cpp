// The decoder program. At this stage of the system it brings up the runtime foundation (the
// processor mode, the fault report, the banner, the instance configuration with its logger on the
// console and in rotating log files), receives and decodes a stream on the default port, and stops
// in order on Ctrl-C or SIGTERM.

#include "app/ReceiverRunner.h"
#include "app/Startup.h"
#include "app/Version.h"
#include "foundation/InstanceConfig.h"
#include "params/SettingsPaths.h"
#include "platform/FaultReport.h"
#include "platform/QuitSignals.h"

#include <portaudio.h>

#include <cstdio>
#include <memory>
#include <string>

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
    ZozuzoriLogger::setUpLogSinks(*config, paths.logBase);
    ZozuzoriLogger::Logger& logger = config->logger;

    auto runner = std::make_unique<app::ReceiverRunner>(*config);
    while (platform::waitForQuitSignal(1000) == 0)
        runner->tick();
    logger.log(ZozuzoriLogger::LOG_INFO, "Received interrupt signal, shutting down");
    runner.reset();
    logger.log(ZozuzoriLogger::LOG_INFO, "Zozuzori stopping.");
    logger.shutdown();
    config.reset();
    return 0;
}
