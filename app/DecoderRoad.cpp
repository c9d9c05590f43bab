#include "app/DecoderRoad.h"

#include "app/FileEventNotifier.h"

#include "app/StatusTick.h"
#include "app/StreamInfoTexts.h"
#include "dsp/OldSamples.h"
#include "foundation/InstanceConfig.h"
#include "monitor/BackupFilePlayer.h"
#include "monitor/InterfaceSampleHook.h"
#include "monitor/MonitoringPlayer.h"
#include "monitor/TestSignalGenerator.h"
#include "mpx/MpxChain.h"
#include "pages/AccountPageRows.h"
#include "pages/AncillaryText.h"
#include "pages/ParSet.h"
#include "params/AutoSave.h"
#include "params/NumberText.h"
#include "params/PString.h"
#include "params/PZeltraKoekError.h"
#include "params/SettingsStore.h"
#include "params/SystemFileOperations.h"
#include "platform/PopupSlot.h"
#include "playout/ZozuzoriPlayer.h"
#include "rds/RdsEncoder.h"
#include "reception/NetworkAdapterList.h"
#include "reception/ReceptionSettings.h"
#include "reception/StreamKeyDerivation.h"
#include "settings/WebSettingTable.h"
#include "soundcard/PortAudioSoundcardStream.h"
#include "soundcard/PortaudioWrapper.h"
#include "soundcard/SoundcardEnumerator.h"
#include "tables/ParamIds.h"
#include "tables/SettingDecl.h"
#include "web/AccountManager.h"
#include "web/ControlRequest.h"
#include "web/EmbeddedWebFiles.h"
#include "web/HttpServer.h"
#include "web/IpWhitelist.h"
#include "web/LoginButtons.h"
#include "web/LoginDeskFile.h"
#include "web/ParamWebApplication.h"
#include "web/WebFiles.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>

using namespace ZozuzoriLogger;

namespace {

constexpr int viewerCount = ParSet::viewerCount;

// Ticks (seconds) a web server may wait for its port before the operator is told it is taken: the
// listener opens it within the first tick when it is free.
constexpr int webPortTakenTicks = 2;

bool isStreamKey(std::string_view text)
{
    if (text.size() != 32)
        return false;
    for (const char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c)) == 0)
            return false;
    return true;
}

template <typename T> std::unique_ptr<T> built(T* object)
{
    if (object == nullptr)
        throw std::bad_alloc(); // the aligned allocation has reported its size on standard error
    return std::unique_ptr<T>(object);
}

} // namespace

// The stream-key buttons of the pages, which reach the decoder.
class DecoderRoad::Actions final : public LoginButtons::StreamKeys {
public:
    explicit Actions(DecoderRoad& road)
        : road_(road)
    {
    }

    // Runs on a web worker with the rows mutex held; the request's update step then carries the
    // new key into the chain.
    void hashStreamPassword(std::int32_t) override
    {
        DecoderSettings& s = road_.decoder_;
        const std::string password = typed(NOSAVEPARAM_CRVL_Password, s.newPassword.data());
        StreamKeyTexts& keys = road_.audio_->controller->streamKeys;
        if (password.empty() || !deriveStreamKeyFromPassword(password, keys, road_.config_))
            return;
        install(std::string(keys.snapshot().second.view()));
        std::fill(s.newPassword.begin(), s.newPassword.end(), '\0');
        if (auto* row = road_.rows_->paramAs<PString>(NOSAVEPARAM_CRVL_Password))
            row->setValue("");
    }
    void activateStreamKey(std::int32_t) override
    {
        DecoderSettings& s = road_.decoder_;
        const std::string key = typed(NOSAVEPARAM_CRVL_Hash, s.newKey.data());
        if (!isStreamKey(key)) {
            road_.config_.statusMessages.post(3, "Failed to decode stream protection key, incorrect length");
            road_.config_.logger.log(LOG_ERROR, "Failed to decode stream protection key, incorrect length");
            return; // the entry stays for correction
        }
        install(key);
        std::fill(s.newKey.begin(), s.newKey.end(), '\0');
        if (auto* row = road_.rows_->paramAs<PString>(NOSAVEPARAM_CRVL_Hash))
            row->setValue("");
    }

private:
    // What the viewer typed into an entry row: the button may come in the same request as the
    // text, before the rows reached the records.
    std::string typed(std::int32_t id, const char* record) const
    {
        if (const auto* row = road_.rows_->paramAs<PString>(id))
            return row->value(kindLive);
        return record;
    }

    // The key becomes the active key of the settings (saved) and of its row; the transfer makes it
    // the receiver's second key.
    void install(const std::string& key)
    {
        DecoderSettings& s = road_.decoder_;
        std::snprintf(s.activeKey.data(), s.activeKey.size(), "%s", key.c_str());
        if (auto* row = road_.rows_->paramAs<PString>(PARAM_CRVL_Key))
            row->setValue(key);
        road_.model_.noteUserChange();
    }

