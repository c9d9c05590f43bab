// The program's road with its rows, settings file and web interface, without a sound card: the
// settings file reaches the running chain through the rows at start-up, later row changes reach it
// without a restart, the stop saves the last edits, and bad settings files and folders are reported
// without losing anything.

#include "app/DecoderRoad.h"
#include "foundation/InstanceConfig.h"
#include "mpx/MpxChain.h"
#include "pages/ParSet.h"
#include "params/PButton.h"
#include "params/PEnum.h"
#include "params/PFloat.h"
#include "params/PInt.h"
#include "params/PZeltraKoekError.h"
#include "params/Param.h"
#include "params/SettingsStore.h"
#include "platform/PopupSlot.h"
#include "playout/ZozuzoriPlayer.h"
#include "rds/RdsEncoder.h"
#include "reception/TRPReceiver.h"
#include "tables/ParamIds.h"
#include "tests/app/SinkRecorder.h"
#include "tests/soundcard/ScriptedPortaudio.h"
#include "tests/support/CapturingLogSink.h"
#include "tests/support/HttpGet.h"
#include "tests/support/LoopbackSender.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/TemporaryFolder.h"
#include "web/HttpServer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <sched.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace {

using zoztest::eventually;
using zoztest::httpGet;

// A TCP port kept bound (never listening) for the test's life, so that tests running in parallel
// cannot be given it while the web server has not opened it yet. The server binds it too, since
// both sockets allow address reuse and only the server listens.
class ReservedTcpPort {
public:
    ReservedTcpPort()
        : fd_(::socket(AF_INET, SOCK_STREAM, 0))
    {
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "bind";
        socklen_t n = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
    }
    ~ReservedTcpPort() { ::close(fd_); }
    int fd() const { return fd_; }
    ReservedTcpPort(const ReservedTcpPort&) = delete;
    ReservedTcpPort& operator=(const ReservedTcpPort&) = delete;
    operator int() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// The scheduling policy and priority of this process's thread named `name`, as the kernel reports
// them; none when no thread has that name.
std::optional<std::pair<int, int>> schedulingOf(const std::string& name)
{
    std::optional<std::pair<int, int>> found;
    DIR* tasks = ::opendir("/proc/self/task");
    while (dirent* e = tasks != nullptr ? ::readdir(tasks) : nullptr) {
        std::string comm;
        std::getline(std::ifstream(std::string("/proc/self/task/") + e->d_name + "/comm"), comm);
        if (comm != name)
            continue;
        const pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
        sched_param param{};
        if (::sched_getparam(tid, &param) == 0)
            found = std::pair{::sched_getscheduler(tid), param.sched_priority};
    }
    if (tasks != nullptr)
        ::closedir(tasks);
    return found;
}

class DecoderRoadTest : public ::testing::Test {
protected:
    DecoderRoadTest()
    {
        paths.userFolder = folder.path();
        paths.userSettingsFile = folder / "decoder.ini";
        paths.logBase = folder / "logs";
        paths.baseName = "decoder";
        config.logger.sinks.push_back(capture); // enabled by the road with its own sinks
    }
    ~DecoderRoadTest() override
    {
        if (road)
            road->shutDown();
        road.reset();
    }

    void build(
        std::function<std::vector<SoundcardEntry>()> cards = {}, std::function<void(DecoderRoad::Options&)> adjust = {})
    {
        DecoderRoad::Options options;
        options.sinks = recorder.factory();
        options.monitoringCard = false;
        options.defaultOutputCard = [] { return 5; };
        options.outputCards = cards ? cards : [] { return std::vector<SoundcardEntry>{{5, "Card", "Card"}}; };
        options.cardScans = [] { return std::uint64_t{1}; };
        options.webAddress = "127.0.0.1";
        options.htmlFolder = folder.path();
        options.versionText = "test";
        if (adjust)
            adjust(options);
        road = std::make_unique<DecoderRoad>(config, paths, options);
        TRPReceiver* r = road->audio().controller->receiver.get();
        recorder.receiverRunning = [r] { return r->running(); };
    }
    void start()
    {
        build();
        road->startUp();
    }
    // Built on a library whose listings and default output the test changes.
    template <typename Library> void buildOn(Library& library)
    {
        build(
            [&] {
                std::lock_guard lock(library.mutex);
                ++library.listed;
                return library.cards;
            },
            [&](DecoderRoad::Options& options) {
                options.defaultOutputCard = [&] {
                    std::lock_guard lock(library.mutex);
                    return library.defaultCard;
                };
                options.cardScans = [&] {
                    std::lock_guard lock(library.mutex);
                    return library.scans;
                };
                options.sinks.gpsRefusal
                    = [&](ZozuzoriInstanceConfig&, int device) { return library.gpsRefusal(device); };
            });
    }

    ZozuzoriPlayer& player() { return *road->audio().controller->player; }
    TRPReceiver& receiver() { return *road->audio().controller->receiver; }
    Param& row(std::int32_t id) { return *road->rows().paramById(id); }
    std::vector<std::string> logged(const std::string& part)
    {
        config.logger.shutdown();
        return capture->messagesContaining(part);
    }

