#include "web/WebSessions.h"
#include "web/RequestPeer.h"
#include "web/UrlNumber.h"

#include "SessionSequence.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <random>
#include <set>
#include <vector>

namespace {

struct RecordingHooks : SessionHooks {
    void sessionCreated(int guiIndex) override { created.push_back(guiIndex); }
    std::vector<int> created;
};

// A page's id used at once: it takes its slot.
std::int64_t seated(WebSessions& sessions)
{
    const std::int64_t id = sessions.createSession();
    sessions.findSession(id);
    return id;
}

WebSessions::RandomSource sequence(std::deque<std::uint64_t> values)
{
    return [values]() mutable {
        const auto v = values.front();
        values.pop_front();
        values.push_back(v + 1000);
        return v;
    };
}

TEST(WebSessions, SlotsFillInOrderAndTheOldestIsReplaced)
{
    RecordingHooks hooks;
    WebSessions sessions(&hooks, sequence({100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1100, 1200, 1300, 1400}));
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 13; ++i)
        ids.push_back(sessions.createSession());
    EXPECT_TRUE(hooks.created.empty()) << "an id handed out takes no slot yet";
    for (int i = 0; i < 13; ++i)
        EXPECT_EQ(sessions.findSession(ids[static_cast<std::size_t>(i)]), 2 * i + 3);
    for (int i = 0; i < 13; ++i)
        EXPECT_EQ(sessions.findSession(ids[static_cast<std::size_t>(i)]), 2 * i + 3);
    // The lookups above ran in slot order, so slot 0 is the oldest now.
    sessions.findSession(ids[0]); // ... unless it is looked up again: then slot 1 is the oldest
    const auto fourteenth = sessions.createSession();
    EXPECT_EQ(sessions.findSession(fourteenth), 5);
    EXPECT_EQ(sessions.findSession(ids[1]), -1);
    EXPECT_EQ(sessions.findSession(ids[0]), 3);
    ASSERT_EQ(hooks.created.size(), 14u);
    EXPECT_EQ(hooks.created.back(), 5); // the reused viewer is told, so it is logged out before use
}

// Anonymous requests for new sessions (13 loads of "/objects.js" and more) must not take the slot
// of an operator who is logged in and at work: such a slot is kept, and when every slot is kept
// no session is made. A logged-in session left idle past the keep-alive time, and any session
// that is not logged in, is replaced as before.
TEST(WebSessions, AFloodOfNewSessionsNeverTakesALoggedInOperatorsSlot)
{
    struct LoginHooks : SessionHooks {
        void sessionCreated(int guiIndex) override { loggedInViewers.erase(guiIndex); }
        bool loggedIn(int guiIndex) override { return loggedInViewers.contains(guiIndex); }
        std::set<int> loggedInViewers;
    };
    struct Case {
        const char* what;
        int operators; // logged-in sessions, the first slots
        std::chrono::minutes operatorIdle; // since their last lookup when the flood comes
        int flood;
        bool operatorsKept;
        int floodSessionsMade;
    };
    const Case cases[] = {
        {"one operator at work", 1, std::chrono::minutes(0), 40, true, 40},
        {"every slot an operator at work", 13, std::chrono::minutes(0), 40, true, 0},
        {"twelve operators at work", 12, std::chrono::minutes(9), 40, true, 40},
        {"operators gone idle", 13, std::chrono::minutes(11), 40, false, 40},
    };
    for (const Case& c : cases) {
        LoginHooks hooks;
        auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
        WebSessions sessions(&hooks, sequence({100}), [&] { return now; });
        std::vector<std::int64_t> ids;
        for (int i = 0; i < 13; ++i)
            ids.push_back(seated(sessions));
        for (int i = 0; i < c.operators; ++i)
            hooks.loggedInViewers.insert(2 * i + 3);
        for (int i = 0; i < c.operators; ++i)
            sessions.findSession(ids[static_cast<std::size_t>(i)]); // the operators' polls: now the youngest
        now += c.operatorIdle;

        int made = 0;
        for (int i = 0; i < c.flood; ++i)
            made += sessions.findSession(sessions.createSession()) >= 0 ? 1 : 0;
        EXPECT_EQ(made, c.floodSessionsMade) << c.what;
        for (int i = 0; i < c.operators; ++i) {
            const auto id = ids[static_cast<std::size_t>(i)];
            EXPECT_EQ(sessions.holds(id, 2 * i + 3), c.operatorsKept) << c.what << ", operator " << i;
            EXPECT_EQ(hooks.loggedIn(2 * i + 3), c.operatorsKept) << c.what << ": not logged out";
        }
    }
}