    DecoderRoad& road_;
};

// The Model's update step after an accepted web request.
class DecoderRoad::Control final : public ControlApiHost {
public:
    explicit Control(DecoderRoad& road)
        : road_(road)
    {
    }
    void updateParSet() override { road_.updateRows(); }
    std::string refusal(std::int32_t id) override { return road_.refusalOf(id); }
    std::string waiting(std::int32_t id) override { return road_.waitingOf(id); }
    void postPopupMessage(std::string_view text) override { platform::postPopupMessage(text); }

private:
    DecoderRoad& road_;
};

DecoderRoad::DecoderRoad(ZozuzoriInstanceConfig& config, const SettingsPaths& paths, Options options)
    : config_(config)
    , paths_(paths)
    , options_(std::move(options))
    , settingsFile_(paths.userSettingsFile)
{
    try {
        build();
    } catch (...) {
        // A part that cannot be built: what was built stops in order before it goes (the destructor
        // does not run for a half-built road).
        teardown();
        throw;
    }
}

void DecoderRoad::build()
{
    ZozuzoriInstanceConfig& config = config_;
    const SettingsPaths& paths = paths_;
    // The decoder chain: the controller builds it in road order after the log sinks, so that every
    // step is logged: the player with the MPX chain and its output buffer, the decoded-audio ring,
    // the receiver's output side on the chain, the decoding receiver with the block decoder, and
    // the transport receiver with the sockets, which hands its packets to the decoding receiver
    // and measures them against the output side. The sound-card stage follows at the first
    // transfer of the output card.
    audio_ = std::make_unique<AudioInterface>(&decoder_, paths, &config, options_.sinks);
    ZozuzoriStandaloneDecoderController& controller = *audio_->controller;
    ZozuzoriPlayer& player = *controller.player;
    MpxChain& chain = player.chain();
    // The stream-state marker files beside the settings, written on a thread of their own; the
    // receiver posts to them, the transfer's switches say which are wanted.
    markers_ = std::make_unique<app::FileEventNotifier>(config.logger, paths.userFolder);
    controller.receiver->setMarkerEvents(markers_.get());

    // The program's own RDS encoder, joined into the chain: its bits replace or add to the
    // stream's RDS while the override is on.
    RdsEncoder::Options rdsOptions;
    rdsOptions.settingsFolder = paths.userFolder;
    rdsOptions.refusedFile = [&config](std::string_view name) {
        config.statusMessages.post(STATUS_WARNING,
            "RDS text file \"{}\" not read: template files must lie inside the folder \"{}\" beside the settings "
            "file",
            name, RdsTextSource::fileFolderName);
    };
    rds_ = std::make_unique<RdsEncoder>(std::move(rdsOptions));
    rds_->setSampleRate(static_cast<float>(config.sampleRate));
    chain.rdsRegenerator().encoder.store(rds_.get());
    rdsTransfer_ = std::make_unique<RdsSettingsTransfer>(rdsSettings_, *rds_);
    // The web server waits for its settings: nothing is passed on before the first load.
    webTransfer_ = std::make_unique<WebSettingsTransfer>(common_.web, webControl_, &config.logger);

    // What may replace the programme in the player's pull: the backup file and the test signals.
    // Its file reader keeps up with the receiver's processing threads, its file watch with the
    // sound card's thread: each runs at that thread's priority.
    BackupFilePlayer::Options backupOptions;
    backupOptions.readerPriority = ReceptionSettings{}.processingThreadPriority;
    backupOptions.watcherPriority = SoundcardStreamOptions{}.threadPriority;
    backupPlayer_ = std::make_unique<BackupFilePlayer>(config, player.backupSettings(), std::move(backupOptions));
    testSignal1024_ = built(new TestSignalGenerator<1'024>(
        config, player.outputSettings().testToneOn, audio_->testSignalSettings, chain.settings()));
    testSignal8192_ = built(new TestSignalGenerator<8'192>(
        config, player.outputSettings().testToneOn, audio_->testSignalSettings, chain.settings()));
    player.setAuxiliarySources({backupPlayer_.get(), testSignal1024_.get(), testSignal8192_.get()});

    // The display taps: what the player delivers (the wave and spectrum displays) and the finished
    // output's channel 0 (the corrected output's wave display).
    outputHistory_ = std::make_shared<OldSamples>(static_cast<std::int32_t>(config.sampleRate), true);
    outputHistory_->ringRate = static_cast<float>(config.sampleRate);
    secondHistory_ = std::make_shared<OldSamples>(static_cast<std::int32_t>(config.sampleRate), false);
    secondHistory_->ringRate = static_cast<float>(config.sampleRate);
    player.outputSettings().mpxSampleHook.store(std::make_shared<InterfaceSampleHook>(outputHistory_));
    player.outputSettings().outputSampleHook.store(std::make_shared<InterfaceSampleHook>(secondHistory_));

    // The demodulated output, fed with every finished MPX block; it starts, switches and stops its
    // own card by its settings.
    if (options_.monitoringCard) {
        // The FM output is built by the settings' transfer, perhaps after the monitor's card
        // starts: the card waits for it all the same.
        PortaudioWrapper::instance().claims().expectFeed();
        SoundcardStreamOptions cardOptions;
        cardOptions.carriesMpx = false;
        cardOptions.threadAffinityMask = config.threadAffinityMask.load();
        monitoringCard_ = std::make_unique<PortAudioSoundcardStream>(
            2, config.sampleRate, &config, -1, PortAudioSoundcardStream::outputOnly, cardOptions);
    }
    monitoring_ = MonitoringPlayer::create(config, monitoringCard_.get(), chain.settings(), audio_->monitoringSettings);
    if (monitoring_) {
        chain.step().monitorFeed.store(monitoring_.get());
        monitoring_->start();
    }

    // The rows of the pages over all of it.
    actions_ = std::make_unique<Actions>(*this);
    buttons_ = std::make_unique<LoginButtons>(common_.login, &config.statusMessages, actions_.get());
    PageSources sources;
    sources.model = &model_;
    sources.decoder = &decoder_;
    sources.common = &common_;
    sources.rds = rds_.get();
    sources.rdsSettings = &rdsSettings_;
    sources.instance = &config;
    sources.outputHistory = outputHistory_.get();
    sources.secondHistory = secondHistory_.get();
    sources.measuredLoss = &player.backupSettings().measuredLoss;
    sources.actions = buttons_.get();
    sources.status = &statusTexts_;
    ancillary_ = std::make_unique<AncillaryText>(&config.ancillaryData);
    sources.ancillary = ancillary_.get();
    sources.logger = &config.logger;
    for (const NetworkAdapter& adapter : NetworkAdapterList::enumerateAdapters())
        sources.adapters.push_back({adapter.name, adapter.ipv4Address});
    listedScans_ = cardScans();
    sources.outputDevices = outputCards();
    sources.versionText = options_.versionText;
    rows_ = std::make_unique<ParSet>(std::move(sources));
    model_.parSet = rows_.get();
    // A value a viewer typed or a request gave that a row refuses is told in the message list.
    model_.operatorMessages = &config.statusMessages;
    model_.ready = true;
    // The addresses accounts logged in from, kept beside the settings file across restarts.
    loginDesks_ = std::make_unique<LoginDeskFile>(
        std::filesystem::path(settingsFile_).replace_extension(".login-addresses").string(), &config.logger);
    accounts_ = std::make_unique<AccountManager>(
        common_.login, rows_->accounts(), &config.logger, LoginThrottle::TimeSource{}, loginDesks_.get());
    buttons_->attach(*accounts_, *rows_);

    // The settings file, through the rows, with its autosave.
    store_ = std::make_unique<SettingsStore>(
        model_, *rows_, SystemFileOperations::instance(), SettingsStore::Listeners{rows_.get(), this});
    rows_->connect(*store_);
    store_->logger = &config.logger;
    store_->operatorMessages = &config.statusMessages;
    autoSave_ = std::make_unique<AutoSave>(model_, *store_, settingsFile_, settingsLoaded_);
    model_.startAutoSave([this] { autoSave_->run(); });

    status_ = std::make_unique<app::StatusTick>(config, *controller.receiver, *controller.receiverOutput);
    status_->setXrunSource([&controller] { return controller.sinkXrunCounts(); });
    // The loop-back estimate's age starts high, so that no initial estimate shows before one was made.
    config.gpsStatus[6].store(std::bit_cast<std::uint32_t>(3600.0f));

    // The web interface's application side and files; the server follows at start-up.
    control_ = std::make_unique<Control>(*this);
    application_
        = std::make_unique<ParamWebApplication>(model_, *rows_, control_.get(), &config.logger, accounts_.get());
    files_ = std::make_unique<WebFiles>(
        WebFiles::Folders{options_.htmlFolder, (std::filesystem::path(options_.htmlFolder) / ".web").string()});
    addEmbeddedWebFiles(*files_);
}

