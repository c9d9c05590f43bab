#pragma once

#include "app/AudioInterface.h"
#include "pages/CommonBase.h"
#include "pages/StatusTexts.h"
#include "params/Model.h"
#include "params/SettingsPaths.h"
#include "params/SettingsStore.h"
#include "rds/RdsSettings.h"
#include "settings/DecoderSettings.h"
#include "tables/OptionEntry.h"
#include "web/WebServerControl.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace app {
class FileEventNotifier;
}
class AccountManager;
class LoginDeskFile;
class AncillaryText;
class AutoSave;
class BackupFilePlayer;
class HttpServer;
class LoginButtons;
class MonitoringPlayer;
class OldSamples;
class ParSet;
class ParamWebApplication;
class PortAudioSoundcardStream;
class RdsEncoder;
class TestSignalSource;
class WebFiles;
namespace app {
class StatusTick;
}
class ZozuzoriInstanceConfig;

// The whole program, built in the order a packet travels: the socket and the receiver, the block
// decoder, the MPX chain with the program's own RDS encoder, the output buffer, the player with
// the backup file player and the test signals, the sound-card stage; beside the road the display
// taps and the monitoring player; above it the rows of the pages, the settings file with its
// autosave and the web interface. DecoderRoad.cpp reads top to bottom in that order.
//
// Life cycle: construct (nothing plays yet), startUp() on the service thread (the settings file
// through the rows, the transfer into the chain, the web server), tick() once a second on the main
// thread, shutDown() on the service thread (web server gone, last edits saved), then destroy.
class DecoderRoad : private SettingsLoadListener {
public:
    struct Options {
        // How the output sink is made; tests hand in streams without a device.
        ZozuzoriStandaloneDecoderController::SinkFactory sinks
            = ZozuzoriStandaloneDecoderController::SinkFactory::soundcard();
        bool monitoringCard = true; // a sound-card stream for the demodulated output
        // The sound-card library's view: the default output card, the output cards the pages
        // offer, and a count that changes whenever the library looked for cards again or found a
        // listed one gone or back (the pages then list them anew); empty asks the library.
        std::function<int()> defaultOutputCard;
        std::function<std::vector<SoundcardEntry>()> outputCards;
        std::function<std::uint64_t()> cardScans;
        // The web server's listening address: "::" is every address, IPv6 and IPv4 alike.
        std::string webAddress = "::";
        std::string htmlFolder = "."; // "/html/" and the ".web" folder are found here
        std::string versionText;
    };

    // Builds every part; throws (std::bad_alloc, std::runtime_error) when one cannot be built, after
    // undoing what was built. `config` and `paths` outlive the road.
    DecoderRoad(ZozuzoriInstanceConfig& config, const SettingsPaths& paths, Options options);
    // Stops the web server, the autosave and the chain, then takes everything down in reverse.
    ~DecoderRoad();
    DecoderRoad(const DecoderRoad&) = delete;
    DecoderRoad& operator=(const DecoderRoad&) = delete;

    // The service thread's start: the default output card, the settings file through the rows
    // (and with it the transfer into the chain), then the web server.
    void startUp();
    // Once a second on the main loop: the receiver's figures, pending operator messages, the
    // summary of failed log-ins that is due, the web server's port and switch, destinations a
    // receiver stop dropped, and the sound cards anew after the library looked for them again or
    // found one gone or back.
    void tick();
    // Between ticks, ten times a second on the main loop: a list of sound cards the library made
    // meanwhile (a card or a client of the sound server that came or went) reaches the rows, and
    // the choices it names again the chain, at once rather than at the next tick. Skipped while a
    // web request or a load holds the rows.
    void takeNewCards();
    // The service thread's end: the web server goes, then the settings are saved when anything
    // changed (also in the moment before the server went). False when that save failed.
    bool shutDown();
    // Stops the decoder chain (sound card, output stage, receiver): the first step of the stop.
    void stopChain();

    // The rows' values into the records, the records into the running chain, and the pages
    // brought up to date: what follows every accepted change (web, control APIs, key buttons).
    void updateRows();