TEST(WebSessions, RemoteSessionNeedsNoSlot)
{
    WebSessions sessions(nullptr, sequence({5}));
    EXPECT_EQ(sessions.findSession(-1), 29);
    EXPECT_EQ(sessions.findSession(0), -1);
    EXPECT_EQ(sessions.findSession(12345), -1);
}

// Ids are unique, 1 to 2^53 - 1 (exact as numbers in the pages' scripts), never 0 and never -1,
// whatever the generator draws: its top eleven bits are dropped and a collision moves on by one,
// past the largest id to 1.
TEST(WebSessions, CollisionsZeroAndMinusOneAreNeverHandedOut)
{
    constexpr std::int64_t largest = WebSessions::largestId;
    static_assert(largest == 9007199254740991); // Number.MAX_SAFE_INTEGER
    WebSessions sessions(nullptr,
        sequence({0, 0, ~std::uint64_t{0}, std::uint64_t{largest}, std::uint64_t{1} << 53, 0xFFE0000000000007u, 7,
            0x1234567890ABCDEFu}));
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 8; ++i)
        ids.push_back(sessions.createSession());
    EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, largest, 3, 4, 7, 8, 0x0014567890ABCDEF}));
}

// A log-in's fresh id: the session keeps its viewer, its slot's age and its address, the old id
// finds nothing from anywhere (its own address included), and the new one only from that
// address. A fresh id is unique like a new one; an id that no slot holds is not renewed.
TEST(WebSessions, AFreshIdRetiresTheOldOneEverywhere)
{
    RecordingHooks hooks;
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    WebSessions sessions(&hooks, sequence({500, 600, 500, 700}), [&] { return now; });
    const auto in = [&](const char* peer, auto&& what) {
        const RequestPeer::Scope scope(peer);
        return what();
    };
    const std::int64_t other = in("10.0.0.9", [&] { return seated(sessions); });
    const std::int64_t old = in("10.0.0.5", [&] { return seated(sessions); });
    ASSERT_EQ(in("10.0.0.5", [&] { return sessions.findSession(old); }), 5);
    in("10.0.0.9", [&] { return sessions.findSession(other); }); // the session of 10.0.0.5 is one older
    const auto before = sessions.slots()[1];

    const std::int64_t fresh = in("10.0.0.5", [&] { return sessions.renewId(old); });
    EXPECT_EQ(fresh, 501) << "drawn 500, held by the other session: the next one up";
    const auto& after = sessions.slots()[1];
    EXPECT_EQ(after.id, fresh);
    EXPECT_EQ(after.guiIndex, before.guiIndex);
    EXPECT_EQ(after.age, before.age) << "a renewal is no lookup";
    EXPECT_EQ(after.peer, "10.0.0.5");
    EXPECT_EQ(hooks.created.size(), 2u) << "the viewer is not logged out: it just logged in";

    for (const char* peer : {"10.0.0.5", "10.0.0.9", "10.0.0.6", "127.0.0.1"})
        EXPECT_EQ(in(peer, [&] { return sessions.findSession(old); }), -1) << peer;
    now += WebSessions::missSpacing; // past the brake those unknown ids set
    EXPECT_EQ(in("10.0.0.6", [&] { return sessions.findSession(fresh); }), -1);
    EXPECT_EQ(in("10.0.0.5", [&] { return sessions.findSession(fresh); }), 5);
    EXPECT_EQ(in("10.0.0.9", [&] { return sessions.findSession(other); }), 3);

    // Nothing to renew: the old id, the remote viewer's, "none".
    for (const std::int64_t id : {old, WebSessions::remoteSessionId, WebSessions::noSession})
        EXPECT_EQ(sessions.renewId(id), WebSessions::noSession) << id;
    EXPECT_EQ(sessions.slots()[1].id, fresh);
}