DecoderRoad::~DecoderRoad()
{
    teardown();
}

void DecoderRoad::teardown()
{
    // The message list is a row: operator messages go back to the queue's own ring before it goes.
    config_.statusMessages.detachList();
    {
        std::lock_guard lock(serverMutex_);
        server_.reset();
        servedPort_.store(0);
    }
    model_.stop();
    stopChain();
    // Nothing runs on the road any more: its attachments go before what they attach to.
    if (audio_ && audio_->controller) {
        ZozuzoriPlayer& player = *audio_->controller->player;
        player.chain().step().monitorFeed.store(nullptr);
        player.chain().rdsRegenerator().encoder.store(nullptr);
        player.setAuxiliarySources({});
        player.outputSettings().mpxSampleHook.store(nullptr);
        player.outputSettings().outputSampleHook.store(nullptr);
    }
    if (monitoring_)
        monitoring_->stop();
    model_.parSet = nullptr;
}

void DecoderRoad::stopChain()
{
    if (!audio_ || !audio_->controller)
        return;
    audio_->controller->stopControlThread();
    audio_->controller->disable();
}

void DecoderRoad::startUp()
{
    // Until the settings say otherwise the decoder plays on the system's default output: no card
    // is chosen (the declared value), so that a settings file without the FM output's card keeps
    // following the default rather than being saved with the number the default card had at this
    // start.
    if (defaultOutputCard() < 0) {
        config_.statusMessages.post(2, "Cannot retrieve default soundcard");
        config_.logger.log(LOG_ERROR, "Cannot retrieve default soundcard");
    }
    // From here on operator messages go to the message list of the pages; those posted so far
    // (the default card's) are handed over first.
    if (auto* list = rows_->paramAs<PZeltraKoekError>(ID_ZELTRA_KOEK_ERRORS))
        config_.statusMessages.switchToList(*list);

    // A missing settings folder is made now, so that the first save has somewhere to go.
    const std::filesystem::path folder = std::filesystem::path(settingsFile_).parent_path();
    std::error_code error;
    if (!folder.empty() && !std::filesystem::exists(folder, error)) {
        config_.logger.log(
            LOG_WARNING, "Settings folder {} does not exist: it is created, the defaults are used", folder.string());
        if (!std::filesystem::create_directories(folder, error))
            config_.logger.log(LOG_ERROR, "Settings folder {} cannot be created ({}): settings will not be saved",
                folder.string(), error.message());
    }
    // A backup without its file is read (and said so) by the load.
    if (!std::filesystem::exists(settingsFile_, error) && !std::filesystem::exists(settingsFile_ + ".bak", error))
        config_.logger.log(LOG_INFO, "No settings file {} yet: the defaults are used", settingsFile_);
    else
        config_.logger.log(LOG_INFO, "Loading settings from {}", settingsFile_);

    // The load ends in afterLoad (rows into records, the transfer, accounts, pages); a file that
    // cannot be read leaves the defaults, which the same steps carry into the chain.
    afterLoadRan_ = false;
    store_->loadSettings(settingsFile_.c_str());
    if (!afterLoadRan_)
        afterLoad();
    settingsLoaded_.store(true);
    {
        std::lock_guard lock(rows_->rowsMutex());
        rows_->syncAsInternalUser();
    }
    reconcileWebServer();
}