    zoztest::TemporaryFolder folder;
    SettingsPaths paths;
    ZozuzoriInstanceConfig config;
    std::shared_ptr<zoztest::CapturingLogSink> capture = std::make_shared<zoztest::CapturingLogSink>();
    zoztest::SinkRecorder recorder;
    std::unique_ptr<DecoderRoad> road;
    const int streamPort = zoztest::freeUdpPort();
    const ReservedTcpPort webPort;
    // The stream port of the test's own, so that no test here needs the program's default port,
    // which the end-to-end tests run the decoder on beside these.
    const std::string ownStreamPort
        = "[Zeltra Zozuzori Decoder]\r\nZeltra Zozuzori Port=" + std::to_string(streamPort) + "\r\n";
    const std::string webOff = "[Web interface]\r\nEnable web interface=0\r\n" + ownStreamPort;
    const std::string webOn = "[Web interface]\r\nPort=" + std::to_string(webPort) + "\r\n" + ownStreamPort;
};

const char* const streamKey = "00112233445566778899aabbccddeeff";

TEST_F(DecoderRoadTest, TheSettingsFileReachesTheRunningChainThroughTheRows)
{
    writeFile(paths.userSettingsFile,
        "[Web interface]\r\nPort=" + std::to_string(webPort)
            + "\r\n"
              "[Zeltra Zozuzori Decoder]\r\nDelay=2.5\r\nZeltra Zozuzori Port="
            + std::to_string(streamPort) + "\r\nPassword protect stream=1\r\nStream hash key=" + streamKey
            + "\r\n"
              "[Zozuzori RDS override]\r\nRDS override=1\r\nRDS source=Replace using different level\r\n"
              "RDS signal volume=6\r\nRDS PI=49665\r\nRDS PS text=MY RADIO\r\nAF same 90.1=1\r\n");
    start();

    // The RDS settings reach the running encoder through the RDS settings transfer.
    EXPECT_EQ(road->rdsEncoder().groupEngine().settings.pi.load(), 0xC201);
    EXPECT_STREQ(road->rdsEncoder().settings().psTemplate, "MY RADIO");
    EXPECT_EQ(road->rdsEncoder().groupEngine().settings.afSame[0][901 - 875].load(), 1);

    MpxSettings& mpx = player().chain().settings();
    EXPECT_FLOAT_EQ(mpx.bufferSeconds, 2.5f);
    EXPECT_EQ(mpx.rdsOverrideMode, 4);
    EXPECT_FLOAT_EQ(mpx.rdsOverrideLevel, 0.06f);
    EXPECT_EQ(player().chain().rdsRegenerator().encoder.load(), &road->rdsEncoder());
    StreamKeyTexts& keys = road->audio().controller->streamKeys;
    EXPECT_TRUE(keys.protectionEnabled);
    EXPECT_EQ(keys.snapshot().second.view(), streamKey) << "a key from the settings becomes the second key";
    EXPECT_TRUE(road->decoderSettings().keyAvailable);

    // The stream port listens, the decoder runs, the web interface answers on its port.
    ASSERT_EQ(receiver().destinationCount(), 1u);
    EXPECT_TRUE(eventually([&] { return receiver().running(); }));
    const std::uint64_t before = receiver().counters().datagrams.load();
    zoztest::LoopbackSender sender(false, streamPort);
    EXPECT_TRUE(eventually([&] {
        sender.send({0x01, 0x02});
        return receiver().counters().datagrams.load() > before;
    }));
    ASSERT_NE(road->webServer(), nullptr);
    EXPECT_TRUE(eventually([&] { return road->webServer()->boundPort() == webPort; }));
}

// Every later change of a row reaches the chain through the same transfer, without a restart.
TEST_F(DecoderRoadTest, ARowChangedWhilePlayingReachesTheChain)
{
    writeFile(paths.userSettingsFile, webOff);
    start();
    const std::size_t built = recorder.events().size();
    ASSERT_TRUE(row(PARAM_CRVL_Decoder_Delay).setValueText("3.5", 0));
    ASSERT_TRUE(row(PARAM_fmoutputtilt_on).setValueText("1", 0));
    road->updateRows();
    EXPECT_FLOAT_EQ(player().chain().settings().bufferSeconds, 3.5f);
    EXPECT_TRUE(player().outputSettings().outputTiltOn);
    EXPECT_TRUE(eventually([&] { return receiver().running(); }));
    for (std::size_t i = built; i < recorder.events().size(); ++i)
        EXPECT_EQ(recorder.events()[i].find("destroyed"), std::string::npos) << "nothing was rebuilt";
}

// The backup file player's reader keeps pace with the receiver's processing and runs at its
// priority; its file watch runs at the sound-card stream thread's priority, which is normal.
TEST_F(DecoderRoadTest, TheBackupPlayersThreadsRunAtTheProcessingAndSoundCardPriorities)
{
    writeFile(paths.userSettingsFile, webOff);
    start();
    ASSERT_TRUE(eventually([&] { return receiver().running(); }));
    // Each thread names itself and sets its priority once it runs, which on a busy machine can be
    // a while after the receiver runs.
    std::optional<std::pair<int, int>> reader;
    std::optional<std::pair<int, int>> watcher;
    std::optional<std::pair<int, int>> processing;
    const bool settled = eventually([&] {
        reader = schedulingOf("BackupReader");
        watcher = schedulingOf("BackupWatch");
        processing = schedulingOf("zoz-process");
        return reader && watcher && processing && *reader == *processing;
    });
    ASSERT_TRUE(reader && watcher && processing);
    EXPECT_TRUE(settled);
    EXPECT_EQ(*reader, *processing);
    if (processing->first != SCHED_FIFO)
        std::cout << "note: no real-time priorities here; the reader's was only compared\n";
    sched_param mine{};
    ASSERT_EQ(::sched_getparam(0, &mine), 0);
    EXPECT_EQ(*watcher, (std::pair{::sched_getscheduler(0), mine.sched_priority}))
        << "the sound card's stream thread runs at normal priority";
}

// The sound-card library as the road sees it: what it listed on its latest look and its default
// output then.
struct CardLibrary {
    std::mutex mutex;
    std::uint64_t scans = 1;
    std::vector<SoundcardEntry> cards;
    int defaultCard = -1;
    int listed = 0;
    int inputs = 2; // of every card not in inputsOf
    std::map<int, int> inputsOf; // the inputs of a card, by number

    // GPS mode judged as the program judges it: refused where the card the output plays (the
    // default output for no card) has fewer inputs than the pulse and the loop-back need; nothing
    // to judge without a card.
    std::string gpsRefusal(int device)
    {
        std::lock_guard lock(mutex);
        const int plays = device >= 0 ? device : defaultCard;
        if (cards.empty() || plays < 0)
            return {};
        const auto own = inputsOf.find(plays);
        const int n = own != inputsOf.end() ? own->second : inputs;
        if (n >= 2)
            return {};
        return "its sound card has " + std::to_string(n) + " input channel(s), and the GPS pulse needs two";
    }