// Unknown ids from an address (a stale tab, a script, a stranger behind the same router) brake that
// address's unknown ids, never the sessions it holds: the operator's page goes on, and a page
// loaded meanwhile gets the session just made for it. Another address's session, a program-made
// one and further unknown ids stay refused unchecked until the wait is over.
TEST(WebSessions, UnknownIdsFromAnAddressLeaveItsOwnSessionsFound)
{
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    WebSessions sessions(nullptr, sequence({500, 600, 700, 800}), [&] { return now; });
    const auto in = [&](const char* peer, auto&& what) {
        const RequestPeer::Scope scope(peer);
        return what();
    };
    const std::int64_t programs = seated(sessions); // no peer: the program's own
    const std::int64_t operators = in("10.0.0.5", [&] { return seated(sessions); });
    const std::int64_t others = in("10.0.0.9", [&] { return seated(sessions); });

    EXPECT_EQ(in("10.0.0.5", [&] { return sessions.findSession(99); }), -1);
    EXPECT_EQ(sessions.missesChecked(), 1u);
    EXPECT_EQ(in("10.0.0.5", [&] { return sessions.findSession(operators); }), 5) << "the operator's page goes on";
    const std::int64_t reloaded = in("10.0.0.5", [&] { return sessions.createSession(); });
    EXPECT_EQ(in("10.0.0.5", [&] { return sessions.findSession(reloaded); }), 9) << "a page loaded meanwhile";
    for (const std::int64_t id : {std::int64_t{98}, others, programs})
        EXPECT_EQ(in("10.0.0.5", [&] { return sessions.findSession(id); }), -1) << id;
    EXPECT_EQ(sessions.missesChecked(), 1u) << "refused unchecked while the address waits";
    EXPECT_EQ(sessions.refusedUnchecked(), 3u);
    EXPECT_EQ(in("10.0.0.9", [&] { return sessions.findSession(others); }), 7) << "another address is not braked";

    now += WebSessions::missSpacing;
    EXPECT_EQ(in("10.0.0.5", [&] { return sessions.findSession(others); }), -1);
    EXPECT_EQ(sessions.missesChecked(), 2u) << "checked again once the wait is over";
}

TEST(WebSessions, DefaultGeneratorGivesUnpredictableIds)
{
    WebSessions a;
    WebSessions b;
    std::set<std::int64_t> ids;
    for (int i = 0; i < 13; ++i) {
        ids.insert(a.createSession());
        ids.insert(b.createSession());
    }
    // Two tables made in the same second share no id: no time-seeded sequence.
    EXPECT_EQ(ids.size(), 26u);
    EXPECT_EQ(ids.count(0), 0u);
}

TEST(UrlNumber, ReadsSignedDecimalsWithoutOverflow)
{
    constexpr std::int64_t wideMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t wideMin = std::numeric_limits<std::int64_t>::min();
    struct Case {
        const char* text;
        std::int32_t value; // read
        std::int64_t wide; // readWide
    };
    for (const auto& c :
        std::vector<Case>{{"42", 42, 42}, {"  -17x", -17, -17}, {"+8", 8, 8}, {"", 0, 0}, {"abc", 0, 0},
            {"00042", 42, 42}, {"2147483648", 2147483647, 2147483648}, {"-2147483648", -2147483648, -2147483648},
            {"-2147483649", -2147483648, -2147483649}, {"9007199254740991", 2147483647, 9007199254740991},
            {"9223372036854775807", 2147483647, wideMax}, {"9223372036854775808", 2147483647, wideMax},
            {"-9223372036854775808", -2147483648, wideMin}, {"-9223372036854775809", -2147483648, wideMin},
            {"99999999999999999999", 2147483647, wideMax}, {"-99999999999999999999", -2147483648, wideMin}}) {
        EXPECT_EQ(UrlNumber::read(c.text), c.value) << c.text;
        EXPECT_EQ(UrlNumber::readWide(c.text), c.wide) << c.text;
    }
    EXPECT_EQ(UrlNumber::readAfter("/right/10200,1280?7", '?'), 7);
    EXPECT_EQ(UrlNumber::readAfter("/right/10200,1280?7", ','), 1280);
    EXPECT_EQ(UrlNumber::readAfter("/right/", '?'), 0);
    EXPECT_EQ(UrlNumber::readWideAfter("/left/10200?9007199254740991", '?'), 9007199254740991);
    EXPECT_EQ(UrlNumber::readWideAfter("/left/", '?'), 0);
}

} // namespace

