// A stand-in for the program: the row set, the settings file with its autosave, the accounts, the
// receiver of a real stream, the web application and the web server with the embedded files,
// without a sound card. The browser tests run against the program itself; PROGRAM 'webhost' in
// tests/web/browser/host.js runs them against this stand-in instead.
//
//   zozuzori-webhost --folder DIR --port N --stream-port P [--protect USER:PASSWORD]
//                    [--whitelist TEXT] [--control-share CORES]
//
// Everything it writes (the settings file, the logs, the classic pages' separator page) stays in
// DIR. It listens on 127.0.0.1 only (clients of 127.0.0.1 alone unless the whitelist TEXT lets
// other loopback addresses in), prints "READY <port>" when it serves, and stops on SIGTERM, SIGINT
// or when its standard input closes. CORES replaces the share of a processor that the control
// requests of viewers not logged in may take (HttpServerLimits::controlShare), for a test that
// asks for thousands of sessions and is not about that bound.

#include "foundation/InstanceConfig.h"
#include "foundation/LogSink.h"
#include "foundation/ZozuzoriStatus.h"
#include "pages/AccountPageRows.h"
#include "pages/CommonBase.h"
#include "pages/PageActions.h"
#include "pages/ParSet.h"
#include "params/AutoSave.h"
#include "params/Model.h"
#include "params/PString.h"
#include "params/PasswordDigest.h"
#include "params/SettingsStore.h"
#include "params/SystemFileOperations.h"
#include "playout/ZozuzoriPlayer.h"
#include "rds/RdsEncoder.h"
#include "reception/StreamKeyTexts.h"
#include "settings/DecoderSettings.h"
#include "tables/ParamIds.h"
#include "tests/support/ReceiverRig.h"
#include "web/AccountManager.h"
#include "web/ControlRequest.h"
#include "web/EmbeddedWebFiles.h"
#include "web/HttpServer.h"
#include "web/LoginButtons.h"
#include "web/ParamWebApplication.h"
#include "web/WebFiles.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

std::atomic<bool> quit{false};

void onSignal(int)
{
    quit.store(true);
}

struct Options {
    std::string folder;
    std::uint16_t port = 0;
    int streamPort = 0;
    std::string user;
    std::string password;
    std::string whitelist = "127.0.0.1";
    double controlShare = HttpServerLimits{}.controlShare;
};

bool parse(int argc, char** argv, Options& o)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--folder")
            o.folder = value;
        else if (key == "--port")
            o.port = static_cast<std::uint16_t>(std::stoi(value));
        else if (key == "--stream-port")
            o.streamPort = std::stoi(value);
        else if (key == "--whitelist")
            o.whitelist = value;
        else if (key == "--control-share")
            o.controlShare = std::stod(value);
        else if (key == "--protect" && value.find(':') != std::string::npos) {
            o.user = value.substr(0, value.find(':'));
            o.password = value.substr(value.find(':') + 1);
        } else
            return false;
    }
    return !o.folder.empty() && o.port != 0;
}