    // The web-interface dialog (through the control socket): the whitelist as it is in force, and
    // the dialog's OK, which takes both fields into the rows as an edit from the pages would, brings
    // the chain and the web server up to date and saves the settings. False, with the reason naming
    // the setting, when a field was refused (nothing is changed then: a port outside its declared
    // range, a whitelist with a piece that is no address or range) or the save failed.
    std::string webWhitelistText() const { return liveWhitelist(); }
    bool configureWebInterface(const std::string& portText, const std::string& whitelistText, std::string& why);
    // Saves the whole settings tree now; false when the save failed.
    bool saveSettings();

    // For tests and the status: the parts.
    Model& model() noexcept { return model_; }
    ParSet& rows() noexcept { return *rows_; }
    DecoderSettings& decoderSettings() noexcept { return decoder_; }
    CommonBase& common() noexcept { return common_; }
    AudioInterface& audio() noexcept { return *audio_; }
    RdsEncoder& rdsEncoder() noexcept { return *rds_; }
    HttpServer* webServer() noexcept { return server_.get(); }
    const std::string& settingsFile() const noexcept { return settingsFile_; }
    std::uint16_t webPort() const noexcept;

private:
    class Actions;
    class Control;

    void build();
    void teardown();
    void afterLoad();
    void settingsLoaded() override { afterLoad(); }
    void applyMarkerSwitches(); // after each transfer: which marker files are wanted
    void reconcileWebServer();
    // serverMutex_ held: the running server to `port` (false, with why, when it cannot be opened).
    bool moveWebServer(std::uint16_t port, std::string& why);
    // serverMutex_ held: a port that could not be opened is not taken (the row back to the port in
    // force, the operator told).
    void refuseWebPort(std::uint16_t asked, const std::string& why);
    // Rows mutex held: the port row back to `stays`, the operator told why `asked` was not taken,
    // and the reason kept for the row beside the port.
    void putWebPortBack(std::uint16_t asked, const std::string& why, std::uint16_t stays);
    // Rows mutex held, after a transfer that changed the web port from `before`: a port that
    // another program holds is refused at once, as the control socket refuses it, so that the
    // reply of the change that asked for it says so (refusalOf) and never reads as the port taken.
    // A port that can be had is left to the main loop, which moves the server there.
    void refuseHeldWebPort(std::uint16_t before);
    // The web server's row: the port it serves on, or why none.
    void showWebServerState(std::string text);
    std::string liveWhitelist() const;
    // The sound-card library's view (or the options' stand-ins); each may wait for the library.
    int defaultOutputCard() const;
    std::vector<SoundcardEntry> outputCards() const;
    std::uint64_t cardScans() const;
    // The cards as the library offers them now, when that changed since the pages' list; read
    // without the rows mutex, since listing waits for the library.
    struct CardList {
        std::uint64_t scans = 0;
        std::vector<SoundcardEntry> cards;
        int defaultCard = -1;
    };
    std::optional<CardList> cardsAfterScan() const;
    // Rows mutex held: the pages offer `list`, the rows' choices (renumbered) reach the records and
    // the chain, and the FM output's row without a card shows the default output it plays on.
    void takeCards(CardList list);
    // Names the default output in the FM output's row while no card is chosen there.
    void nameTheDefaultCard(int defaultCard);
    // Rows mutex held, after a transfer: GPS mode that the chain refused is not in force, so its
    // row is put back to NO (and the records and the chain follow), as a value out of range is not
    // taken; the reason stays for the reply of the change that asked for it (refusalOf). The
    // refusal holds for the card in use only: the settings file keeps the choice (YES), and a card
    // change asks for it again (askHeldGpsModeAgain).
    void keepGpsModeInForce();
    // Rows mutex held, when the cards or the card chosen changed: GPS mode that a card refused is
    // asked for again through its row (the transfer and keepGpsModeInForce follow).
    void askHeldGpsModeAgain();
    // Rows mutex held, after keepGpsModeInForce: GPS mode held since a refusal and now in force is
    // no longer held, and the operator is told when a card change took it up.
    void tellGpsModeTakenUp();
    // Why the latest update step put row `id` back to the value in force; empty when it did not.
    std::string refusalOf(std::int32_t id) const;
    // Rows mutex held, after a web request's update step: a change of the FM output's card or GPS
    // mode that waits for a sound server that does not answer is told to the operator and to the
    // request's reply (waitingOf), and, at the tick, when it is made.
    void tellSinkChangeWaits(bool cardChanged, bool gpsChanged);
    // Why the change of row `id` that the latest update step took is not made yet; empty when it
    // is made.
    std::string waitingOf(std::int32_t id) const;
    std::string liveHostNames() const;