namespace {

using namespace std::chrono_literals;

// The program's side of the sessions for the operators-first tests: who is logged in.
struct LogInHooks : SessionHooks {
    void sessionCreated(int guiIndex) override { loggedInViewers.erase(guiIndex); }
    bool loggedIn(int guiIndex) override { return loggedInViewers.contains(guiIndex); }
    std::set<int> loggedInViewers;
};

// A simulated web: the session table with a clock, and clients at addresses of their own.
struct Web {
    Web()
        : sessions(
            &hooks, [this] { return next += 7919; }, [this] { return now; })
    {
    }
    std::int64_t make(const std::string& from)
    {
        const RequestPeer::Scope peer(from);
        return sessions.createSession();
    }
    int find(const std::string& from, std::int64_t id)
    {
        const RequestPeer::Scope peer(from);
        return sessions.findSession(id);
    }
    // A control request of a page: over a channel its connection keeps the mark (`channel`).
    int use(const std::string& from, std::int64_t id, WebSessions::ChannelMark* channel = nullptr)
    {
        const RequestPeer::Scope peer(from);
        const int viewer = sessions.findSession(id);
        if (viewer >= 0) {
            auto mark = sessions.noteWork(id);
            if (channel != nullptr)
                *channel = std::move(mark);
        }
        return viewer;
    }
    int held(const std::string& from) const
    {
        int n = 0;
        for (const auto& slot : sessions.slots())
            n += slot.age != -1 && slot.peer == from ? 1 : 0;
        return n;
    }

    LogInHooks hooks;
    std::uint64_t next = 1;
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1h;
    WebSessions sessions;
};

std::string address(const char* prefix, int i)
{
    return std::string(prefix) + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
}

} // namespace

// A crowd asks for 100 new sessions a second and never uses them (the objects script by the
// hundred), from 10, 500 or 5,000 addresses: the operator's page, which uses its id half a second
// after it got it and then polls over its channel, gets a slot and keeps it for the minute the
// crowd goes on; an application page open before the crowd came keeps its slot too. The ids
// handed out wait outside the slots, the address holding the most giving way when they are full.
TEST(WebSessionsOperatorsFirst, ACrowdOfIdsNeverUsedTakesNoPagesSlot)
{
    for (const int addresses : {10, 500, 5000}) {
        Web web;
        WebSessions::ChannelMark openChannel;
        const std::int64_t open = web.make("192.168.1.5");
        ASSERT_GE(web.use("192.168.1.5", open, &openChannel), 3);
        std::int64_t page = 0;
        WebSessions::ChannelMark channel;
        int crowd = 0;
        int lost = 0;
        for (int tick = 0; tick < 6000; ++tick) { // a minute in steps of 10 ms
            web.make(address("10.1.", crowd++ % addresses));
            if (tick == 1000)
                page = web.make("192.168.1.20");
            if (tick == 1050)
                ASSERT_GE(web.use("192.168.1.20", page, &channel), 3) << addresses << " addresses";
            if (tick > 1050 && tick % 25 == 0)
                lost += web.use("192.168.1.20", page, &channel) < 0 ? 1 : 0;
            if (tick % 25 == 0)
                lost += web.use("192.168.1.5", open, &openChannel) < 0 ? 1 : 0;
            web.now += 10ms;
        }
        EXPECT_EQ(lost, 0) << addresses << " addresses";
        EXPECT_LE(web.sessions.pendingIds(), WebSessions::pendingCount);
    }
}