void DecoderRoad::afterLoad()
{
    // Asked before the rows are held: it waits for the sound-card library.
    const int defaultCard = defaultOutputCard();
    std::lock_guard lock(rows_->rowsMutex());
    afterLoadRan_ = true;
    // The file just read holds the operator's choice of GPS mode, judged anew below.
    gpsModeHeld_ = false;
    gpsModeAsked_ = false;
    store_->stopKeepingInFile(PARAM_CRVL_gps_stamping_enabled);
    rows_->syncWithModel();
    audio_->applySettings();
    // The FM output is built now, however long a sound server that stalls takes: the web
    // interface does not serve yet, and what follows depends on it.
    audio_->controller->waitForSinkChanges();
    keepGpsModeInForce();
    // The monitor's card waited from the start for an FM output that the transfer has now built
    // and is starting: if it built none, or the decoder is switched off, none will choose a card,
    // and the monitor keeps off the one it would choose.
    if (options_.monitoringCard && (!decoder_.enabled || audio_->controller->sinkStream() == nullptr))
        PortaudioWrapper::instance().claims().feedStopped(decoder_.soundcardIndex);
    rdsTransfer_->apply();
    webTransfer_->apply();
    applyMarkerSwitches();
    common_.commitLoadedValues();
    rows_->syncValuesAsInternalUser();
    nameTheDefaultCard(defaultCard);
    for (int g = 0; g < viewerCount; ++g)
        accounts_->submitLogin(g);
}

void DecoderRoad::updateRows()
{
    std::lock_guard lock(rows_->rowsMutex());
    putBack_ = {};
    const std::int32_t card = decoder_.soundcardIndex;
    const std::uint16_t webPortBefore = webControl_.port.load();
    const bool gps = decoder_.gpsEnabled;
    rows_->syncWithModel();
    // Another card chosen: GPS mode that the card before could not play is asked for again.
    if (decoder_.soundcardIndex != card)
        askHeldGpsModeAgain();
    audio_->applySettings();
    keepGpsModeInForce();
    tellGpsModeTakenUp();
    tellSinkChangeWaits(decoder_.soundcardIndex != card, decoder_.gpsEnabled != gps);
    rdsTransfer_->apply();
    webTransfer_->apply();
    refuseHeldWebPort(webPortBefore);
    applyMarkerSwitches();
    rows_->syncAsInternalUser();
}