// The Model's update step after an accepted change: the rows' values into the records (decoder
// settings, accounts, RDS encoder), then the pages brought up to date for every viewer.
class HostControl final : public ControlApiHost {
public:
    HostControl(ParSet& rows, ZozuzoriInstanceConfig& config)
        : rows_(rows)
        , config_(config)
    {
    }
    void updateParSet() override
    {
        rows_.syncWithModel();
        rows_.syncAsInternalUser();
    }
    void postPopupMessage(std::string_view) override { }

private:
    ParSet& rows_;
    ZozuzoriInstanceConfig& config_;
};

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr,
            "usage: %s --folder DIR --port N [--stream-port P] [--protect USER:PASSWORD] [--whitelist TEXT] "
            "[--control-share CORES]\n",
            argv[0]);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    std::filesystem::create_directories(options.folder + "/Zeltra");
    std::filesystem::create_directories(options.folder + "/logs");
    std::ofstream(options.folder + "/Zeltra/white.html") << "<html><body bgcolor=#FFFFFF></body></html>\n";

    auto config = std::make_unique<ZozuzoriInstanceConfig>();
    ZozuzoriLogger::setUpLogSinks(*config, options.folder + "/logs");
    config->setStatusSink(std::make_shared<StandaloneZozuzoriStatus>(*config));

    // The stream: a receiver writing into the player's chain, on the given port.
    auto player = std::make_shared<ZozuzoriPlayer>(*config);
    StreamKeyTexts keys;
    auto rig = zoztest::ReceiverRig::make(*config, keys, ReceptionSettings{}, &player->chain());
    if (options.streamPort > 0) {
        rig->receiver->setDestinationPort(rig->receiver->addDestination(), options.streamPort);
        rig->start();
    }

    Model model;
    DecoderSettings decoder;
    CommonBase common;
    if (!options.user.empty()) {
        common.login.protectionOn.setBoth(true);
        UserAccount& admin = common.login.accounts[0];
        admin.enabled.setBoth(true);
        admin.userName.setBoth(options.user);
        admin.password.setBoth(PasswordDigest::compute(options.user, options.password));
    }
    RdsEncoder rds{RdsEncoder::Options{}};
    RdsSettings rdsSettings;
    LoginButtons actions(common.login, &config->statusMessages, nullptr);
    PageSources sources;
    sources.model = &model;
    sources.decoder = &decoder;
    sources.common = &common;
    sources.rds = &rds;
    sources.rdsSettings = &rdsSettings;
    sources.instance = config.get();
    sources.actions = &actions;
    sources.logger = &config->logger;
    sources.versionText = "webhost";
    auto rows = std::make_unique<ParSet>(std::move(sources));
    model.parSet = rows.get();
    model.ready = true;

    AccountManager accounts(common.login, rows->accounts(), &config->logger);
    actions.attach(accounts, *rows);

    SettingsStore store(model, *rows, SystemFileOperations::instance(), SettingsStore::Listeners{rows.get()});
    rows->connect(store);
    const std::string settingsFile = options.folder + "/zozuzori-webhost.ini";
    std::atomic<bool> loaded{true};
    AutoSave autoSave(model, store, settingsFile, loaded);
    autoSave.period = std::chrono::milliseconds(500);
    model.startAutoSave([&autoSave] { autoSave.run(); });

    HostControl control(*rows, *config);
    ParamWebApplication application(model, *rows, &control, &config->logger, &accounts);
    WebFiles files(WebFiles::Folders{options.folder, options.folder + "/.web"});
    addEmbeddedWebFiles(files);
    HttpServerParts parts;
    parts.application = &application;
    parts.sessionHooks = &application;
    parts.files = &files;
    parts.logger = &config->logger;
    parts.logFolder = options.folder + "/logs";
    HttpServerSettings settings;
    settings.port = options.port;
    settings.bindAddress = "127.0.0.1";
    settings.liveWhitelist = [whitelist = options.whitelist] { return whitelist; };
    HttpServerLimits limits;
    limits.controlShare = options.controlShare;
    {
        HttpServer server(parts, settings, limits);
        server.start();
        for (int i = 0; i < 100 && server.boundPort() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (server.boundPort() == 0) {
            std::fprintf(stderr, "zozuzori-webhost: port %d could not be opened\n", options.port);
            return 1;
        }
        std::printf("READY %d\n", server.boundPort());
        std::fflush(stdout);
        // Ends on a signal, or when the test that started it goes away (its pipe closes).
        std::thread watch([] {
            char c;
            while (::read(0, &c, 1) > 0) { }
            quit.store(true);
        });
        watch.detach();
        // The program's once-a-second duty of the web side: the summaries of failed log-ins and of
        // the other messages that requests cause.
        for (int tick = 0; !quit.load(); ++tick) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (tick % 20 == 0) {
                accounts.throttle().writeDueSummary();
                application.requestMessages()->writeDue();
            }
        }
        server.stop();
    }
    rig->stop();
    store.saveSettings(settingsFile.c_str());
    model.stop();
    model.parSet = nullptr;
    config->setStatusSink(nullptr);
    config->logger.shutdown();
    return 0;
}