// One machine asks for 900 unused ids a second for a minute, each from a new address of its IPv6
// /64 (the objects script from one core), so that every address holds one id. A page elsewhere
// (an IPv4 address, a host of another /64) that first uses its id 3 s after it got it gets in,
// wherever in the minute it arrives: the crowd's network gives way with its own ids, and the pool
// keeps its bound. (A host of the crowd's own /64 shares its fate: that network cycles its ids.)
TEST(WebSessionsOperatorsFirst, OneNetworkAskingFromEverNewAddressesCyclesItsOwnIds)
{
    struct Case {
        const char* page;
        int arrivesAtTick; // in steps of 10 ms
    };
    const std::vector<Case> cases = {{"192.168.1.20", 500}, {"2001:db8:5:6::20", 2777}, {"192.168.1.21", 5600}};
    for (const Case& c : cases) {
        Web web;
        std::int64_t page = 0;
        int seated = 0;
        int host = 0;
        for (int tick = 0; tick < 6000; ++tick) { // a minute in steps of 10 ms, 9 ids a step
            for (int i = 0; i < 9; ++i, ++host)
                web.make("2001:db8:1:2:" + std::to_string(host / 10000 % 10000) + ":" + std::to_string(host % 10000)
                    + "::" + std::to_string(1 + host % 7));
            if (tick == c.arrivesAtTick)
                page = web.make(c.page);
            if (tick == c.arrivesAtTick + 300)
                seated = web.use(c.page, page);
            web.now += 10ms;
            if (tick % 100 == 0)
                ASSERT_EQ(web.sessions.checkInvariant(), "") << c.page << ", tick " << tick;
        }
        EXPECT_GE(seated, 3) << c.page << " arriving at " << c.arrivesAtTick / 100.0 << " s";
        EXPECT_EQ(web.sessions.pendingIds(), WebSessions::pendingCount) << "the crowd filled the pool all along";
    }
}

// A stranger at one address takes thirteen sessions and types into each one's log-in row (a
// request of each, touched again now and then): typing lifts no bound, so it holds four slots at
// most, and sessions used by a request now and then are no pages at work; a page from elsewhere
// gets a slot at once, and an open page keeps its own. With four addresses it holds more slots,
// but still none a page at work holds.
TEST(WebSessionsOperatorsFirst, SessionsTouchedNowAndThenKeepNoPageOut)
{
    for (const int strangers : {1, 4}) {
        Web web;
        WebSessions::ChannelMark openChannel;
        const std::int64_t open = web.make("192.168.1.5");
        ASSERT_GE(web.use("192.168.1.5", open, &openChannel), 3);
        std::vector<std::pair<std::string, std::int64_t>> held;
        for (int i = 0; i < 13; ++i) {
            const std::string from = "10.9.9." + std::to_string(1 + i % strangers);
            const std::int64_t id = web.make(from);
            if (web.use(from, id) >= 0)
                held.emplace_back(from, id);
        }
        EXPECT_LE(web.held("10.9.9.1"), WebSessions::anonymousPerAddress) << strangers;
        for (int round = 0; round < 3; ++round) {
            web.now += 20s;
            for (const auto& [from, id] : held)
                web.use(from, id);
        }
        EXPECT_GE(web.use("192.168.1.5", open, &openChannel), 3) << strangers << ": the open page";
        const std::int64_t page = web.make("192.168.1.20");
        EXPECT_GE(web.use("192.168.1.20", page), 3) << strangers << ": a new page";
    }
}