    void look(std::vector<SoundcardEntry> found, int defaultOutput)
    {
        std::lock_guard lock(mutex);
        ++scans;
        cards = std::move(found);
        defaultCard = defaultOutput;
    }
};

const std::string jackCard = "system (JACK Audio Connection Kit)";

// The newcomer's box, and the station's: the program starts before the sound server, or after
// it. Both sound-card rows say at every moment what plays while no card is chosen: "No sound cards
// found" while the library lists none; then the FM output the default output it plays on and the
// monitor "No sound card chosen"; the choice stays no card (saved as -1), so that the output
// follows the default output whatever number it has. Nothing is listed again while the library
// has not looked again.
class StartOrderTest : public DecoderRoadTest, public testing::WithParamInterface<bool> { };

TEST_P(StartOrderTest, BothSoundCardRowsSayWhatPlaysAtEveryMoment)
{
    const bool serverFirst = GetParam();
    CardLibrary library;
    if (serverFirst)
        library.look({{0, jackCard, jackCard}}, 0);
    writeFile(paths.userSettingsFile, webOff);
    buildOn(library);
    road->startUp();
    const auto reads = [&](const std::string& fm, const std::string& monitor, const char* when) {
        EXPECT_EQ(row(NOSAVEPARAM_DSO_Device).itemText(0, 0), "Device ID|" + fm) << when;
        EXPECT_EQ(row(PARAM_DEM_Device).itemText(0, 0), "Device ID|" + monitor) << when;
        EXPECT_LT(road->decoderSettings().soundcardIndex, 0) << when;
        EXPECT_LT(road->decoderSettings().demodDevice, 0) << when;
        ASSERT_TRUE(road->saveSettings()) << when;
        const std::string saved = readFile(paths.userSettingsFile);
        EXPECT_NE(saved.find("[FM output sound card]\r\nDevice ID=-1\r\n"), std::string::npos) << when << "\n" << saved;
        EXPECT_NE(saved.find("[Demodulated output sound card]\r\nDe-emphasis time=50\r\nDemodulate output=0\r\n"
                             "Device ID=-1\r\n"),
            std::string::npos)
            << when << "\n"
            << saved;
    };
    if (!serverFirst) {
        reads("No sound cards found", "No sound cards found", "started before the server");
        library.look({{0, jackCard, jackCard}}, 0);
        road->tick();
    }
    reads("Default output: " + jackCard, "No sound card chosen", "the server's card listed");

    recorder.take();
    library.look({{0, "Built-in", "Built-in"}, {2, jackCard, jackCard}}, 2);
    road->tick();
    reads("Default output: " + jackCard, "No sound card chosen", "renumbered");
    // The chain is never given the default's number: the stream follows the default by itself.
    for (const std::string& event : recorder.take())
        EXPECT_EQ(event.rfind("stream restart on -", 0), 0u) << event;

    const int listed = library.listed;
    road->tick();
    road->tick();
    EXPECT_EQ(library.listed, listed);

    library.look({}, -1);
    road->tick();
    reads("No sound cards found", "No sound cards found", "the server gone");
}

INSTANTIATE_TEST_SUITE_P(Orders, StartOrderTest, testing::Bool(),
    [](const testing::TestParamInfo<bool>& info) { return info.param ? "ServerFirst" : "DecoderFirst"; });

// GPS mode on a card with one input is refused, however it is asked for and in either start order:
// the output follows the stream on the card it plays, which is not reopened for it; the row reads
// NO at once and ticks later, and so do the records, while the settings file keeps the operator's
// choice (YES), refused for this card only; a change through the control API is answered as
// refused, saying why; the operator is told once. On a card with two inputs the same requests are
// taken.
TEST_F(DecoderRoadTest, GpsModeACardCannotPlayIsRefusedAndReadsNo)
{
    const struct {
        const char* name;
        bool serverFirst;
        bool inFile; // else asked through the control API once the program runs
        int inputs;
    } cases[] = {
        {"asked, one input", true, false, 1},
        {"in the file, server first, one input", true, true, 1},
        {"in the file, decoder first, one input", false, true, 1},
        {"asked, two inputs", true, false, 2},
        {"in the file, decoder first, two inputs", false, true, 2},
    };
    const std::string refusal = "GPS synchronization cannot be switched on";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool refused = c.inputs < 2;
        CardLibrary library;
        library.inputs = c.inputs;
        if (c.serverFirst)
            library.look({{0, jackCard, jackCard}}, 0);
        writeFile(paths.userSettingsFile,
            webOn + (c.inFile ? "[Zeltra Zozuzori Decoder]\r\nEnable GPS synchronization=1\r\n" : ""));
        buildOn(library);
        road->startUp();
        ASSERT_TRUE(eventually([&] { return road->webServer() && road->webServer()->boundPort() == webPort; }));
        if (!c.serverFirst) {
            EXPECT_TRUE(road->audio().controller->sinkGpsSyncedNow()) << "no card: nothing to refuse yet";
            library.look({{0, jackCard, jackCard}}, 0);
            road->tick();
        }
        recorder.take();
        if (!c.inFile) {
            const std::string reply = httpGet(webPort, "/json-1/%7B%226679%22%3A%7B%22new_value%22%3A%221%22%7D%7D");
            const auto body = nlohmann::json::parse(reply.substr(reply.find("\r\n\r\n") + 4));
            EXPECT_EQ(body["6679"]["value"], refused ? "0" : "1") << reply;
            EXPECT_EQ(body["6679"].contains("refused"), refused) << reply;
            if (refused)
                EXPECT_NE(body["6679"]["refused"].get<std::string>().find(refusal + ": its sound card has 1 input"),
                    std::string::npos)
                    << reply;
        }
        for (int tick = 0; tick < 3; ++tick) {
            EXPECT_EQ(row(PARAM_CRVL_gps_stamping_enabled).itemText(0, 0),
                refused ? "Enable GPS synchronization|NO" : "Enable GPS synchronization|YES")
                << tick;
            road->tick();
        }
        EXPECT_EQ(road->decoderSettings().gpsEnabled, !refused);
        EXPECT_EQ(road->audio().controller->sinkGpsSyncedNow(), !refused);
        if (refused && c.serverFirst) {
            // The output played in the mode that follows the stream before and after: untouched.
            EXPECT_EQ(recorder.take(), std::vector<std::string>{});
        }
        ASSERT_TRUE(road->saveSettings());
        EXPECT_NE(readFile(paths.userSettingsFile).find("Enable GPS synchronization=1\r\n"), std::string::npos);
        auto* list = road->rows().paramAs<PZeltraKoekError>(ID_ZELTRA_KOEK_ERRORS);
        ASSERT_NE(list, nullptr);
        int told = 0;
        for (int i = 0; i < PZeltraKoekError::entryCount; ++i)
            if (list->entry(i).text.find(refusal) != std::string::npos)
                told += list->entry(i).count;
        EXPECT_EQ(told, refused ? 1 : 0);
        road->shutDown();
        road.reset();
        recorder.take();
    }
}

