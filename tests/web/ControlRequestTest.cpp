// The steps around both control APIs: the preparation of the rows for the viewer before a
// request, with its marks in the display histories, and the road of an accepted change from a
// request to the rows, the change queue and the settings file.

#include "ControlRig.h"

#include "dsp/OldSamples.h"
#include "foundation/FaultGuard.h"
#include "params/AutoSave.h"
#include "params/SettingsStore.h"
#include "params/SystemFileOperations.h"
#include "tests/pages/PageRig.h"
#include "tests/support/TemporaryFolder.h"
#include "web/RequestPeer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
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
        std::int32_t session;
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
                        rig.sessions->createSession();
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
// only to an address that holds a session logged in with the right to see the settings (Admin or
// Settings), and to everyone while protection is off. A control request tells its connection
// whether its session is logged in, so that the server never closes such a connection for room.
TEST_F(RoundTrip, LogFilesNeedALoggedInSessionOfTheAddressUnderProtection)
{
    const auto make = [&](const char* from) {
        const RequestPeer::Scope peer(from);
        const std::int32_t id = sessions->createSession();
        return std::pair(id, sessions->findSession(id));
    };
    const auto [operatorId, operatorView] = make("10.0.0.5");
    const auto [guestId, guestView] = make("10.0.0.7");
    EXPECT_TRUE(app->mayReadLogs("10.0.0.9", *sessions)) << "protection off: every client";

    // Protection on: the remote viewer and strangers get bit 1 only.
    rig.set->publishRights(29, 2, 2, false);
    rig.set->publishRights(operatorView, 1030, 1030, true); // Settings
    rig.set->publishRights(guestView, 2, 2, true); // an account without rights
    EXPECT_TRUE(app->mayReadLogs("10.0.0.5", *sessions));
    EXPECT_FALSE(app->mayReadLogs("10.0.0.7", *sessions)) << "logged in without the right";
    EXPECT_FALSE(app->mayReadLogs("10.0.0.9", *sessions)) << "no session at that address";
    rig.set->publishRights(operatorView, 2, 2, false);
    EXPECT_FALSE(app->mayReadLogs("10.0.0.5", *sessions)) << "logged out";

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