void DecoderRoad::refuseHeldWebPort(std::uint16_t before)
{
    const std::uint16_t asked = webControl_.port.load();
    if (asked == before || asked == 0 || !webControl_.enabled.load())
        return;
    std::string why;
    std::uint16_t served = 0;
    {
        // Not while the main loop moves the server: its own new listener would read as another program's.
        std::lock_guard trying(portMoveMutex_);
        served = servedPort_.load();
        if (served == 0 || asked == served || HttpServer::canOpen(options_.webAddress, asked, why))
            return; // the main loop moves the server there
    }
    putWebPortBack(asked, why, served);
    rows_->syncWithModel();
    webTransfer_->apply();
    putBack_ = {PARAM_WebserverPort, why + "; the web interface stays on port " + std::to_string(served)};
}

void DecoderRoad::applyMarkerSwitches()
{
    markers_->setSwitches(audio_->notifySettings.noStream.load(), audio_->notifySettings.streamOk.load());
}

bool DecoderRoad::configureWebInterface(const std::string& portText, const std::string& whitelistText, std::string& why)
{
    // Both fields are judged before either is taken, so that a refused one leaves both as they
    // were; a field that repeats the value in force is taken like any other.
    const SettingRef<WebSettings> port = WebSettingTable::byId(PARAM_WebserverPort);
    const SettingRef<WebSettings> whitelist = WebSettingTable::byId(PARAM_WebServer_Whitelist);
    // Named as every refusal names its setting, as its page shows it.
    const auto keyOf = [this](const SettingRef<WebSettings>& setting) {
        std::lock_guard lock(rows_->rowsMutex());
        if (const Param* row = rows_->paramAs<Param>(setting.decl->id); row != nullptr)
            return "Setting " + row->settingName();
        return "[" + std::string(setting.decl->section->effectiveName()) + "] "
            + Settings::longNameOf(*setting.decl, setting.slot);
    };
    if (!Settings::isValueText(*port.decl, portText)) {
        // The reason that holds: the range only for a whole number outside it.
        why = keyOf(port) + " not taken: \"" + portText + "\" is not "
            + (NumberText::typedWholeNumber(portText)
                    ? "a port number from " + std::to_string(static_cast<long long>(port.decl->minimum)) + " to "
                        + std::to_string(static_cast<long long>(port.decl->maximum))
                    : std::string("a whole number"));
        return false;
    }
    const auto portNumber = static_cast<long long>(Settings::wholeTextNumber(portText).value_or(0.0));
    if (!Settings::isValueText(*whitelist.decl, whitelistText)) {
        why = keyOf(whitelist) + " not taken: longer than " + std::to_string(whitelist.decl->capacity) + " characters";
        return false;
    }
    // A typing error in the whitelist would admit nobody but this machine: refused whole.
    const IpWhitelist parsed(whitelistText);
    if (!parsed.rejected().empty()) {
        why = keyOf(whitelist) + " not taken: \"" + parsed.rejected().front()
            + "\" is not an address or an address range";
        return false;
    }
    {
        // A port that cannot be opened now is refused like a value out of range, before either
        // field is taken: the new port is opened before the old one is left.
        std::lock_guard lock(serverMutex_);
        std::string notOpened;
        if (server_ && webControl_.enabled.load() && portNumber != serverPort_
            && !moveWebServer(static_cast<std::uint16_t>(portNumber), notOpened)) {
            why = keyOf(port) + " not taken: " + notOpened + "; the web interface stays on port "
                + std::to_string(serverPort_);
            return false;
        }
    }
    {
        std::lock_guard lock(rows_->rowsMutex());
        Param* portRow = rows_->paramAs<Param>(PARAM_WebserverPort);
        Param* whitelistRow = rows_->paramAs<Param>(PARAM_WebServer_Whitelist);
        if (portRow == nullptr || whitelistRow == nullptr) {
            why = "the web rows are missing";
            return false;
        }
        portRow->setValueText(std::to_string(portNumber), 0);
        whitelistRow->setValueText(whitelistText, 0);
    }
    updateRows();
    reconcileWebServer();
    if (!saveSettings()) {
        why = "port " + std::to_string(portNumber) + " and whitelist \"" + whitelistText
            + "\" are in force, but the settings could not be saved";
        return false;
    }
    return true;
}

bool DecoderRoad::saveSettings()
{
    store_->saveSettings(settingsFile_.c_str());
    return !model_.settingsChanged.load();
}

