// The steps around both control APIs: the preparation of the rows for the viewer before a
// request, with its marks in the display histories, the road of an accepted change from a
// request to the rows, the change queue and the settings file, and the fresh session id a log-in
// gives.

#include "ControlRig.h"

#include "dsp/OldSamples.h"
#include "foundation/FaultGuard.h"
#include "params/AutoSave.h"
#include "params/PBool.h"
#include "params/PString.h"
#include "params/PasswordDigest.h"
#include "params/SettingsStore.h"
#include "params/SystemFileOperations.h"
#include "tables/ParamIds.h"
#include "tests/pages/PageRig.h"
#include "tests/support/TemporaryFolder.h"
#include "web/AccountManager.h"
#include "web/LoginButtons.h"
#include "web/RequestPeer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using webtest::ControlRig;

// The marker entries that hold `value`.
std::vector<int> markersAt(const OldSamples& history, std::int32_t value)
{
    std::vector<int> out;
    for (int i = 0; i < OldSamples::viewerCount; ++i) {
        if (history.markers[static_cast<std::size_t>(i)].load() == value)
            out.push_back(i);
    }
    return out;
}

struct HistoryRig : ControlRig {
    std::unique_ptr<OldSamples> output = std::make_unique<OldSamples>(192000, true);
    std::unique_ptr<OldSamples> second = std::make_unique<OldSamples>(192000, false);

    HistoryRig()
        : ControlRig(false)
    {
        sources.outputHistory = output.get();
        sources.secondHistory = second.get();
        buildRows();
        finish();
        std::vector<float> block(3000, 1.0F);
        output->write(block.data(), 3000, 1.0F);
        second->write(block.data(), 1000, 1.0F);
    }
};

TEST(ControlRequestTest, ARequestMarksItsViewersInBothHistoriesBetweenTwoRefreshes)
{
    HistoryRig rig;
    rig.get("/objects.js"); // session 42, viewer 3
    rig.get("/update42/");
    EXPECT_EQ(markersAt(*rig.output, rig.output->readPos.load()), (std::vector<int>{3, 4, 5}));
    EXPECT_EQ(markersAt(*rig.second, rig.second->readPos.load()), (std::vector<int>{3, 4, 5}));
    EXPECT_EQ(rig.sync.withStatus, 1);
    EXPECT_EQ(rig.sync.plain, 1);
    // The remote viewer's markers stop at the last entry.
    rig.get("/json-1/");
    EXPECT_EQ(markersAt(*rig.output, rig.output->readPos.load()), (std::vector<int>{3, 4, 5, 29, 30}));
    // The viewer's redraw flag is cleared.
    rig.model.redrawFlags[3] = 5;
    rig.get("/update42/");
    EXPECT_EQ(rig.model.redrawFlags[3].load(), 0);
}