// What keeps a page's slot: its channel open, or its polling over plain HTTP (a request every
// half second, for a second and more); what does not: a channel closed, polling stopped, one
// request now and then. Sessions used once each, a hundred a second from as many addresses, take
// only slots that nothing keeps.
TEST(WebSessionsOperatorsFirst, APageAtWorkIsNotReplacedBySessionsThatNeverWere)
{
    struct Case {
        const char* what;
        bool channel; // its requests come over a channel, which stays open
        std::chrono::milliseconds poll; // 0: no requests after the first
        bool kept;
    };
    const Case cases[] = {
        {"a channel open, polling", true, 250ms, true},
        {"a channel open, idle", true, 0ms, true},
        {"plain polling every half second", false, 500ms, true},
        {"one request a minute", false, 60000ms, false},
        {"a channel closed, no more requests", false, 0ms, false},
    };
    for (const Case& c : cases) {
        Web web;
        WebSessions::ChannelMark channel;
        const std::int64_t page = web.make("192.168.1.20");
        ASSERT_GE(web.use("192.168.1.20", page, &channel), 3);
        if (!c.channel)
            channel.reset();
        // The page's first second of polling, before the crowd.
        for (auto t = 0ms; c.poll > 0ms && c.poll < 1s && t <= 1s; t += c.poll, web.now += c.poll)
            web.use("192.168.1.20", page, c.channel ? &channel : nullptr);
        bool lost = false;
        auto sincePoll = 0ms;
        for (int i = 0; i < 3000; ++i) { // 30 s of a hundred sessions a second, each used once
            const std::string from = address("10.2.", i);
            web.use(from, web.make(from));
            web.now += 10ms;
            sincePoll += 10ms;
            if (c.poll > 0ms && sincePoll >= c.poll) {
                sincePoll = 0ms;
                lost = lost || web.use("192.168.1.20", page, c.channel ? &channel : nullptr) < 0;
            }
        }
        lost = lost || !web.sessions.holds(page, 3);
        EXPECT_EQ(!lost, c.kept) << c.what;
    }
}

// Every slot held by pages at work that are not logged in, from few addresses: a new page waits
// (allInUse, its id kept), and a log-in with it takes the slot of such a page, of the address
// holding the most; slots of logged-in operators in use are never taken, and when they are all
// such, the log-in finds none.
TEST(WebSessionsOperatorsFirst, ALogInTakesTheSlotOfAPageNotLoggedInWhenEveryOneIsAtWork)
{
    Web web;
    std::vector<WebSessions::ChannelMark> channels(13);
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 13; ++i) {
        const std::string from = "10.3.3." + std::to_string(1 + i % 4); // four addresses, at most four each
        ids.push_back(web.make(from));
        ASSERT_GE(web.use(from, ids.back(), &channels[static_cast<std::size_t>(i)]), 3) << i;
    }
    const std::int64_t page = web.make("192.168.1.20");
    EXPECT_EQ(web.find("192.168.1.20", page), WebSessions::allInUse);
    EXPECT_EQ(web.find("192.168.1.20", page), WebSessions::allInUse) << "the id is kept";
    int viewer = 0;
    {
        const RequestPeer::Scope peer("192.168.1.20");
        viewer = web.sessions.seatForLogIn(page);
    }
    ASSERT_GE(viewer, 3);
    EXPECT_EQ(web.held("10.3.3.1"), 3) << "the address holding the most gave way";
    web.hooks.loggedInViewers.insert(viewer);
    EXPECT_EQ(web.use("192.168.1.20", page), viewer);

    // Twelve more log-ins: every slot an operator in use; a further log-in finds none.
    for (int i = 0; i < 12; ++i) {
        const std::string from = "192.168.2." + std::to_string(i);
        const std::int64_t id = web.make(from);
        const RequestPeer::Scope peer(from);
        const int g = web.sessions.seatForLogIn(id);
        ASSERT_GE(g, 3) << i;
        web.hooks.loggedInViewers.insert(g);
    }
    const std::int64_t late = web.make("192.168.3.1");
    const RequestPeer::Scope peer("192.168.3.1");
    EXPECT_EQ(web.sessions.seatForLogIn(late), -1);
    EXPECT_EQ(web.use("192.168.1.20", page), viewer) << "the first log-in kept its slot";
}