// GPS mode refused for the card in use is refused for now, not for good: a decoder started with GPS
// mode on and a one-input card takes GPS mode up when a card with two inputs is chosen, or appears
// as the default output it plays, and gives way again when the one-input card is chosen back. The
// row always reads what is in force, the settings file keeps YES throughout (saved at every
// step), and the operator is told of every refusal and every take-up.
TEST_F(DecoderRoadTest, GpsModeRefusedForTheCardInUseIsTakenUpWhenACardThatCanPlayItComes)
{
    const std::string oneInput = "One input";
    const std::string twoInputs = "Two inputs";
    const struct {
        const char* name;
        bool chosen; // else the two-input card appears later as the default output
    } cases[] = {{"a card with two inputs chosen", true}, {"a card with two inputs appears", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CardLibrary library;
        library.inputsOf = {{0, 1}, {1, 2}};
        if (c.chosen)
            library.look({{0, oneInput, oneInput}, {1, twoInputs, twoInputs}}, 0);
        else
            library.look({{0, oneInput, oneInput}}, 0);
        writeFile(paths.userSettingsFile, webOff + "[Zeltra Zozuzori Decoder]\r\nEnable GPS synchronization=1\r\n");
        buildOn(library);
        road->startUp();

        const auto inForce = [&](bool gps, const char* when) {
            EXPECT_EQ(row(PARAM_CRVL_gps_stamping_enabled).itemText(0, 0),
                gps ? "Enable GPS synchronization|YES" : "Enable GPS synchronization|NO")
                << when;
            EXPECT_EQ(road->audio().controller->sinkGpsSyncedNow(), gps) << when;
            EXPECT_EQ(road->decoderSettings().gpsEnabled, gps) << when;
            ASSERT_TRUE(road->saveSettings()) << when;
            EXPECT_NE(readFile(paths.userSettingsFile).find("Enable GPS synchronization=1\r\n"), std::string::npos)
                << when;
        };
        inForce(false, "started on the one-input card");
        road->tick();
        inForce(false, "a tick later");

        if (c.chosen) {
            ASSERT_TRUE(row(NOSAVEPARAM_DSO_Device).setValueText(twoInputs, 0));
            road->updateRows();
        } else {
            library.look({{0, oneInput, oneInput}, {1, twoInputs, twoInputs}}, 1);
            road->tick();
        }
        inForce(true, "the two-input card plays");
        road->tick();
        inForce(true, "a tick later");

        // Back on the one-input card: refused again, and the file still keeps the choice.
        if (c.chosen) {
            ASSERT_TRUE(row(NOSAVEPARAM_DSO_Device).setValueText(oneInput, 0));
            road->updateRows();
        } else {
            library.look({{0, oneInput, oneInput}}, 0);
            road->tick();
        }
        inForce(false, "the one-input card again");
        road->tick();
        inForce(false, "a tick later");

        auto* list = road->rows().paramAs<PZeltraKoekError>(ID_ZELTRA_KOEK_ERRORS);
        ASSERT_NE(list, nullptr);
        const auto told = [&](const std::string& part) {
            int n = 0;
            for (int i = 0; i < PZeltraKoekError::entryCount; ++i)
                if (list->entry(i).text.find(part) != std::string::npos)
                    n += list->entry(i).count;
            return n;
        };
        EXPECT_EQ(told("GPS synchronization cannot be switched on"), 2);
        EXPECT_EQ(told("GPS synchronization taken up"), 1);
        road->shutDown();
        road.reset();
        recorder.take();
    }
}

// An operator who chose no card ("Device ID=-1", or a settings file without the FM output's card
// at all) keeps that choice: the FM output's row names the default output it plays on, yet the file
// keeps -1 and the chain is given no card, so the output follows the default output when another
// device becomes it, across saves and restarts.
class NoCardChosenTest : public DecoderRoadTest, public testing::WithParamInterface<const char*> { };

TEST_P(NoCardChosenTest, StaysChosenAcrossSavesNewDefaultsAndRestarts)
{
    CardLibrary library;
    library.look({{0, jackCard, jackCard}, {1, "Built-in", "Built-in"}}, 0);
    writeFile(paths.userSettingsFile, webOff + GetParam());
    const auto keepsNoCard = [&](const std::string& playing, const char* when) {
        EXPECT_EQ(row(NOSAVEPARAM_DSO_Device).itemText(0, 0), "Device ID|Default output: " + playing) << when;
        EXPECT_LT(road->decoderSettings().soundcardIndex, 0) << when << ": no card";
        ASSERT_TRUE(road->saveSettings()) << when;
        const std::string saved = readFile(paths.userSettingsFile);
        EXPECT_NE(saved.find("[FM output sound card]\r\nDevice ID=-1\r\n"), std::string::npos) << when << "\n" << saved;
    };

    buildOn(library);
    road->startUp();
    keepsNoCard(jackCard, "at the start");

    library.look({{0, "Built-in", "Built-in"}, {1, jackCard, jackCard}}, 0);
    road->tick();
    keepsNoCard("Built-in", "after another card became the default");

    library.look({{0, "Built-in", "Built-in"}}, 0);
    road->tick();
    keepsNoCard("Built-in", "after the sound server went");

    road->shutDown();
    road.reset();
    library.look({{0, "Built-in", "Built-in"}, {3, jackCard, jackCard}}, 3);
    buildOn(library);
    road->startUp();
    keepsNoCard(jackCard, "after a restart with the sound server back as the default");
}

INSTANTIATE_TEST_SUITE_P(Files, NoCardChosenTest,
    testing::Values("[FM output sound card]\r\nDevice ID=-1\r\n", "[Zeltra Zozuzori Decoder]\r\nDelay=1\r\n"),
    [](const testing::TestParamInfo<const char*>& info) { return info.index == 0 ? "Written" : "NoKeyInTheFile"; });

// A part that cannot be built: the construction reports it (the program then ends with status 1)
// after the parts built so far stopped in order; nothing is left running.
TEST_F(DecoderRoadTest, APartThatCannotBeBuiltUndoesTheRest)
{
    EXPECT_THROW(build([]() -> std::vector<SoundcardEntry> { throw std::bad_alloc(); }), std::bad_alloc);
    EXPECT_EQ(road, nullptr);
    // The logger was shut down with the half-built road: nothing logged now is kept.
    const std::size_t lines = capture->size();
    config.logger.log(ZozuzoriLogger::LOG_CRITICAL, "after the end");
    config.logger.shutdown();
    EXPECT_EQ(capture->size(), lines);
}

// The stream-key buttons: a typed key of 32 hexadecimal characters becomes the active key (saved)
// and the receiver's second key; anything else stays in its entry with a clear message. A password
// gives the derived key the same way and is cleared.
TEST_F(DecoderRoadTest, TheKeyButtonsInstallTheSecondKey)
{
    writeFile(paths.userSettingsFile, webOff);
    start();
    StreamKeyTexts& keys = road->audio().controller->streamKeys;
    // As a viewer does it: the text arrives (and the request's update makes the button usable),
    // then the button is pressed (and the update carries the result into the chain).
    auto type = [&](std::int32_t entry, const std::string& text) {
        ASSERT_TRUE(row(entry).setValueText(text, 0));
        road->updateRows();
    };
    auto press = [&](std::int32_t button) {
        {
            std::lock_guard lock(road->rows().rowsMutex());
            road->rows().paramAs<PButton>(button)->button.invoke(0);
        }
        road->updateRows();
    };

    type(NOSAVEPARAM_CRVL_Hash, "not a key");
    press(NOSAVEPARAM_CRVL_Hash_Apply);
    EXPECT_TRUE(keys.snapshot().second.empty());
    EXPECT_EQ(row(NOSAVEPARAM_CRVL_Hash).valueText(0), "not a key") << "kept for correction";

    type(NOSAVEPARAM_CRVL_Hash, streamKey);
    press(NOSAVEPARAM_CRVL_Hash_Apply);
    EXPECT_EQ(keys.snapshot().second.view(), streamKey);
    EXPECT_EQ(row(PARAM_CRVL_Key).valueText(0), streamKey);
    EXPECT_EQ(row(NOSAVEPARAM_CRVL_Hash).valueText(0), "");
    EXPECT_TRUE(road->decoderSettings().keyAvailable);

    type(NOSAVEPARAM_CRVL_Password, "a station password");
    press(NOSAVEPARAM_CRVL_Password_Apply);
    const std::string derived(keys.snapshot().second.view());
    EXPECT_EQ(derived.size(), 32u);
    EXPECT_NE(derived, streamKey);
    EXPECT_EQ(row(PARAM_CRVL_Key).valueText(0), derived);
    EXPECT_EQ(row(NOSAVEPARAM_CRVL_Password).valueText(0), "");
    EXPECT_TRUE(road->shutDown());
    const std::string saved = readFile(paths.userSettingsFile);
    EXPECT_NE(saved.find("Stream hash key=" + derived), std::string::npos);
    EXPECT_EQ(saved.find("a station password"), std::string::npos);
    EXPECT_EQ(logged("Failed to decode stream protection key, incorrect length").size(), 1u);
}

// Operator messages reach the pages' message list, those posted before the pages existed too.
TEST_F(DecoderRoadTest, OperatorMessagesReachTheMessageList)
{
    writeFile(paths.userSettingsFile, webOff);
    config.statusMessages.post(STATUS_WARNING, "posted before the start");
    start();
    config.statusMessages.post(STATUS_WARNING, "posted while running");
    road->tick();
    auto* list = road->rows().paramAs<PZeltraKoekError>(ID_ZELTRA_KOEK_ERRORS);
    ASSERT_NE(list, nullptr);
    std::vector<std::string> texts;
    for (int i = 0; i < PZeltraKoekError::entryCount; ++i)
        if (list->entry(i).count > 0)
            texts.push_back(list->entry(i).text);
    for (const char* text : {"posted before the start", "posted while running"})
        EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string& t) {
            return t.find(text) != std::string::npos;
        })) << text;
    road->shutDown();
    road.reset();
    config.statusMessages.post(STATUS_WARNING, "after the pages went"); // lands in the ring
}