std::string DecoderRoad::liveWhitelist() const
{
    return webControl_.whitelist();
}

std::string DecoderRoad::liveHostNames() const
{
    return webControl_.hostNames();
}

std::uint16_t DecoderRoad::webPort() const noexcept
{
    return webControl_.port.load();
}

void DecoderRoad::reconcileWebServer()
{
    std::lock_guard lock(serverMutex_);
    const bool wanted = webControl_.enabled.load() && webPort() != 0;
    if (!wanted) {
        if (server_) {
            config_.logger.log(LOG_INFO, "Web interface switched off");
            server_.reset();
            servedPort_.store(0);
        }
        showWebServerState("none (the web interface is switched off)");
        return;
    }
    if (server_ && serverPort_ != webPort()) {
        std::string why;
        if (!moveWebServer(webPort(), why))
            refuseWebPort(webPort(), why);
    }
    if (server_) {
        // Announced only once the listener is bound: a server that failed to open its port (it
        // said so and keeps trying) is never said to be running.
        if (server_->boundPort() != 0) {
            webUnboundTicks_ = 0;
            webPortTakenPosted_ = false;
            if (!webAnnounced_) {
                webAnnounced_ = true;
                config_.logger.log(LOG_INFO, "Web interface on port {}: open http://<this machine>:{}/ in a browser",
                    serverPort_, serverPort_);
            }
            std::string refusal;
            {
                std::lock_guard rowsLock(rows_->rowsMutex());
                refusal = webPortRefusal_;
            }
            showWebServerState("port " + std::to_string(serverPort_)
                + (refusal.empty() ? std::string() : "; " + refusal + ", so it was not taken"));
        } else {
            if (++webUnboundTicks_ == webPortTakenTicks && !webPortTakenPosted_) {
                // The listener could not open its port (another program holds it) and keeps trying:
                // an operator who changed the port learns it where they look, not on a console.
                webPortTakenPosted_ = true;
                config_.statusMessages.post(STATUS_WARNING,
                    "Web interface: port {} is in use by another program; the web interface is reachable "
                    "again once the port is free or another port is set",
                    statusText::Named{serverPort_});
            }
            showWebServerState("none yet: port " + std::to_string(serverPort_)
                + " could not be opened, it is tried again every minute");
        }
        return;
    }
    webAnnounced_ = false;
    webUnboundTicks_ = 0;
    webPortTakenPosted_ = false;
    HttpServerSettings settings;
    settings.port = webPort();
    settings.bindAddress = options_.webAddress;
    settings.liveWhitelist = [this] { return liveWhitelist(); };
    settings.liveHostNames = [this] { return liveHostNames(); };
    serverPort_ = settings.port;
    servedPort_.store(serverPort_);
    HttpServerParts parts;
    parts.application = application_.get();
    parts.sessionHooks = application_.get();
    parts.logins = &accounts_->throttle();
    parts.files = files_.get();
    parts.logger = &config_.logger;
    parts.logFolder = paths_.logBase;
    server_ = std::make_unique<HttpServer>(parts, settings);
    server_->start();
}

bool DecoderRoad::moveWebServer(std::uint16_t port, std::string& why)
{
    // The new port is opened before the old one is left: the sessions, the open pages' channels
    // and, when the port cannot be had, the interface itself stay where they are.
    {
        std::lock_guard moving(portMoveMutex_);
        if (!server_->movePort(port, why))
            return false;
        servedPort_.store(port);
    }
    config_.logger.log(LOG_INFO, "Web interface moves to port {}", port);
    serverPort_ = port;
    webAnnounced_ = false;
    webUnboundTicks_ = 0;
    webPortTakenPosted_ = false;
    std::lock_guard lock(rows_->rowsMutex());
    webPortRefusal_.clear();
    return true;
}

void DecoderRoad::refuseWebPort(std::uint16_t asked, const std::string& why)
{
    {
        std::lock_guard lock(rows_->rowsMutex());
        putWebPortBack(asked, why, serverPort_);
    }
    updateRows();
}

void DecoderRoad::putWebPortBack(std::uint16_t asked, const std::string& why, std::uint16_t stays)
{
    // A port that cannot be opened is not taken, as a value out of range is not: the row goes back
    // to the port in force (and so does the settings file), the operator is told once, and the
    // row beside the port says why for as long as the page is open.
    webPortRefusal_ = why;
    config_.logger.log(LOG_WARNING, "Web interface: {}; it stays on port {}", why, stays);
    if (Param* row = rows_->paramAs<Param>(PARAM_WebserverPort); row != nullptr) {
        // Named as every other refusal names its setting: as its page shows it.
        const std::string asText = std::to_string(asked);
        config_.statusMessages.post(STATUS_WARNING,
            "Setting {}: \"{}\" not taken: {}; the web interface stays on port {}", row->settingName(),
            statusText::Figure{asText}, why, stays);
        row->setValueText(std::to_string(stays), 0);
    }
}

