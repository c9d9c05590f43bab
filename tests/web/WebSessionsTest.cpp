#include "web/WebSessions.h"
#include "web/RequestPeer.h"
#include "web/UrlNumber.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <limits>
#include <set>
#include <vector>

namespace {

struct RecordingHooks : SessionHooks {
    void sessionCreated(int guiIndex) override { created.push_back(guiIndex); }
    std::vector<int> created;
};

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
            ids.push_back(sessions.createSession());
        for (int i = 0; i < c.operators; ++i)
            hooks.loggedInViewers.insert(2 * i + 3);
        for (int i = 0; i < c.operators; ++i)
            sessions.findSession(ids[static_cast<std::size_t>(i)]); // the operators' polls: now the youngest
        now += c.operatorIdle;

        int made = 0;
        for (int i = 0; i < c.flood; ++i)
            made += sessions.createSession() != WebSessions::noSession ? 1 : 0;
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
    const std::int64_t other = in("10.0.0.9", [&] { return sessions.createSession(); });
    const std::int64_t old = in("10.0.0.5", [&] { return sessions.createSession(); });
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
    const std::int64_t programs = sessions.createSession(); // no peer: the program's own
    const std::int64_t operators = in("10.0.0.5", [&] { return sessions.createSession(); });
    const std::int64_t others = in("10.0.0.9", [&] { return sessions.createSession(); });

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

// Operators first: a browser (or a page in it) that asks for sessions at any pace replaces only
// its own anonymous ones once it holds a few, and a session whose viewer has typed log-in entries
// keeps its slot for a minute against newcomers from elsewhere.
TEST(WebSessionsOperatorsFirst, NewSessionsTakeNoOperatorsSlot)
{
    struct Hooks : SessionHooks {
        void sessionCreated(int) override { }
        bool loggingIn(int guiIndex) override { return guiIndex == typing; }
        int typing = -1;
    } hooks;
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    std::uint64_t next = 1000;
    WebSessions sessions(
        &hooks, [&] { return next += 7; }, [&] { return now; });
    const auto make = [&](const char* from) {
        const RequestPeer::Scope peer(from);
        return sessions.createSession();
    };
    const auto find = [&](const char* from, std::int64_t id) {
        const RequestPeer::Scope peer(from);
        return sessions.findSession(id);
    };
    const std::int64_t operatorId = make("10.0.0.5");
    const int operatorView = find("10.0.0.5", operatorId);
    ASSERT_GE(operatorView, 3);
    // One address asks for a thousand sessions: it churns its own few slots.
    for (int i = 0; i < 1000; ++i)
        ASSERT_NE(make("10.0.0.66"), WebSessions::noSession);
    int held = 0;
    for (const auto& slot : sessions.slots())
        held += slot.peer == "10.0.0.66" ? 1 : 0;
    EXPECT_EQ(held, WebSessions::anonymousPerAddress);
    EXPECT_EQ(find("10.0.0.5", operatorId), operatorView) << "the operator's session survived";

    // The operator types the log-in entries; thirteen addresses asking for sessions replace
    // everyone else's, but not the typing operator's, for a minute.
    hooks.typing = operatorView;
    for (int i = 0; i < 40; ++i)
        make(("10.0.1." + std::to_string(i)).c_str());
    EXPECT_EQ(find("10.0.0.5", operatorId), operatorView);
    now += WebSessions::loginKeep;
    for (int i = 0; i < 40; ++i)
        make(("10.0.2." + std::to_string(i)).c_str());
    EXPECT_EQ(find("10.0.0.5", operatorId), -1) << "a minute without a lookup ends the hold";
}