    ZozuzoriInstanceConfig& config_;
    const SettingsPaths& paths_;
    Options options_;
    const std::string settingsFile_;

    // The records the rows edit.
    Model model_;
    DecoderSettings decoder_;
    CommonBase common_;
    RdsSettings rdsSettings_;
    // What the status rows show, written by the once-a-second tick under the rows mutex.
    StatusTexts statusTexts_;

    // The road.
    // Declared before the chain, so that it outlives the receiver whose threads post to it.
    std::unique_ptr<app::FileEventNotifier> markers_;
    std::unique_ptr<AudioInterface> audio_;
    std::unique_ptr<RdsEncoder> rds_;
    std::unique_ptr<RdsSettingsTransfer> rdsTransfer_; // the RDS settings into the encoder
    std::unique_ptr<BackupFilePlayer> backupPlayer_;
    std::unique_ptr<TestSignalSource> testSignal1024_;
    std::unique_ptr<TestSignalSource> testSignal8192_;
    std::shared_ptr<OldSamples> outputHistory_;
    std::shared_ptr<OldSamples> secondHistory_;
    std::unique_ptr<PortAudioSoundcardStream> monitoringCard_;
    std::unique_ptr<MonitoringPlayer> monitoring_;

    // Above the road.
    std::unique_ptr<Actions> actions_; // the stream-key buttons
    std::unique_ptr<LoginButtons> buttons_; // every button of the pages
    std::unique_ptr<AncillaryText> ancillary_; // the receiver's ancillary bytes as their row shows them
    std::unique_ptr<ParSet> rows_;
    std::unique_ptr<LoginDeskFile> loginDesks_; // before the account manager, which stores into it
    std::unique_ptr<AccountManager> accounts_;
    std::unique_ptr<SettingsStore> store_;
    std::atomic<bool> settingsLoaded_{false};
    // The row the latest update step put back, and why (rows mutex).
    struct PutBack {
        std::int32_t id = -1;
        std::string why;
    };
    PutBack putBack_;
    // The rows whose change the latest update step left waiting for the sound server, and whether
    // such a change is not made yet (rows mutex).
    std::vector<std::int32_t> waitingRows_;
    bool sinkChangeWaits_ = false;
    // GPS mode the operator chose and a card refused: its row reads NO (what is in force), while
    // the settings file keeps YES (rows mutex).
    bool gpsModeHeld_ = false;
    bool gpsModeAsked_ = false; // asked for again by a card change since the last refusal
    std::uint64_t listedScans_ = 0; // the library's look that the pages' card list comes from (main loop)
    bool afterLoadRan_ = false;
    std::unique_ptr<AutoSave> autoSave_;
    std::unique_ptr<app::StatusTick> status_;
    std::unique_ptr<Control> control_;
    std::unique_ptr<ParamWebApplication> application_;
    std::unique_ptr<WebFiles> files_;

    // The web server's settings as the transfer passed them on, and the server built from them.
    WebServerControl webControl_;
    std::unique_ptr<WebSettingsTransfer> webTransfer_;
    std::uint16_t serverPort_ = 0; // the port the running server was built for (main loop)
    // serverPort_ while a server runs, else 0: read by the requests' update step, which may not
    // take serverMutex_ (the server's stop waits for the requests).
    std::atomic<std::uint16_t> servedPort_{0};
    // A move of the server and the requests' try of a new port, one at a time: a try never takes
    // the server's own new listener for another program's. Taken with nothing but serverMutex_
    // held (moveWebServer) or the rows mutex (refuseHeldWebPort), and nothing taken under it.
    std::mutex portMoveMutex_;
    bool webAnnounced_ = false; // the running server's port was announced once it was bound
    int webUnboundTicks_ = 0; // ticks the running server has waited for its port (main loop)
    bool webPortTakenPosted_ = false; // the operator was told that the port is taken
    std::string webPortRefusal_; // why the last port asked for was not taken (rows mutex)
    std::string webServerText_; // what the web server's row shows (main loop)
    std::unique_ptr<HttpServer> server_;
    std::mutex serverMutex_; // the server is replaced by the main loop and destroyed by the stop
};