// The session a page of the decoder holds ("let GUI_INDEX = "<id>";" in its objects script).
std::string sessionOf(const std::string& script)
{
    const auto at = script.find("GUI_INDEX = \"");
    return at == std::string::npos ? std::string() : script.substr(at + 13, script.find('"', at + 13) - at - 13);
}

// The web server follows its rows: a new port within a tick, with the sessions of before (a
// logged-in operator arrives logged in), and the row beside the port names it; the switch off and
// on again.
TEST_F(DecoderRoadTest, TheWebServerFollowsItsPortAndSwitch)
{
    writeFile(paths.userSettingsFile, webOn);
    start();
    ASSERT_NE(road->webServer(), nullptr);
    EXPECT_TRUE(eventually([&] { return road->webServer()->boundPort() == webPort; }));
    const std::string session = sessionOf(httpGet(webPort, "/objects.js"));
    ASSERT_FALSE(session.empty());

    const ReservedTcpPort movedPort;
    ASSERT_TRUE(row(PARAM_WebserverPort).setValueText(std::to_string(movedPort), 0));
    road->updateRows();
    road->tick();
    ASSERT_NE(road->webServer(), nullptr);
    EXPECT_TRUE(eventually([&] { return road->webServer()->boundPort() == movedPort; }));
    EXPECT_EQ(httpGet(movedPort, "/update" + session + "/").substr(0, 15), "HTTP/1.0 200 OK")
        << "the session of before";
    road->tick();
    EXPECT_EQ(row(PARAM_WARNING_WEBINTE).valueText(0), "port " + std::to_string(movedPort));

    ASSERT_TRUE(row(PARAM_WebserverEnable).setValueText("0", 0));
    road->updateRows();
    road->tick();
    EXPECT_EQ(road->webServer(), nullptr);
    ASSERT_TRUE(row(PARAM_WebserverEnable).setValueText("1", 0));
    road->updateRows();
    road->tick();
    ASSERT_NE(road->webServer(), nullptr);
    EXPECT_TRUE(eventually([&] { return road->webServer()->boundPort() == movedPort; }));
}