// A request for an unknown session is answered at once and leaves its pause to the server, which
// takes it without a worker or a lock; a live session's wait for its display refresh gives the
// request mutex up meanwhile, so others' requests run during it.
TEST(ControlRequestTest, NeitherTheSessionPauseNorTheRefreshWaitHoldsTheRequestMutex)
{
    HistoryRig rig;
    ControlRequest request(ControlRequest::Parts{&rig.model, &rig.registry, &rig.rowsMutex, &rig.sources, &rig.sync,
        &rig.host, nullptr, std::chrono::milliseconds(300), std::chrono::milliseconds(50)});
    rig.get("/objects.js"); // session 42, viewer 3

    webtest::FakeConnection connection(false);
    ReplyWriter reply(connection, false);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(request.openSession(7, reply, *rig.sessions), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(50)) << "no sleep on the worker";
    EXPECT_EQ(connection.pausedAfter, std::chrono::milliseconds(50));
    EXPECT_EQ(connection.raw.substr(0, 26), "HTTP/1.0 409 SESSION ERROR");

    struct Case {
        const char* what;
        std::int64_t session;
        bool replacedMeanwhile; // another browser takes the slot during the wait
        bool goesOn;
    };
    const Case cases[] = {
        {"a live session", 42, false, true},
        {"a session replaced during the wait", 42, true, false},
    };
    for (const Case& c : cases) {
        RequestMutex mutex;
        std::unique_lock<RequestMutex> lock(mutex);
        webtest::FakeConnection waiting(false);
        ReplyWriter waitingReply(waiting, false);
        const int viewer = rig.sessions->findSession(c.session);
        ASSERT_GE(viewer, 0) << c.what;
        request.waitForGuiRefresh(viewer); // takes the refresh the history's writes announced
        std::atomic<bool> otherRan{false};
        std::thread other([&] {
            // Another request takes the mutex while the first one waits for its refresh.
            std::unique_lock<RequestMutex> otherLock(mutex, std::defer_lock);
            if (otherLock.try_lock_for(std::chrono::milliseconds(250))) {
                if (c.replacedMeanwhile) {
                    for (int i = 0; i < WebSessions::slotCount; ++i)
                        rig.sessions->findSession(rig.sessions->createSession());
                }
                otherRan = true;
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(request.waitForGuiRefresh(viewer, c.session, &lock, waitingReply, *rig.sessions), c.goesOn) << c.what;
        other.join();
        EXPECT_TRUE(otherRan.load()) << c.what << ": the other request ran during the wait";
        EXPECT_TRUE(lock.owns_lock()) << c.what;
        EXPECT_EQ(waiting.raw.empty(), c.goesOn) << c.what;
        if (!c.goesOn)
            EXPECT_EQ(waiting.raw.substr(0, 26), "HTTP/1.0 409 SESSION ERROR") << c.what;
        if (c.replacedMeanwhile)
            break;
    }
}

std::vector<std::string> reports;
void recordReport(const char* step, const char*) noexcept
{
    reports.emplace_back(step);
}

TEST(ControlRequestTest, AFailingPreparationIsReportedAndTheRequestGoesOn)
{
    HistoryRig rig;
    rig.sync.failWithStatus = true;
    reports.clear();
    FaultGuard::setReportFunction(recordReport);
    const std::string reply = rig.get("/json-1/{\"418\":{\"new_value\":\"60\"}}");
    FaultGuard::setReportFunction(nullptr);
    EXPECT_EQ(reports, std::vector<std::string>{"Preparing ParSet for redraw (Model::prepareParSet)"});
    // The marks and the second refresh are skipped; the request itself is answered and applied.
    EXPECT_TRUE(markersAt(*rig.output, rig.output->readPos.load()).empty());
    EXPECT_EQ(rig.sync.plain, 0);
    EXPECT_EQ(rig.level->current(), 60);
    EXPECT_NE(reply.find("\"value\": \"60\""), std::string::npos);
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The whole page tree with its settings file and the autosave body: a change made through a
// control API is seen in the reply and in the row, queued on the Model, and in the settings file
// after the autosave's quiet period.
struct RoundTrip : ::testing::Test {
    pagestest::PageRig rig;
    zoztest::TemporaryFolder folder;
    std::string file = folder / "decoder.ini";
    std::unique_ptr<SettingsStore> store;
    std::unique_ptr<ParamWebApplication> app;
    std::unique_ptr<WebSessions> sessions;
    std::atomic<bool> loaded{true};

    RoundTrip()
    {
        store = std::make_unique<SettingsStore>(
            rig.model, *rig.set, SystemFileOperations::instance(), SettingsStore::Listeners{rig.set.get()});
        rig.set->connect(*store);
        rig.model.ready = true;
        app = std::make_unique<ParamWebApplication>(rig.model, *rig.set, nullptr, nullptr);
        sessions = std::make_unique<WebSessions>(app.get(), [] { return 1234u; });
    }

    std::string request(ApplicationRoute route, std::string_view path)
    {
        webtest::FakeConnection connection(false);
        ReplyWriter reply(connection, false);
        WebRequest request;
        request.path = path;
        app->serve(route, request, reply, *sessions);
        return connection.raw;
    }

    // One autosave period that ends quietly (a time-out), then the stop.
    void autosave()
    {
        AutoSave autoSave(rig.model, *store, file, loaded);
        int waits = 0;
        autoSave.wait = [&](std::chrono::milliseconds) {
            if (++waits > 1)
                rig.model.stopRequested = true;
            return false;
        };
        autoSave.run();
        rig.model.stopRequested = false;
    }

    bool queued(const Param* row)
    {
        std::lock_guard lock(rig.model.changedParamsMutex);
        return std::find(rig.model.changedParams.begin(), rig.model.changedParams.end(), row)
            != rig.model.changedParams.end();
    }

    std::string savedLine(const Param& row) const
    {
        const std::string text = readFile(file);
        const std::string key = row.keyText(0) + "=";
        const auto at = text.find("\n" + key);
        return at == std::string::npos ? std::string() : text.substr(at + 1, text.find('\r', at) - at - 1);
    }
};

TEST_F(RoundTrip, TheBinaryApiChangesTheRowTheQueueAndTheSettingsFile)
{
    Param* port = rig.set->paramById(525);
    ASSERT_NE(port, nullptr);
    // Widget 525 (0x20D) typed "8081": command 3, four bytes.
    const std::string reply = request(ApplicationRoute::update, "/update-1/20D,3,4,56,48,56,49/");
    EXPECT_EQ(port->valueText(0), "8081");
    const auto words = webtest::wordsOf(std::string_view(reply).substr(reply.find("\r\n\r\n") + 4));
    const auto value = webtest::textWords("8081");
    EXPECT_NE(std::search(words.begin(), words.end(), value.begin(), value.end()), words.end());
    EXPECT_TRUE(queued(port));
    EXPECT_TRUE(rig.model.settingsChanged.load());
    autosave();
    EXPECT_EQ(savedLine(*port), "Port=8081");
    EXPECT_FALSE(rig.model.settingsChanged.load());
}

TEST_F(RoundTrip, TheJsonApiChangesTheRowTheQueueAndTheSettingsFile)
{
    Param* port = rig.set->paramById(525);
    ASSERT_NE(port, nullptr);
    const std::string reply = request(ApplicationRoute::json, "/json-1/{\"525\":{\"new_value\":\"8082\"}}");
    const auto parsed = nlohmann::json::parse(reply.substr(reply.find("\r\n\r\n") + 4));
    EXPECT_EQ(parsed["525"]["value"], "8082");
    EXPECT_EQ(port->valueText(0), "8082");
    EXPECT_TRUE(queued(port));
    autosave();
    EXPECT_EQ(savedLine(*port), "Port=8082");
}

TEST_F(RoundTrip, TheScriptsDeclareEveryRowOfTheTree)
{
    const std::string objects = request(ApplicationRoute::objectsScript, "/objects.js?-1");
    const std::string old = request(ApplicationRoute::oldObjectsScript, "/old_objects.js?-1");
    int declared = 0;
    for (const auto& row : rig.set->rows()) {
        if (row.param->id < 0 || row.param->kind == 43)
            continue;
        ++declared;
        const std::string entry = "T[" + std::to_string(row.param->id) + "]=";
        EXPECT_NE(objects.find(entry), std::string::npos) << entry;
    }
    EXPECT_GT(declared, 1000);
    EXPECT_TRUE(old.ends_with("}\n\n"));
    EXPECT_EQ(old.find("// No info available"), std::string::npos);
}

} // namespace

// The log files name user names and client addresses: under password protection they are shown
// only to a request carrying the session of a viewer logged in with the right to see the settings
// (Admin or Settings), from the address that holds it, and to everyone while protection is off.
// Another client of the operator's address, without the operator's session, reads nothing. A
// control request tells its connection whether its session is logged in, so that the server never
// closes such a connection for room.
TEST_F(RoundTrip, LogFilesNeedALoggedInSessionWithTheRightUnderProtection)
{
    const auto make = [&](const char* from) {
        const RequestPeer::Scope peer(from);
        const std::int64_t id = sessions->createSession();
        return std::pair(id, sessions->findSession(id));
    };
    const auto may = [&](const char* from, std::int64_t id) {
        const RequestPeer::Scope peer(from);
        return app->mayReadLogs(id, *sessions);
    };
    const auto [operatorId, operatorView] = make("10.0.0.5");
    const auto [guestId, guestView] = make("10.0.0.7");
    EXPECT_TRUE(may("10.0.0.9", WebSessions::noSession)) << "protection off: every client";

    // Protection on: the remote viewer and strangers get bit 1 only.
    rig.set->publishRights(29, 2, 2, false);
    rig.set->publishRights(operatorView, 1030, 1030, true); // Settings
    rig.set->publishRights(guestView, 2, 2, true); // an account without rights
    EXPECT_TRUE(may("10.0.0.5", operatorId));
    EXPECT_FALSE(may("10.0.0.5", WebSessions::noSession)) << "the operator's address without its session";
    EXPECT_FALSE(may("10.0.0.5", WebSessions::remoteSessionId)) << "the remote-control viewer";
    EXPECT_FALSE(may("10.0.0.9", operatorId)) << "the operator's session from another address";
    EXPECT_FALSE(may("10.0.0.7", guestId)) << "logged in without the right";
    rig.set->publishRights(operatorView, 2, 2, false);
    EXPECT_FALSE(may("10.0.0.5", operatorId)) << "logged out";

    // The connection of a control request learns whether its session is logged in.
    rig.set->publishRights(operatorView, 1031, 1030, true);
    webtest::FakeConnection connection(false);
    ReplyWriter reply(connection, false);
    WebRequest request;
    const std::string path = "/json" + std::to_string(operatorId) + "/{}";
    request.path = path;
    {
        const RequestPeer::Scope peer("10.0.0.5");
        app->serve(ApplicationRoute::json, request, reply, *sessions);
    }
    EXPECT_EQ(connection.servedSessions, std::vector<bool>{true});
    EXPECT_NE(guestId, operatorId);
}

namespace {

// The program's page tree under password protection (account 0 "Admin"), with the pages' own
// log-in buttons, behind the web application: a browser view logs in as the pages do it, its
// typed entries first and then the "Log in" button, through either control API, on plain HTTP or
// on a WebSocket. Ids are drawn wider than 32 bits, as the program draws them.
struct LogInRig {
    std::unique_ptr<LoginButtons> buttons;
    pagestest::PageRig rig{[this](pagestest::PageRig& r, PageSources& sources) {
        LoginState& login = r.common.login;
        login.protectionOn.setBoth(true);
        login.accounts[0].enabled.setBoth(true);
        login.accounts[0].password.setBoth(PasswordDigest::compute("Admin", "adminpw"));
        buttons = std::make_unique<LoginButtons>(login, nullptr, nullptr);
        sources.actions = buttons.get();
    }};
    AccountManager accounts{rig.common.login, rig.set->accounts()};
    std::unique_ptr<ParamWebApplication> app;
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    std::uint64_t nextDraw = 0x12345678900001;
    std::unique_ptr<WebSessions> sessions;

    LogInRig()
    {
        buttons->attach(accounts, *rig.set);
        rig.model.ready = true;
        app = std::make_unique<ParamWebApplication>(rig.model, *rig.set, nullptr, nullptr, &accounts);
        sessions = std::make_unique<WebSessions>(
            app.get(), [this] { return nextDraw++; }, [this] { return now; });
    }

    std::int64_t newSession(const char* peer)
    {
        const RequestPeer::Scope scope(peer);
        return sessions->createSession();
    }

    // One control request of `peer`, as the server hands it over; the clock moves on past the
    // brake that an unknown id sets, so that each request is judged on its own.
    webtest::FakeConnection send(const char* peer, const std::string& path, bool webSocket)
    {
        now += std::chrono::seconds(1);
        webtest::FakeConnection connection(webSocket);
        ReplyWriter reply(connection, webSocket);
        WebRequest request;
        request.path = path;
        request.webSocket = webSocket;
        const RequestPeer::Scope scope(peer);
        app->serve(
            path.starts_with("/json") ? ApplicationRoute::json : ApplicationRoute::update, request, reply, *sessions);
        return connection;
    }
};

// The fresh id a reply names, where the pages read it: on plain HTTP a line of the head, on a
// WebSocket a text message ahead of the reply.
std::optional<std::int64_t> freshIdIn(const webtest::FakeConnection& c)
{
    const std::string line = std::string(ControlRequest::sessionHeader) + ": ";
    if (!c.isWebSocket()) {
        const std::string head = c.raw.substr(0, c.raw.find("\r\n\r\n") + 2);
        const std::size_t at = head.find("\r\n" + line);
        if (at == std::string::npos)
            return std::nullopt;
        return std::stoll(head.substr(at + 2 + line.size()));
    }
    if (c.frames.size() < 2 || c.frames[0].byte0 != 0x81 || !c.frames[0].payload.starts_with(line))
        return std::nullopt;
    const std::string id = c.frames[0].payload.substr(line.size());
    EXPECT_EQ(id, std::to_string(std::stoll(id))) << "the message holds the id alone";
    return std::stoll(id);
}

bool refused(const webtest::FakeConnection& c)
{
    if (!c.isWebSocket())
        return c.raw.starts_with("HTTP/1.0 409 SESSION ERROR");
    return c.frames.size() == 1 && c.frames[0].payload.starts_with("\x01\x99");
}

// How a page sends an entry's text or a button's press, and reads rows, through one control API.
struct Api {
    const char* name;
    bool json;
    bool webSocket;

    // `number`: the entry of a number, whose text the binary API takes after command 3.
    std::string type(std::int64_t session, std::int32_t id, const std::string& text, bool number = false) const
    {
        if (json)
            return "/json" + std::to_string(session) + "/{\"" + std::to_string(id) + "\":{\"new_value\":\"" + text
                + "\"}}";
        std::ostringstream path;
        path << "/update" << session << "/" << std::uppercase << std::hex << id << std::dec << (number ? ",3," : ",")
             << text.size();
        for (const char c : text)
            path << "," << static_cast<int>(static_cast<unsigned char>(c));
        path << "/";
        return path.str();
    }
    std::string press(std::int64_t session, std::int32_t id) const
    {
        if (json)
            return "/json" + std::to_string(session) + "/{\"" + std::to_string(id) + "\":{\"new_value\":\"1\"}}";
        std::ostringstream path;
        path << "/update" << session << "/" << std::uppercase << std::hex << id << ",1/";
        return path.str();
    }
};

const Api apis[] = {
    {"JSON on plain HTTP", true, false},
    {"JSON on a WebSocket", true, true},
    {"binary on plain HTTP", false, false},
    {"binary on a WebSocket", false, true},
};

} // namespace

// Session fixation on the operator's own address (a shared NAT, another user of the same
// machine): an anonymous id made there and handed to the operator in a link is worth nothing once
// the operator logged in with it. The log-in's reply names a fresh id, which goes on working with
// the operator's rights; the old id finds nothing from that address or any other, neither to read
// nor to change. A refused log-in and a request that logs nobody in keep the id.
TEST(SessionFixation, ALogInGivesAFreshIdAndTheOldOneIsWorthNothingOnTheSameAddress)
{
    const char* shared = "10.0.0.5";
    for (const Api& api : apis) {
        LogInRig r;
        const std::int64_t handed = r.newSession(shared);
        ASSERT_GT(handed, std::int64_t{1} << 32) << "an id wider than 32 bits";
        const int viewer = r.sessions->findSession(handed);
        ASSERT_GE(viewer, 3);
        const auto name = NOSAVEPARAM_USERNAME2_0 + viewer;
        const auto password = NOSAVEPARAM_PASSWORD2_0 + viewer;
        const auto logIn = NOSAVEPARAM_PASSWORD_LOGIN2_0 + viewer;

        // A wrong password: no log-in, no fresh id, the id goes on.
        EXPECT_FALSE(freshIdIn(r.send(shared, api.type(handed, name, "Admin"), api.webSocket))) << api.name;
        r.send(shared, api.type(handed, password, PasswordDigest::compute("Admin", "wrong")), api.webSocket);
        const auto wrong = r.send(shared, api.press(handed, logIn), api.webSocket);
        EXPECT_FALSE(refused(wrong)) << api.name;
        EXPECT_FALSE(freshIdIn(wrong)) << api.name;
        ASSERT_FALSE(r.rig.set->loggedIn[static_cast<std::size_t>(viewer)]) << api.name;

        // The operator logs in with the id from the link.
        r.send(shared, api.type(handed, name, "Admin"), api.webSocket);
        r.send(shared, api.type(handed, password, PasswordDigest::compute("Admin", "adminpw")), api.webSocket);
        const auto loggedIn = r.send(shared, api.press(handed, logIn), api.webSocket);
        ASSERT_TRUE(r.rig.set->loggedIn[static_cast<std::size_t>(viewer)]) << api.name;
        const std::optional<std::int64_t> fresh = freshIdIn(loggedIn);
        ASSERT_TRUE(fresh) << api.name << ": " << loggedIn.raw;
        EXPECT_NE(*fresh, handed);
        EXPECT_GT(*fresh, 0);
        EXPECT_LE(*fresh, WebSessions::largestId);
        EXPECT_FALSE(refused(loggedIn)) << api.name << ": the log-in's own reply is served";

        // Whoever holds the handed-over id, on the operator's address or elsewhere, gets nothing:
        // no row read, no change made.
        auto* port = r.rig.row<PDec>(PARAM_CRVL_Decoder_Port);
        ASSERT_NE(port, nullptr);
        const std::string portBefore = port->valueText(0);
        for (const char* peer : {shared, "10.0.0.6", "127.0.0.1"}) {
            EXPECT_TRUE(refused(r.send(peer, api.type(handed, PARAM_CRVL_Decoder_Port, "9123", true), api.webSocket)))
                << api.name << " from " << peer;
            EXPECT_TRUE(refused(r.send(peer, api.press(handed, logIn), api.webSocket))) << api.name << " from " << peer;
        }
        EXPECT_EQ(port->valueText(0), portBefore) << api.name;
        EXPECT_TRUE(r.rig.set->loggedIn[static_cast<std::size_t>(viewer)]) << api.name;

        // The operator's page goes on with the fresh id, with the operator's rights, and only
        // from the operator's address.
        EXPECT_TRUE(refused(r.send("10.0.0.6", api.type(*fresh, PARAM_CRVL_Decoder_Port, "9123", true), api.webSocket)))
            << api.name;
        const auto change = r.send(shared, api.type(*fresh, PARAM_CRVL_Decoder_Port, "9123", true), api.webSocket);
        EXPECT_FALSE(refused(change)) << api.name;
        EXPECT_FALSE(freshIdIn(change)) << api.name << ": only a log-in renews the id";
        EXPECT_EQ(port->valueText(0), "9123") << api.name;
    }
}

// Session fixation from another address: an anonymous id made at one address and used by an
// operator elsewhere finds nothing there, so the operator cannot log in with it, and the address
// that made it keeps a session without rights.
TEST(SessionFixation, AnIdMadeAtAnotherAddressLogsNobodyIn)
{
    for (const Api& api : apis) {
        LogInRig r;
        const std::int64_t handed = r.newSession("10.0.1.66");
        const int viewer = r.sessions->findSession(handed);
        ASSERT_GE(viewer, 3);
        for (const std::string& path : {api.type(handed, NOSAVEPARAM_USERNAME2_0 + viewer, "Admin"),
                 api.type(handed, NOSAVEPARAM_PASSWORD2_0 + viewer, PasswordDigest::compute("Admin", "adminpw")),
                 api.press(handed, NOSAVEPARAM_PASSWORD_LOGIN2_0 + viewer)})
            EXPECT_TRUE(refused(r.send("10.0.1.5", path, api.webSocket))) << api.name << ": " << path;
        EXPECT_FALSE(r.rig.set->loggedIn[static_cast<std::size_t>(viewer)]) << api.name;
        EXPECT_EQ(r.accounts.editRights(viewer), AccountManager::baseRights) << api.name;
        // The maker's own change is refused for want of rights.
        auto* port = r.rig.row<PDec>(PARAM_CRVL_Decoder_Port);
        const std::string portBefore = port->valueText(0);
        EXPECT_FALSE(
            refused(r.send("10.0.1.66", api.type(handed, PARAM_CRVL_Decoder_Port, "9123", true), api.webSocket)))
            << api.name;
        EXPECT_EQ(port->valueText(0), portBefore) << api.name;
    }
}

namespace {

// The reply's JSON object, for a plain reply (after the head) or a WebSocket's text message.
nlohmann::json jsonOf(const webtest::FakeConnection& c)
{
    std::string text = c.raw.substr(c.raw.find("\r\n\r\n") == std::string::npos ? 0 : c.raw.find("\r\n\r\n") + 4);
    if (c.isWebSocket()) {
        text.clear();
        for (const auto& frame : c.frames) {
            if (frame.byte0 == 0x81 && !frame.payload.starts_with(ControlRequest::sessionHeader))
                text = frame.payload;
        }
    }
    return nlohmann::json::parse(text, nullptr, false);
}

std::string logInPath(std::int64_t session, const std::string& name, const std::string& password)
{
    return "/json" + std::to_string(session) + "/{\"login\":{\"user\":\"" + name + "\",\"password\":\""
        + PasswordDigest::compute(name, password) + "\"}}";
}

} // namespace

// The JSON API's log-in entry, one request on plain HTTP or a WebSocket: the name and password are
// checked (through the brake) before the session takes a slot, so that a page whose id waits for
// one (every slot in use) may log in too and wrong tries take none; a right one takes a slot, logs
// its viewer in and names the fresh id; a refused one says why, and a try the brake did not check
// never says that the password is wrong. The remote-control viewer does not log in.
TEST(JsonLogIn, ChecksFirstThenTakesASlotAndSaysWhatHappened)
{
    for (const bool webSocket : {false, true}) {
        SCOPED_TRACE(webSocket ? "on a WebSocket" : "on plain HTTP");
        LogInRig r;
        // Every slot held by a page at work that is not logged in, from four addresses.
        std::vector<WebSessions::ChannelMark> channels;
        for (int i = 0; i < WebSessions::slotCount; ++i) {
            const std::string from = "10.7.7." + std::to_string(1 + i % 4);
            const RequestPeer::Scope peer(from);
            const std::int64_t id = r.sessions->createSession();
            ASSERT_GE(r.sessions->findSession(id), 3);
            channels.push_back(r.sessions->noteWork(id));
        }
        const std::int64_t page = r.newSession("192.168.1.20");
        const auto held = [&] {
            std::vector<std::int64_t> ids;
            for (const auto& slot : r.sessions->slots())
                ids.push_back(slot.id);
            return ids;
        };
        const auto before = held();

        const auto wrong = r.send("192.168.1.20", logInPath(page, "Admin", "guess"), webSocket);
        EXPECT_EQ(jsonOf(wrong)["login"]["value"], "0");
        EXPECT_EQ(jsonOf(wrong)["login"]["text"], "Log-in refused: wrong user name or password.");
        EXPECT_EQ(held(), before) << "a wrong try takes no slot";

        const auto right = r.send("192.168.1.20", logInPath(page, "Admin", "adminpw"), webSocket);
        EXPECT_EQ(jsonOf(right)["login"]["value"], "1") << right.raw;
        EXPECT_EQ(jsonOf(right)["login"]["text"], "Logged in as \"Admin\".");
        const std::optional<std::int64_t> fresh = freshIdIn(right);
        ASSERT_TRUE(fresh);
        int viewer = -1;
        for (const auto& slot : r.sessions->slots())
            viewer = slot.id == *fresh ? slot.guiIndex : viewer;
        ASSERT_GE(viewer, 3) << "the page took a slot of a page not logged in";
        EXPECT_TRUE(r.rig.set->loggedIn[static_cast<std::size_t>(viewer)]);

        // Failures from fresh addresses brake the name: a further right try from a new address is
        // refused unchecked and told so, never that the password is wrong.
        for (int i = 0; i < 12; ++i) {
            const std::string from = "10.8.0." + std::to_string(i);
            r.send(
                from.c_str(), logInPath(r.newSession(from.c_str()), "Admin", "guess" + std::to_string(i)), webSocket);
        }
        std::string told;
        for (int i = 0; i < 3 && told.empty(); ++i) {
            const std::string from = "10.9.0." + std::to_string(i);
            const auto answer = jsonOf(
                r.send(from.c_str(), logInPath(r.newSession(from.c_str()), "Admin", "adminpw"), webSocket))["login"];
            if (answer["value"] == "0")
                told = answer["text"];
        }
        EXPECT_TRUE(told.starts_with("Log-in not checked: failed log-ins from other addresses brake log-ins as "
                                     "\"Admin\"."))
            << told;
        const auto remote = r.send("10.9.1.1", logInPath(-1, "Admin", "adminpw"), webSocket);
        EXPECT_EQ(jsonOf(remote)["login"]["value"], "0");
        EXPECT_FALSE(r.rig.set->loggedIn[29]);
    }
}

namespace {

// Whether `bytes` carry `text` as it stands, or packed as the binary API packs texts: two bytes a
// word, the first in the high half, so that each pair comes swapped. The pairs may begin at any
// byte of a reply (after a head of any length, a record's count), so both alignments are searched.
bool carries(const std::string& bytes, const std::string& text)
{
    if (bytes.find(text) != std::string::npos)
        return true;
    for (std::size_t start = 0; start < 2; ++start) {
        std::string swapped = bytes;
        for (std::size_t i = start; i + 1 < swapped.size(); i += 2)
            std::swap(swapped[i], swapped[i + 1]);
        if (swapped.find(text) != std::string::npos)
            return true;
    }
    return false;
}

} // namespace

// Under password protection a client that has not logged in reads, by any route, no more than a
// page that has not: the stream key (the Security page's "Active hash") and the account names are
// in no reply of the control APIs (either, on plain HTTP and on a WebSocket, for the remote-control
// viewer -1 and for a page's session), of the objects scripts or of the classic settings page. The
// page's own log-in entry stays readable, so the replies are not simply empty.
TEST(ReadsUnderProtection, NoRouteReadsMoreThanAPageNotLoggedIn)
{
    const std::string key = "5a17c0de5a17c0de0123456789abcdef";
    const std::string account = "opsZq7";
    LogInRig r;
    r.rig.row<PString>(PARAM_CRVL_Key)->setValue(key);
    r.rig.row<PString>(PARAM_PASSWORD_USERNAME_0 + 1)->setValue(account);
    r.rig.row<PString>(NOSAVEPARAM_PASSWORD_USERNAME_0 + 1)->setValue(account);
    const std::int64_t page = r.newSession("192.168.1.20");
    const int viewer = r.sessions->findSession(page);
    ASSERT_GE(viewer, 3);
    r.accounts.evaluateLogin(viewer);
    r.accounts.evaluateLogin(WebSessions::remoteGuiIndex);

    const std::vector<std::int32_t> checked
        = {PARAM_CRVL_Key, PARAM_PASSWORD_USERNAME_0 + 1, NOSAVEPARAM_PASSWORD_USERNAME_0 + 1};
    std::string query = "{";
    std::string groups;
    for (const std::int32_t id : checked) {
        query += "\"" + std::to_string(id) + "\":{},";
        std::ostringstream group;
        group << std::uppercase << std::hex << (id + 0x30000) << "/";
        groups += group.str();
    }
    const auto own = [&](int g) { return std::to_string(NOSAVEPARAM_USERNAME2_0 + g); };
    // Each route with the viewer it serves, whose own typed user name it must still read.
    struct Route {
        std::string what;
        std::string path;
        bool webSocket;
        int viewer;
        ApplicationRoute route;
    };
    const std::string s = std::to_string(page);
    const std::vector<Route> routes = {
        {"/json-1/", "/json-1/" + query + "\"" + own(29) + "\":{}}", false, 29, ApplicationRoute::json},
        {"/json-1/ on a WebSocket", "/json-1/" + query + "\"" + own(29) + "\":{}}", true, 29, ApplicationRoute::json},
        {"/json<page>/", "/json" + s + "/" + query + "\"" + own(viewer) + "\":{}}", false, viewer,
            ApplicationRoute::json},
        {"/update-1/", "/update-1/" + groups, false, 29, ApplicationRoute::update},
        {"/update<page>/ on a WebSocket", "/update" + s + "/" + groups, true, viewer, ApplicationRoute::update},
        {"/old_objects.js?-1", "/old_objects.js?-1", false, 29, ApplicationRoute::oldObjectsScript},
        {"/old_objects.js?<page>", "/old_objects.js?" + s, false, viewer, ApplicationRoute::oldObjectsScript},
        {"/objects.js", "/objects.js?" + s, false, viewer, ApplicationRoute::objectsScript},
    };
    for (const Route& route : routes) {
        webtest::FakeConnection c(route.webSocket);
        ReplyWriter reply(c, route.webSocket);
        WebRequest request;
        request.path = route.path;
        request.webSocket = route.webSocket;
        const RequestPeer::Scope peer("192.168.1.20");
        r.app->serve(route.route, request, reply, *r.sessions);
        std::string bytes = c.raw;
        for (const auto& frame : c.frames)
            bytes += frame.payload;
        EXPECT_FALSE(bytes.empty()) << route.what;
        for (const std::string& secret : {key, account})
            EXPECT_FALSE(carries(bytes, secret)) << route.what << " reads " << secret;
        if (route.route == ApplicationRoute::json) {
            EXPECT_TRUE(jsonOf(c)[own(route.viewer)].contains("value")) << route.what << ": its own entry";
        }
    }
    webtest::FakeConnection classic(false);
    ReplyWriter reply(classic, false);
    const RequestPeer::Scope peer("192.168.1.20");
    r.app->classicPages().serveSettingsPage(
        "/right/" + std::to_string(ID_SUBLEVEL_CRVL_SECURITY) + ",1000?" + s, reply, *r.sessions);
    EXPECT_NE(classic.raw.find("HTTP/1.0 200 OK"), std::string::npos);
    EXPECT_EQ(classic.raw.find(key), std::string::npos) << "the classic Security page reads the key";
}

// Under protection, operators log in on their viewers and leave them (by the log-out button, or
// by going away until fresh pages take their slots; one operator stays at work). Thirteen fresh
// pages of strangers then take the other slots, one after another: no reply they read, of any row, through the JSON and
// the binary API (plain HTTP and WebSocket), names an account; each reads its own "Logged in as" row empty.
TEST(ReadsUnderProtection, FreshPagesReadNoAccountOfAViewerLoggedInBefore)
{
    LogInRig r;
    const std::vector<std::string> names = {"Admin", "opsZq7", "nightQx4"};
    auto& accounts = r.rig.common.login.accounts;
    for (std::size_t i = 1; i < names.size(); ++i) {
        accounts[i].enabled.setBoth(true);
        accounts[i].userName.setBoth(names[i]);
        accounts[i].password.setBoth(PasswordDigest::compute(names[i], "pw" + names[i]));
        // The rows of the accounts in force, which the update step takes into the accounts.
        const auto n = static_cast<std::int32_t>(i);
        for (const std::int32_t id : {PARAM_PASSWORD_PROTECTIONON_0 + n, NOSAVEPARAM_PASSWORD_PROTECTIONON_0 + n})
            r.rig.row<PBool>(id)->setValue(true);
        for (const std::int32_t id : {PARAM_PASSWORD_USERNAME_0 + n, NOSAVEPARAM_PASSWORD_USERNAME_0 + n})
            r.rig.row<PString>(id)->setValue(names[i]);
    }
    const auto passwordOf = [](const std::string& name) { return name == "Admin" ? "adminpw" : "pw" + name; };
    const auto logIn = [&](const std::string& from, const std::string& name) {
        const std::int64_t page = r.newSession(from.c_str());
        const auto answer = r.send(from.c_str(), logInPath(page, name, passwordOf(name)), false);
        EXPECT_EQ(jsonOf(answer)["login"]["value"], "1") << from << " as " << name << ": " << answer.raw;
        const std::optional<std::int64_t> fresh = freshIdIn(answer);
        int viewer = -1;
        for (const auto& slot : r.sessions->slots())
            viewer = fresh && slot.id == *fresh ? slot.guiIndex : viewer;
        return std::pair(fresh.value_or(0), viewer);
    };
    // Twelve operators log in, one slot each; every other one logs out by the button, the rest go
    // away logged in. A thirteenth stays logged in and at work.
    for (int i = 0; i < 12; ++i) {
        const std::string from = "10.20.0." + std::to_string(1 + i);
        const auto [id, viewer] = logIn(from, names[static_cast<std::size_t>(i) % names.size()]);
        ASSERT_GE(viewer, 3) << from;
        if (i % 2 == 0) {
            r.send(from.c_str(),
                "/json" + std::to_string(id) + "/{\"" + std::to_string(NOSAVEPARAM_PASSWORD_LOGOUT2_0 + viewer)
                    + "\":{\"new_value\":\"1\"}}",
                false);
            EXPECT_FALSE(r.rig.set->loggedIn[static_cast<std::size_t>(viewer)]) << from << " logged out";
        }
    }
    const std::string keeperName = "nightQx4";
    const auto [keeper, keeperViewer] = logIn("10.20.1.1", keeperName);
    ASSERT_GE(keeperViewer, 3);
    r.now += WebSessions::keepAlive + std::chrono::minutes(1);
    r.send("10.20.1.1", "/json" + std::to_string(keeper) + "/{}", false);

    std::vector<std::int32_t> ids;
    for (const auto& row : r.rig.set->rows()) {
        if (row.param != nullptr && row.param->id >= 0)
            ids.push_back(row.param->id);
    }
    int fresh = 0;
    for (int j = 0; j < 13; ++j) {
        const std::string from = "10.30.0." + std::to_string(1 + j);
        const std::int64_t page = r.newSession(from.c_str());
        int viewer = -1;
        {
            const RequestPeer::Scope peer(from);
            viewer = r.sessions->findSession(page);
        }
        ASSERT_GE(viewer, 3) << from;
        EXPECT_NE(viewer, keeperViewer) << "the operator at work keeps the slot";
        ++fresh;
        EXPECT_FALSE(r.rig.set->loggedIn[static_cast<std::size_t>(viewer)]) << from;
        const std::string s = std::to_string(page);
        for (std::size_t from0 = 0; from0 < ids.size(); from0 += 300) {
            std::string query = "{";
            std::string groups;
            for (std::size_t k = from0; k < std::min(ids.size(), from0 + 300); ++k) {
                query += (k == from0 ? "\"" : ",\"") + std::to_string(ids[k]) + "\":{}";
                std::ostringstream group;
                group << std::uppercase << std::hex << (ids[k] | 0x30000) << "/";
                groups += group.str();
            }
            for (const bool webSocket : {false, true}) {
                for (const std::string& path : {"/json" + s + "/" + query + "}", "/update" + s + "/" + groups}) {
                    const auto c = r.send(from.c_str(), path, webSocket);
                    std::string bytes = c.raw;
                    for (const auto& frame : c.frames)
                        bytes += frame.payload;
                    ASSERT_FALSE(bytes.empty()) << path.substr(0, 40);
                    for (const std::string& name : names) {
                        // "Admin" is also a column's label: as a value it stands alone or after
                        // the row's label.
                        const bool reads = name == "Admin" ? carries(bytes, "\"Admin\"") || carries(bytes, "|Admin")
                                                           : carries(bytes, name);
                        EXPECT_FALSE(reads) << "viewer " << viewer << " at " << from << " reads \"" << name << "\" ("
                                            << (webSocket ? "WebSocket " : "") << path.substr(0, 12) << ")";
                    }
                }
            }
        }
        const auto own = jsonOf(r.send(
            from.c_str(), "/json" + s + "/{\"" + std::to_string(NOPARAM_LoggedInAs_0 + viewer) + "\":{}}", false));
        EXPECT_EQ(own[std::to_string(NOPARAM_LoggedInAs_0 + viewer)].value("value", "?"), "") << own.dump();
    }
    EXPECT_EQ(fresh, 13) << "the thirteenth took the slot of the first fresh page";
    EXPECT_TRUE(r.rig.set->loggedIn[static_cast<std::size_t>(keeperViewer)]) << "the operator at work stays";
}
