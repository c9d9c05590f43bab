#include "web/WebSessions.h"
#include "web/RequestPeer.h"
#include "web/UrlNumber.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <set>
#include <vector>

namespace {

struct RecordingHooks : SessionHooks {
    void sessionCreated(int guiIndex) override { created.push_back(guiIndex); }
    std::vector<int> created;
};

WebSessions::RandomSource sequence(std::deque<std::uint32_t> values)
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
    std::vector<std::int32_t> ids;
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
        std::vector<std::int32_t> ids;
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

// Ids are unique, never 0 and never -1, whatever the generator draws.
TEST(WebSessions, CollisionsZeroAndMinusOneAreNeverHandedOut)
{
    WebSessions sessions(nullptr, sequence({0, 0, 0xFFFFFFFFu, 0x7FFFFFFFu, 0x7FFFFFFFu, 7, 7}));
    std::set<std::int32_t> seen;
    for (int i = 0; i < 7; ++i) {
        const auto id = sessions.createSession();
        EXPECT_GT(id, 0);
        EXPECT_TRUE(seen.insert(id).second) << id;
    }
    EXPECT_EQ(seen, (std::set<std::int32_t>{1, 2, 0x7FFFFFFF, 3, 4, 7, 8}));
}

TEST(WebSessions, DefaultGeneratorGivesUnpredictableIds)
{
    WebSessions a;
    WebSessions b;
    std::set<std::int32_t> ids;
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
    struct Case {
        const char* text;
        std::int32_t value;
    };
    for (const auto& c : std::vector<Case>{{"42", 42}, {"  -17x", -17}, {"+8", 8}, {"", 0}, {"abc", 0},
             {"99999999999999999999", 2147483647}, {"-99999999999999999999", -2147483648}, {"2147483648", 2147483647},
             {"-2147483648", -2147483648}, {"00042", 42}})
        EXPECT_EQ(UrlNumber::read(c.text), c.value) << c.text;
    EXPECT_EQ(UrlNumber::readAfter("/right/10200,1280?7", '?'), 7);
    EXPECT_EQ(UrlNumber::readAfter("/right/10200,1280?7", ','), 1280);
    EXPECT_EQ(UrlNumber::readAfter("/right/", '?'), 0);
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
    std::uint32_t next = 1000;
    WebSessions sessions(
        &hooks, [&] { return next += 7; }, [&] { return now; });
    const auto make = [&](const char* from) {
        const RequestPeer::Scope peer(from);
        return sessions.createSession();
    };
    const auto find = [&](const char* from, std::int32_t id) {
        const RequestPeer::Scope peer(from);
        return sessions.findSession(id);
    };
    const std::int32_t operatorId = make("10.0.0.5");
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