// The web-interface dialog's OK through the control socket: both fields are taken, or neither,
// and a refusal names the setting and why. Values that repeat those in force are taken like any
// other (the default whitelist "/0" among them).
TEST_F(DecoderRoadTest, TheDialogTakesBothFieldsOrNeitherAndSaysWhy)
{
    writeFile(paths.userSettingsFile, webOff);
    start();
    struct Case {
        std::string port;
        std::string whitelist;
        std::string why; // empty: taken
    };
    // Each setting named as its page shows it, as every refusal names it.
    const std::string portKey = "Setting \"Port\" on page \"Web interface\" not taken: ";
    const std::string listKey = "Setting \"Whitelist\" on page \"Web interface\" not taken: ";
    const Case cases[] = {
        {"8080", "/0", ""},
        // The reason that holds: the range only for a whole number outside it.
        {"abc", "/0", portKey + "\"abc\" is not a whole number"},
        {"8084,5", "/0", portKey + "\"8084,5\" is not a whole number"},
        {"80,80", "/0", portKey + "\"80,80\" is not a whole number"},
        {"70000", "/0", portKey + "\"70000\" is not a port number from 1 to 65535"},
        {"0", "/0", portKey + "\"0\" is not a port number from 1 to 65535"},
        {"8081.5", "/0", portKey + "\"8081.5\" is not a whole number"},
        {"8081", "10.0.0.0/33", listKey + "\"10.0.0.0/33\" is not an address or an address range"},
        {"8081", "192.168.1.0/24, 1.2.3.4.5", listKey + "\"1.2.3.4.5\" is not an address or an address range"},
        {"8081", std::string(1025, '1'), listKey + "longer than 1024 characters"},
        {"8082", "192.168.1.0/24, 10.0.0.1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port + " " + c.whitelist.substr(0, 40));
        const std::string portBefore = row(PARAM_WebserverPort).valueText(0);
        const std::string listBefore = row(PARAM_WebServer_Whitelist).valueText(0);
        std::string why;
        EXPECT_EQ(road->configureWebInterface(c.port, c.whitelist, why), c.why.empty());
        EXPECT_EQ(why, c.why);
        if (c.why.empty()) {
            EXPECT_EQ(row(PARAM_WebserverPort).valueText(0), c.port);
            EXPECT_EQ(road->webWhitelistText(), c.whitelist);
        } else {
            EXPECT_EQ(row(PARAM_WebserverPort).valueText(0), portBefore) << "neither field taken";
            EXPECT_EQ(row(PARAM_WebServer_Whitelist).valueText(0), listBefore);
        }
    }
    const std::string saved = readFile(paths.userSettingsFile);
    EXPECT_NE(saved.find("Port=8082\r\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("Whitelist=192.168.1.0/24, 10.0.0.1\r\n"), std::string::npos) << saved;
}

// A text typed into a box of either interface as the browser sends it: command 3 of the binary
// API with the text's length and bytes, for the remote-control viewer.
std::string boxRequest(std::int32_t id, const std::string& text)
{
    char word[16];
    std::snprintf(word, sizeof word, "%X", static_cast<unsigned>(id));
    std::string path = "/update-1/" + std::string(word) + ",3," + std::to_string(text.size());
    for (const unsigned char c : text)
        path += "," + std::to_string(c);
    return path + "/";
}

// The same text as a script sends it through the JSON API, every byte URL-encoded.
std::string jsonRequest(std::int32_t id, const std::string& text)
{
    std::string value;
    for (const unsigned char c : text) {
        char escape[4];
        std::snprintf(escape, sizeof escape, "%%%02X", c);
        value += escape;
    }
    return "/json-1/%7B%22" + std::to_string(id) + "%22%3A%7B%22new_value%22%3A%22" + value + "%22%7D%7D";
}

// One rule for what is a number of a setting's kind, on every road: the boxes of both interfaces
// (which send the typed text through the binary API), the JSON API, the control socket's dialog
// and the settings file. A whole number in exponent or ".0" spelling is whole wherever it is
// given, a decimal comma is no number anywhere, and each road then applies its own range rule
// (the requests refuse a value out of range, the file clamps it). A code the page shows in
// hexadecimal (the PI) is typed there in hexadecimal and given in decimal digits where the
// program writes it in decimal (the JSON API's "value", the settings file): "1e3" is the code
// 01E3 in the box, and no decimal code elsewhere. A refusal names the reason that holds: what the
// road takes when the text is none of it, the range only for a number outside it.
TEST_F(DecoderRoadTest, ANumberGetsTheSameAnswerOnEveryRoad)
{
    struct Case {
        std::int32_t id;
        std::string text;
        std::optional<double> typed; // the number in the box's notation; none: not a number of the row's kind
        std::optional<double> given; // in the notation of the requests and the file
    };
    const std::int32_t port = PARAM_WebserverPort;
    const std::int32_t delay = PARAM_CRVL_Decoder_Delay;
    const std::int32_t pi = PARAM_FM_RDS_PI;
    const auto same = [](std::int32_t id, std::string text, std::optional<double> number) {
        return Case{id, std::move(text), number, number};
    };
    const std::optional<double> none;
    const Case cases[] = {
        same(port, "1e3", 1000), same(port, "8085.0", 8085), same(port, "+8085", 8085), same(port, " 5", 5),
        same(port, "1,5", none), same(port, "8.085e3", 8085), same(port, "8085.5", none), same(port, "80 85", none),
        same(port, "70000", 70000), // a number, out of range
        same(delay, "1e3", 1000), same(delay, "8085.0", 8085), same(delay, "+8085", 8085), same(delay, " 5", 5),
        same(delay, "1,5", none), same(delay, "2e0", 2), same(delay, "+2.5", 2.5), {pi, "1e3", 0x1E3, none},
        {pi, "8085.0", none, none}, {pi, "+8085", none, none}, {pi, " 5", 5, 5}, {pi, "1,5", none, none},
        {pi, "C201", 0xC201, none}, {pi, "49665", 0x49665, 49665}, // out of range as a hexadecimal code
    };

    writeFile(paths.userSettingsFile, "[Web interface]\r\nPort=" + std::to_string(webPort) + "\r\n");
    start();
    ASSERT_NE(road->webServer(), nullptr);
    ASSERT_TRUE(eventually([&] { return road->webServer()->boundPort() == webPort; }));
    const auto number = [&](std::int32_t id) { return std::stod(row(id).valueText(0)); };
    const auto inRange = [&](std::int32_t id, double v) {
        if (const auto* whole = dynamic_cast<const PInt*>(&row(id)))
            return v >= static_cast<double>(whole->minimum) && v <= static_cast<double>(whole->maximum);
        const auto& fraction = dynamic_cast<const PFloat&>(row(id));
        return v >= static_cast<double>(fraction.minimum) && v <= static_cast<double>(fraction.maximum);
    };
    const auto clamped = [&](std::int32_t id, double v) {
        if (const auto* whole = dynamic_cast<const PInt*>(&row(id)))
            return std::clamp(v, static_cast<double>(whole->minimum), static_cast<double>(whole->maximum));
        const auto& fraction = dynamic_cast<const PFloat&>(row(id));
        return std::clamp(v, static_cast<double>(fraction.minimum), static_cast<double>(fraction.maximum));
    };
    // Every value first set to one that none of the texts gives.
    const std::map<std::int32_t, std::string> before{{port, std::to_string(webPort)}, {delay, "3"}, {pi, "4660"}};
    const auto setBefore = [&] {
        for (const auto& [id, text] : before)
            row(id).setValueText(text, 0); // false when it holds the value already
        road->updateRows();
        for (const auto& [id, text] : before)
            EXPECT_EQ(row(id).valueText(0), text);
    };
    auto* list = road->rows().paramAs<PZeltraKoekError>(ID_ZELTRA_KOEK_ERRORS);
    ASSERT_NE(list, nullptr);
    // The row's latest refusal in the message list when it is that of the text (a row's refusals
    // share one line, which the latest rewrites), else empty.
    const auto told = [&](std::int32_t id, const std::string& text) {
        road->tick();
        const std::string refusal = row(id).settingName() + ": \"" + text + "\" not taken";
        for (int i = 0; i < PZeltraKoekError::entryCount; ++i)
            if (list->entry(i).count > 0 && list->entry(i).text.find(refusal) != std::string::npos)
                return list->entry(i).text;
        return std::string();
    };
    // What a text that is no number of the row's kind is refused for, in the box and in a request.
    const auto boxTakes = [&](std::int32_t id) {
        return id == pi ? "hexadecimal digits" : id == port ? "a whole number" : "a number";
    };
    const auto boxRange = [&](std::int32_t id) {
        return id == pi ? "0 to FFFF" : id == port ? "1 to 65535" : "0.022 to 14.000 sec";
    };
    const auto requestTakes = [&](std::int32_t id) {
        return id == pi ? "a code in decimal digits" : id == port ? "a whole number" : "a number";
    };

    // The requests: the box's text (both interfaces send what was typed, as typed) and the JSON API.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + " \"" + c.text + "\"");
        const double was = std::stod(before.at(c.id));
        setBefore();
        ASSERT_EQ(httpGet(webPort, boxRequest(c.id, c.text)).substr(0, 15), "HTTP/1.0 200 OK");
        const bool boxTook = c.typed && inRange(c.id, *c.typed);
        EXPECT_DOUBLE_EQ(number(c.id), boxTook ? *c.typed : was) << "box";
        setBefore();
        const std::string boxRefusal = told(c.id, c.text);
        EXPECT_EQ(!boxRefusal.empty(), !boxTook) << "the box's refusal told";
        if (!boxTook)
            EXPECT_NE(boxRefusal.find(std::string("it takes ") + (c.typed ? boxRange(c.id) : boxTakes(c.id))),
                std::string::npos)
                << boxRefusal;

        const std::string reply = httpGet(webPort, jsonRequest(c.id, c.text));
        const auto body = nlohmann::json::parse(reply.substr(std::min(reply.size(), reply.find("\r\n\r\n") + 4)));
        const auto& member = body.at(std::to_string(c.id));
        const bool requestTook = c.given && inRange(c.id, *c.given);
        EXPECT_EQ(member.contains("refused"), !requestTook) << "JSON: " << reply;
        EXPECT_DOUBLE_EQ(number(c.id), requestTook ? *c.given : was) << "JSON";
        const std::string refused = member.value("refused", "");
        if (!requestTook && !c.given)
            EXPECT_NE(refused.find(std::string("it takes ") + requestTakes(c.id)), std::string::npos) << member;
        if (!requestTook && c.given && c.id == pi)
            EXPECT_NE(refused.find("(0 to FFFF as its page shows it)"), std::string::npos)
                << "the range also in the page's notation: " << member;
        setBefore();
    }

    // The settings file (hand-edited), and the dialog of the control socket for the port, with the
    // web interface off so that the dialog's port is taken without being opened.
    std::vector<std::string> texts;
    for (const Case& c : cases)
        if (std::find(texts.begin(), texts.end(), c.text) == texts.end())
            texts.push_back(c.text);
    // The settings a file without these keys starts with.
    road->shutDown();
    road.reset();
    writeFile(paths.userSettingsFile, webOff);
    start();
    std::map<std::int32_t, double> fresh;
    for (const std::int32_t id : {port, delay, pi})
        fresh[id] = number(id);
    for (const std::string& text : texts) {
        SCOPED_TRACE("\"" + text + "\"");
        std::map<std::string, std::string> sections;
        for (const Case& c : cases)
            if (c.text == text)
                sections[row(c.id).sectionText()] += row(c.id).keyText(0) + "=" + c.text + "\r\n";
        std::string file = webOff;
        for (const auto& [section, lines] : sections)
            file += "[" + section + "]\r\n" + lines;
        road->shutDown();
        road.reset();
        writeFile(paths.userSettingsFile, file);
        start();
        for (const Case& c : cases) {
            if (c.text != text)
                continue;
            SCOPED_TRACE(c.id);
            EXPECT_DOUBLE_EQ(number(c.id), c.given ? clamped(c.id, *c.given) : fresh[c.id]) << "file:\n" << file;
            if (c.id != port)
                continue;
            std::string why;
            const bool dialogTakes = c.given && inRange(port, *c.given);
            const double was = number(port);
            EXPECT_EQ(road->configureWebInterface(c.text, "/0", why), dialogTakes) << why;
            EXPECT_DOUBLE_EQ(number(port), dialogTakes ? *c.given : was) << "dialog";
            EXPECT_EQ(road->webPort(), static_cast<std::uint16_t>(number(port))) << "the port in force";
            if (!dialogTakes)
                EXPECT_NE(why.find("\"" + c.text + "\" is not "
                              + (c.given ? "a port number from 1 to 65535" : "a whole number")),
                    std::string::npos)
                    << why;
        }
    }
}

// A web port that another program holds is not taken, from the pages and the JSON API as from the
// control socket: the server goes on serving on its port with its sessions, the row goes back to
// that port at once (a JSON reply says "refused" with why, and the value in force) and the row
// beside it says why, the operator is told once per refusal, and the settings file keeps the port
// in force (so that the next start serves there too). The dialog's OK answers with why and takes
// neither field.
TEST_F(DecoderRoadTest, AWebPortAnotherProgramHoldsIsNotTaken)
{
    writeFile(paths.userSettingsFile, webOn);
    start();
    ASSERT_NE(road->webServer(), nullptr);
    ASSERT_TRUE(eventually([&] { return road->webServer()->boundPort() == webPort; }));
    const std::string session = sessionOf(httpGet(webPort, "/objects.js"));
    ASSERT_FALSE(session.empty());

    // Another program listens on the port the operator moves the interface to.
    const ReservedTcpPort taken;
    ASSERT_EQ(::listen(taken.fd(), 1), 0);
    const std::string w = std::to_string(webPort);
    const std::string t = std::to_string(taken);
    auto* list = road->rows().paramAs<PZeltraKoekError>(ID_ZELTRA_KOEK_ERRORS);
    ASSERT_NE(list, nullptr);
    const std::string reason = "port " + t + " is in use by another program; the web interface stays on port " + w;
    const std::string refusal = "Setting \"Port\" on page \"Web interface\": \"" + t + "\" not taken: " + reason;
    const auto told = [&] {
        int n = 0;
        for (int i = 0; i < PZeltraKoekError::entryCount; ++i)
            if (list->entry(i).count > 0 && list->entry(i).text.find(refusal) != std::string::npos)
                n += list->entry(i).count;
        return n;
    };

    // A script's JSON write: refused in its reply, which reads the port in force.
    const std::string reply = httpGet(webPort, jsonRequest(PARAM_WebserverPort, t));
    const auto body = nlohmann::json::parse(reply.substr(std::min(reply.size(), reply.find("\r\n\r\n") + 4)));
    const auto& member = body.at(std::to_string(PARAM_WebserverPort));
    EXPECT_EQ(member.value("refused", ""), "\"" + t + "\" not taken: " + reason) << reply;
    EXPECT_EQ(member.value("value", ""), w) << reply;
    EXPECT_EQ(row(PARAM_WebserverPort).valueText(0), w);
    EXPECT_EQ(told(), 1);

    // A page's edit: the row back before the main loop looked at it.
    ASSERT_TRUE(row(PARAM_WebserverPort).setValueText(t, 0));
    road->updateRows();
    EXPECT_EQ(row(PARAM_WebserverPort).valueText(0), w) << "at once";
    for (int tick = 0; tick < 5; ++tick) {
        road->tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(road->webServer()->boundPort(), webPort);
    EXPECT_EQ(httpGet(webPort, "/update" + session + "/").substr(0, 15), "HTTP/1.0 200 OK") << "the session of before";
    EXPECT_EQ(row(PARAM_WebserverPort).valueText(0), w);
    EXPECT_EQ(row(PARAM_WARNING_WEBINTE).valueText(0),
        "port " + w + "; port " + t + " is in use by another program, so it was not taken");
    EXPECT_EQ(told(), 2) << "said once per refusal, not every second";

    std::string why;
    EXPECT_FALSE(road->configureWebInterface(t, "10.0.0.0/8", why));
    EXPECT_EQ(why,
        "Setting \"Port\" on page \"Web interface\" not taken: port " + t
            + " is in use by another program; the web interface stays on port " + w);
    EXPECT_EQ(road->webWhitelistText(), "/0") << "neither field taken";
    EXPECT_EQ(road->webServer()->boundPort(), webPort);
    ASSERT_TRUE(road->saveSettings());
    EXPECT_NE(readFile(paths.userSettingsFile).find("Port=" + w + "\r\n"), std::string::npos);
}

// A control request that names a widget the pages do not have posts the operator's pop-up.
TEST_F(DecoderRoadTest, AnUnknownWidgetPostsAPopupMessage)
{
    writeFile(paths.userSettingsFile, webOn);
    start();
    ASSERT_NE(road->webServer(), nullptr);
    ASSERT_TRUE(eventually([&] { return road->webServer()->boundPort() == webPort; }));
    const std::int32_t before = platform::popupSnapshot().count;
    // Group 0x3938: identifier 14,648, which no row has.
    const std::string reply = httpGet(webPort, "/update-1/3938/");
    EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK", 0), 0U) << reply;
    const platform::PopupSnapshot popup = platform::popupSnapshot();
    EXPECT_EQ(popup.count, before + 1);
    EXPECT_EQ(popup.kind, platform::PopupKind::message);
    EXPECT_EQ(popup.text, "HttpServer: Got unknown widget ID: 14648");
}

// The web interface is announced once its port is open, and never while another program holds
// the port (a second instance): that one only says its server failed.
TEST_F(DecoderRoadTest, TheWebInterfaceIsAnnouncedOnlyOnceItsPortIsOpen)
{
    const int other = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(other, 4), 0);
    socklen_t n = sizeof a;
    ::getsockname(other, reinterpret_cast<sockaddr*>(&a), &n);
    const int taken = ntohs(a.sin_port);
    writeFile(paths.userSettingsFile, "[Web interface]\r\nPort=" + std::to_string(taken) + "\r\n" + ownStreamPort);
    start();
    ASSERT_NE(road->webServer(), nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the listener tried and failed
    for (int i = 0; i < 3; ++i)
        road->tick();
    EXPECT_EQ(road->webServer()->boundPort(), 0);

    ASSERT_TRUE(row(PARAM_WebserverPort).setValueText(std::to_string(webPort), 0));
    road->updateRows();
    road->tick();
    EXPECT_TRUE(eventually([&] { return road->webServer()->boundPort() == webPort; }));
    for (int i = 0; i < 3; ++i)
        road->tick();
    ::close(other);
    EXPECT_TRUE(logged("Web interface on port " + std::to_string(taken)).empty());
    EXPECT_EQ(logged("Web interface on port " + std::to_string(webPort)).size(), 1u);
}

// An edit made just before the stop (no autosave yet) is in the file afterwards; a stop without an
// edit writes nothing.
TEST_F(DecoderRoadTest, TheStopSavesTheLastEditsAndOnlyThen)
{
    writeFile(paths.userSettingsFile, webOff);
    start();
    EXPECT_TRUE(road->shutDown());
    EXPECT_EQ(readFile(paths.userSettingsFile), webOff) << "nothing changed, nothing saved";
    road.reset();

    start();
    ASSERT_TRUE(row(PARAM_CRVL_Decoder_Delay).setValueText("4.25", 0));
    road->model().noteUserChange();
    EXPECT_TRUE(road->shutDown());
    const std::string saved = readFile(paths.userSettingsFile);
    EXPECT_NE(saved.find("Delay=4.25"), std::string::npos) << saved;
    road.reset();

    // And the next start plays with it.
    start();
    EXPECT_FLOAT_EQ(player().chain().settings().bufferSeconds, 4.25f);
}

TEST_F(DecoderRoadTest, AGarbageFileStartsOnDefaultsSaysSoAndIsKept)
{
    std::string garbage = "\x01\x02\xff[[[ not a settings file\n=\n[Zeltra Zozuzori Decoder]\nDelay=fast\n";
    garbage += std::string(100, '\0');
    writeFile(paths.userSettingsFile, garbage);
    start();
    EXPECT_FLOAT_EQ(player().chain().settings().bufferSeconds, 1.0f);
    EXPECT_TRUE(eventually([&] { return receiver().running(); })) << "the decoder plays on its defaults";
    EXPECT_TRUE(road->shutDown());
    EXPECT_EQ(readFile(paths.userSettingsFile), garbage) << "an unreadable file is not overwritten by defaults";
    EXPECT_FALSE(logged("Delay").empty()) << "the bad value is reported";
}

TEST_F(DecoderRoadTest, AMissingSettingsFolderIsCreatedWithAMessage)
{
    paths.userSettingsFile = folder / "not/there/decoder.ini";
    start();
    EXPECT_TRUE(std::filesystem::is_directory(folder / "not/there"));
    ASSERT_TRUE(row(PARAM_CRVL_Decoder_Delay).setValueText("2", 0));
    road->model().noteUserChange();
    EXPECT_TRUE(road->shutDown());
    EXPECT_NE(readFile(paths.userSettingsFile).find("Delay=2"), std::string::npos);
    EXPECT_EQ(logged("does not exist: it is created").size(), 1u);
}

// A folder that cannot take the file (here a file stands where the folder should be, which keeps
// even root out): the program runs, and the stop reports that the changes could not be saved.
TEST_F(DecoderRoadTest, AFolderThatCannotTakeTheFileIsReportedAtTheStop)
{
    writeFile(folder / "blocked", "a file, not a folder");
    paths.userSettingsFile = folder / "blocked/decoder.ini";
    start();
    EXPECT_TRUE(eventually([&] { return receiver().running(); }));
    ASSERT_TRUE(row(PARAM_CRVL_Decoder_Delay).setValueText("2", 0));
    road->model().noteUserChange();
    EXPECT_FALSE(road->shutDown());
    EXPECT_EQ(logged("could not be saved").size(), 1u);
    EXPECT_EQ(readFile(folder / "blocked"), "a file, not a folder");
}

// Multicast membership per port and adapter from the settings file: in a network namespace of the
// test's own (sockets belong to the namespace of the thread that opens them, so the whole road is
// built and started on a thread that moved there), the port joins its group on the adapter the
// file names, and datagrams sent to the group arrive.
TEST_F(DecoderRoadTest, APortJoinsItsMulticastGroupOnTheChosenAdapter)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "multicast test needs root to create a private network namespace; not run";
    constexpr int groupPort = 47'002; // inside the private namespace nothing else uses ports
    writeFile(paths.userSettingsFile,
        webOff + "[Zeltra Zozuzori Decoder]\r\nZeltra Zozuzori Port=" + std::to_string(groupPort)
            + "\r\nSubscribe to multicast IP=239.7.7.8\r\nSubscribe to multicast NIC=lo\r\n");
    std::string failure;
    std::uint64_t received = 0;
    std::thread inNamespace([&] {
        failure = zoztest::enterPrivateNetwork();
        if (!failure.empty())
            return;
        start();
        EXPECT_EQ(std::string(road->decoderSettings().multicastInterface[0].data()), "127.0.0.1");
        const std::uint8_t datagram[4] = {1, 2, 3, 4};
        eventually([&] {
            zoztest::sendToGroup("239.7.7.8", groupPort, datagram, sizeof datagram);
            received = receiver().counters().datagrams.load();
            return received > 0;
        });
        road->shutDown();
        road.reset();
    });
    inNamespace.join();
    if (failure.rfind("unshare", 0) == 0)
        GTEST_SKIP() << "no private network namespace here (" << failure << "); multicast not tested";
    ASSERT_TRUE(failure.empty()) << failure;
    EXPECT_GT(received, 0u);
    EXPECT_EQ(logged("Subscribed to multicast address 239.7.7.8 on nic 127.0.0.1").size(), 1u);
}

} // namespace