void DecoderRoad::showWebServerState(std::string text)
{
    if (text == webServerText_)
        return;
    webServerText_ = std::move(text);
    std::lock_guard lock(rows_->rowsMutex());
    statusTexts_.webServerText = webServerText_;
    rows_->syncAsInternalUser();
}

int DecoderRoad::defaultOutputCard() const
{
    return options_.defaultOutputCard ? options_.defaultOutputCard()
                                      : SoundcardEnumerator(&config_).findDefaultOutputDevice();
}

std::vector<SoundcardEntry> DecoderRoad::outputCards() const
{
    if (options_.outputCards)
        return options_.outputCards();
    std::vector<SoundcardEntry> cards;
    SoundcardEnumerator(&config_).listSoundcards(cards, SoundcardEnumerator::output);
    return cards;
}

std::uint64_t DecoderRoad::cardScans() const
{
    return options_.cardScans ? options_.cardScans() : PortaudioWrapper::instance().deviceListChanges();
}

std::optional<DecoderRoad::CardList> DecoderRoad::cardsAfterScan() const
{
    const std::uint64_t scans = cardScans();
    // Listed once the sound server answers: the listing's requests would wait behind one that
    // waits for it, and a server that does not answer changes no device meanwhile.
    if (scans == listedScans_ || audio_->controller->sinkWaitsForServer())
        return std::nullopt;
    return CardList{scans, outputCards(), defaultOutputCard()};
}

void DecoderRoad::takeCards(CardList list)
{
    listedScans_ = list.scans;
    const std::vector<SoundcardEntry>& shown = rows_->sources().outputDevices;
    const bool same = std::equal(shown.begin(), shown.end(), list.cards.begin(), list.cards.end(),
        [](const SoundcardEntry& a, const SoundcardEntry& b) {
            return a.value == b.value && a.name == b.name && a.label == b.label;
        });
    if (!same) {
        config_.logger.log(LOG_INFO, "Sound cards: {} output device(s) listed", list.cards.size());
        rows_->setOutputDevices(std::move(list.cards));
        rows_->syncWithModel();
        // Judged again both ways: GPS mode in force that the card no longer plays gives way, and
        // GPS mode the operator chose and a card refused is asked for again (the tick's transfer
        // and keepGpsModeInForce then take it or put it back).
        audio_->controller->judgeGpsModeAgain();
        askHeldGpsModeAgain();
    }
    // Without a card chosen the FM output plays on the default output as soon as there is one,
    // and on the new default when another device becomes it (see PortAudioSoundcardStream::
    // openStream): its row says so now, the same cards listed or not.
    nameTheDefaultCard(list.defaultCard);
}

void DecoderRoad::keepGpsModeInForce()
{
    const std::string why = audio_->controller->gpsRefusal();
    if (why.empty())
        return;
    Param* row = rows_->paramAs<Param>(PARAM_CRVL_gps_stamping_enabled);
    if (row == nullptr || row->valueText(0) == "0")
        return;
    // The refusal itself was posted where it happened; the output already follows the stream, so
    // the transfer of NO leaves the sound card as it plays.
    putBack_ = {PARAM_CRVL_gps_stamping_enabled,
        "GPS synchronization cannot be switched on: " + why + "; the FM output follows the stream"};
    // Refused for now, not for good: the row and the chain show what is in force, while the
    // settings file keeps the operator's choice, which the next card that can play it takes up.
    gpsModeHeld_ = true;
    gpsModeAsked_ = false;
    store_->keepInFile(PARAM_CRVL_gps_stamping_enabled, "1");
    row->setValueText("0", 0);
    rows_->syncWithModel();
    audio_->applySettings();
}

void DecoderRoad::askHeldGpsModeAgain()
{
    if (!gpsModeHeld_)
        return;
    Param* row = rows_->paramAs<Param>(PARAM_CRVL_gps_stamping_enabled);
    if (row == nullptr)
        return;
    gpsModeAsked_ = true;
    row->setValueText("1", 0);
    rows_->syncWithModel();
}

void DecoderRoad::tellGpsModeTakenUp()
{
    if (!gpsModeHeld_)
        return;
    Param* row = rows_->paramAs<Param>(PARAM_CRVL_gps_stamping_enabled);
    if (row == nullptr || row->valueText(0) != "1" || !audio_->controller->gpsRefusal().empty())
        return;
    // The choice is in force again, asked for by a card change or by the operator: the row and
    // the file agree once more.
    gpsModeHeld_ = false;
    store_->stopKeepingInFile(PARAM_CRVL_gps_stamping_enabled);
    if (gpsModeAsked_) {
        constexpr const char* text = "GPS synchronization taken up: the FM output's sound card can play it";
        config_.statusMessages.post(STATUS_INFO, "{}", text);
        config_.logger.log(LOG_INFO, "{}", text);
    }
    gpsModeAsked_ = false;
}