// Random sequences of requests from 130 clients, IPv4 and IPv6 (SessionSequence): ids handed out
// by the thousand and never used, pages seated, at work over channels and closed, unknown and
// foreign ids, log-ins with fresh ids and log-outs, quiet times that expire the pending ids, one
// client's pages seated by the dozen. After every step each address's count of pending ids is
// the number it holds, the pool keeps its bound and its order, every id is unique and in range,
// and no session is found from another address. Under AddressSanitizer, any read past the tables
// ends the test as well.
TEST(WebSessionsSequence, EveryStepKeepsTheTablesInvariant)
{
    for (const std::uint32_t seed : {1u, 2u, 3u, 4u}) {
        std::mt19937 random(seed);
        std::vector<std::uint8_t> steps(1500 * webtest::SessionSequence::stepSize);
        for (auto& byte : steps)
            byte = static_cast<std::uint8_t>(random());
        webtest::SessionSequence sequence;
        EXPECT_EQ(sequence.play(steps), "") << "seed " << seed;
        // The sequences reach what they are meant to: the pool overflowed, and pages took slots.
        EXPECT_GT(sequence.handedOut(), 4 * WebSessions::pendingCount) << "seed " << seed;
        EXPECT_GT(sequence.seated(), 100u) << "seed " << seed;
    }
}

// A stranger with four pages at work, and a page of another host of its network: over IPv6, in one
// /64, as over IPv4 at two addresses, the other host gets a slot at once (nine are free) and the
// stranger's pages keep theirs; a fifth page of the stranger waits. A session of one host is found
// from no other host of the /64.
TEST(WebSessionsOperatorsFirst, AnotherHostOfTheStrangersNetworkGetsASession)
{
    struct Case {
        const char* stranger;
        const char* host;
    };
    for (const Case& c : {Case{"192.0.2.66", "192.0.2.20"}, Case{"2001:db8:1:2::66", "2001:db8:1:2::20"},
             Case{"2001:db8:1:2:a:b:c:66", "2001:db8:1:2:e0f:1ff:fe2a:20"}}) {
        Web web;
        std::vector<WebSessions::ChannelMark> channels(4);
        std::vector<std::int64_t> held;
        for (auto& channel : channels) {
            held.push_back(web.make(c.stranger));
            ASSERT_GE(web.use(c.stranger, held.back(), &channel), 3) << c.stranger;
        }
        web.now += 1s;
        const std::int64_t fifth = web.make(c.stranger);
        EXPECT_EQ(web.find(c.stranger, fifth), WebSessions::allInUse) << c.stranger << ": its fifth page waits";
        const std::int64_t page = web.make(c.host);
        EXPECT_GE(web.use(c.host, page), 3) << c.host;
        for (const std::int64_t id : held)
            EXPECT_GE(web.use(c.stranger, id), 3) << c.stranger << ": its pages at work keep their slots";
        web.now += WebSessions::missSpacing;
        EXPECT_EQ(web.find(c.host, held[0]), -1) << c.host << " finds the stranger's session";
        web.now += WebSessions::missSpacing;
        EXPECT_EQ(web.find(c.stranger, page), -1) << c.stranger << " finds the other host's session";
        EXPECT_EQ(web.sessions.checkInvariant(), "");
    }
}

// Ids handed out and never used (a monitoring script fetching the objects script now and then)
// expire after a bounded time, so that the pool never fills over the months; a page's id used
// within that time is seated as before.
TEST(WebSessions, IdsNeverUsedExpire)
{
    Web web;
    for (int minute = 0; minute < 60 * 24 * 7; ++minute) { // a week of one fetch a minute
        web.make("192.0.2.99");
        web.now += 1min;
    }
    EXPECT_LE(web.sessions.pendingIds(), static_cast<std::size_t>(WebSessions::pendingLifetime / 1min) + 1);
    const std::int64_t page = web.make("192.0.2.5");
    web.now += WebSessions::pendingLifetime - 1s;
    EXPECT_GE(web.use("192.0.2.5", page), 3) << "used within its time";
    const std::int64_t late = web.make("192.0.2.5");
    web.now += WebSessions::pendingLifetime;
    EXPECT_EQ(web.find("192.0.2.5", late), -1) << "expired";
    EXPECT_EQ(web.sessions.checkInvariant(), "");
}