std::string DecoderRoad::refusalOf(std::int32_t id) const
{
    return id == putBack_.id ? putBack_.why : std::string();
}

namespace {

constexpr const char* sinkChangeWaitsText
    = "the sound server does not answer now: the FM output takes the change once it does";

} // namespace

void DecoderRoad::tellSinkChangeWaits(bool cardChanged, bool gpsChanged)
{
    waitingRows_.clear();
    if ((!cardChanged && !gpsChanged) || !audio_->controller->sinkWaitsForServer())
        return;
    if (cardChanged)
        waitingRows_.push_back(NOSAVEPARAM_DSO_Device);
    if (gpsChanged)
        waitingRows_.push_back(PARAM_CRVL_gps_stamping_enabled);
    sinkChangeWaits_ = true;
    config_.statusMessages.post(STATUS_WARNING,
        "A change of the FM output's sound card or GPS mode waits: the sound server does not answer now; the FM "
        "output takes the change once it does");
    config_.logger.log(LOG_WARNING,
        "A change of the FM output's sound card or GPS mode waits: the sound server does not answer now; the FM "
        "output takes the change once it does");
}

std::string DecoderRoad::waitingOf(std::int32_t id) const
{
    return std::find(waitingRows_.begin(), waitingRows_.end(), id) != waitingRows_.end() ? sinkChangeWaitsText
                                                                                         : std::string();
}

void DecoderRoad::nameTheDefaultCard(int defaultCard)
{
    // With no card chosen the FM output plays the default output: its choice of no card names that
    // card rather than the absence of a choice. The choice stays no card (the chain and the
    // settings file keep it): written as the card's number it would pin the output to that card
    // for good, and a restart or another default device would no longer move it.
    rows_->nameDefaultOutput(defaultCard);
}

void DecoderRoad::tick()
{
    status_->tick();
    // Failed log-ins and the other messages that requests cause are summed up in the log a minute
    // after the first, whether or not anyone asks again.
    accounts_->throttle().writeDueSummary();
    application_->requestMessages()->writeDue();
    // Display taps replaced meanwhile are released here, off the sound-card callback.
    audio_->controller->player->outputSettings().mpxSampleHook.collect();
    audio_->controller->player->outputSettings().outputSampleHook.collect();
    reconcileWebServer();
    std::optional<CardList> cards = cardsAfterScan();
    // A receiver stop that came after a switch-on dropped the new destinations: the transfer
    // opens them again; and the status rows show the output stages' latest figures. Skipped
    // while a web request or a load holds the rows (new cards are listed again next time).
    std::unique_lock lock(rows_->rowsMutex(), std::try_to_lock);
    if (!lock.owns_lock())
        return;
    if (cards)
        takeCards(std::move(*cards));
    audio_->applySettings();
    keepGpsModeInForce();
    tellGpsModeTakenUp();
    if (sinkChangeWaits_ && !audio_->controller->sinkWaitsForServer()) {
        sinkChangeWaits_ = false;
        config_.statusMessages.post(
            STATUS_INFO, "The sound server answers again: the FM output took the change of its sound card or GPS mode");
        config_.logger.log(
            LOG_INFO, "The sound server answers again: the FM output took the change of its sound card or GPS mode");
    }
    applyMarkerSwitches();
    statusTexts_ = app::statusTexts(
        config_.gpsStatus, audio_->controller->player->outputSettings().currentSpeedRatio.load(), config_.sampleRate);
    statusTexts_.webServerText = webServerText_;
    rows_->syncAsInternalUser();
}

void DecoderRoad::takeNewCards()
{
    std::optional<CardList> cards = cardsAfterScan();
    if (!cards)
        return;
    std::unique_lock lock(rows_->rowsMutex(), std::try_to_lock);
    if (!lock.owns_lock())
        return;
    takeCards(std::move(*cards));
    // A choice that the new list names again (a client back on the sound server) reaches the chain
    // now, not at the next tick, a second later at worst.
    audio_->applySettings();
    keepGpsModeInForce();
    tellGpsModeTakenUp();
}

bool DecoderRoad::shutDown()
{
    {
        std::lock_guard lock(serverMutex_);
        server_.reset();
        servedPort_.store(0);
    }
    // Read after the server went, so that an edit made while it stopped is saved too.
    if (!model_.settingsChanged.load())
        return true;
    store_->saveSettings(settingsFile_.c_str());
    if (model_.settingsChanged.load()) {
        config_.logger.log(
            LOG_ERROR, "Settings could not be saved to {}: the changes since the last save are lost", settingsFile_);
        return false;
    }
    return true;
}
