#include "web/ConnectionEviction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = ConnectionEviction::Clock;
using State = ConnectionEviction::State;
using Carried = ConnectionEviction::Carried;
using Kind = RequestQueue::Kind;

PeerAddress::Key client(const std::string& address)
{
    return PeerAddress::parse(address)->key();
}

// A connection of a table case: who, how it stands, what it carried, when it was last active (for
// one whose head is being read: when it was accepted) and when its client's first connection
// opened (seconds before the eviction), and whether its client is known to the decoder.
struct Open {
    const char* name;
    const char* address;
    State state;
    Carried carried = Carried::nothing;
    double idleSeconds = 0;
    double clientSinceSeconds = 1;
    Kind queued = Kind::page;
    bool channel = false;
    bool asked = false; // a request of it was read; implied by what it carried, or one waiting
    bool known = false;
};

// The connections of a table case, opened with their clients' first connections at the times the
// case says.
std::vector<ConnectionEviction::Connection> openAll(
    ConnectionEviction& eviction, const std::vector<Open>& open, Clock::time_point now)
{
    const auto ago = [&](double seconds) {
        return now - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    };
    std::vector<ConnectionEviction::Connection> connections;
    for (const Open& o : open) {
        eviction.opened(client(o.address), eviction.openBy(client(o.address)) == 0 ? ago(o.clientSinceSeconds) : now);
        const bool asked = o.asked || o.carried != Carried::nothing || o.state == State::queued;
        connections.push_back({connections.size(), client(o.address), o.state, o.queued,
            o.channel || o.state == State::channel, asked, o.carried, o.known, ago(o.idleSeconds)});
    }
    return connections;
}

} // namespace

// Which connection makes room for a new one first, case by case. A new connection has carried
// nothing yet: whatever carries requests stays for it (a remote-control channel, a crowd's busy
// channel), but at its client's own bound; connections that carried nothing make room, those held
// open and unused past the grace first, a newcomer's (an operator's browser arriving) last. A
// stranger's closes no connection of a client known to the decoder, nor one whose request head may
// still come (a browser's connection opened a moment before its request) where its client may be a
// browser opening or holding a page; a known client's may close a stranger's such connection, after
// every other.
TEST(ConnectionEviction, TheRightConnectionMakesRoom)
{
    const State finished = State::finished;
    const State intake = State::intake;
    const State channel = State::channel;
    const State queued = State::queued;
    const State busy = State::busy;
    const double headTime = std::chrono::duration<double>(ConnectionEviction::headTime).count();
    const double headDue = headTime + 0.5; // a head that has had its time and not come
    struct Case {
        const char* what;
        std::vector<Open> open;
        std::optional<std::string> ofClient; // at this client's own bound; else at the bound in all
        const char* first; // the connection that goes first; "" for none
        bool arrivingKnown = false; // the new connection's client is known to the decoder
    };
    const std::vector<Case> cases = {
        {"a connection finished with goes first, whoever holds it",
            {{"crowd", "127.1.0.1", channel, Carried::remoteViewer, 9},
                {"done", "127.0.0.1", finished, Carried::webSession, 0.1, 1, Kind::page, false, false, true}},
            {}, "done"},
        {"idle connections of fresh addresses close no remote-control channel, however old it is",
            {{"script's channel", "127.0.0.5", channel, Carried::remoteViewer, 0.9, 600},
                {"idle head", "127.2.0.1", intake, Carried::nothing, headDue, headDue},
                {"idle channel", "127.2.0.2", channel, Carried::nothing, 0.2, 0.2}},
            {}, "idle head"},
        {"... nor a channel that asked only what finds nothing",
            {{"asking channel", "127.0.0.5", channel, Carried::nothing, 5, 600, Kind::page, true, true},
                {"idle channel", "127.2.0.2", channel, Carried::nothing, 0.2, 0.2}},
            {}, "idle channel"},
        {"... nor a crowd's busy channel or waiting request: nothing else, nothing goes",
            {{"crowd A", "127.1.0.1", channel, Carried::remoteViewer, 0.02, 60},
                {"crowd B", "127.1.0.2", queued, Carried::remoteViewer, 0.05, 60, Kind::otherControl, true},
                {"crowd C", "127.1.0.3", queued, Carried::nothing, 0.05, 60, Kind::otherControl, false}},
            {}, ""},
        {"connections held open and unused past the grace go before a newcomer's",
            {{"crowd", "127.1.0.1", channel, Carried::remoteViewer, 9, 60},
                {"operator's head", "127.3.0.1", intake, Carried::nothing, headDue, headDue},
                {"idle head", "127.2.0.1", intake, Carried::nothing, headDue, 11},
                {"idle channel", "127.2.0.2", channel, Carried::nothing, 0.1, 11}},
            {}, "idle head"},
        {"among newcomers, a head past its time goes before a channel, then the longest idle",
            {{"newer head", "127.3.0.1", intake, Carried::nothing, headDue, 4},
                {"older head", "127.3.0.2", intake, Carried::nothing, headDue + 0.3, 4},
                {"channel", "127.3.0.3", channel, Carried::nothing, 3, 3}},
            {}, "older head"},
        {"a head that may still come stays, a crowd's silent channel that asked nothing goes",
            {{"browser's head", "127.3.0.1", intake, Carried::nothing, 0.05, 0.05},
                {"crowd's channel", "127.1.0.1", channel, Carried::nothing, 0.01, 0.01}},
            {}, "crowd's channel"},
        {"... and with nothing else, nothing goes: the stranger's connection is refused",
            {{"browser's head", "127.3.0.1", intake, Carried::nothing, headTime - 0.1, headTime - 0.1},
                {"crowd's head", "127.1.0.1", intake, Carried::nothing, 0.01, 0.01}},
            {}, ""},
        {"a stranger's closes no connection of the machine itself or of a desk, however old and silent",
            {{"machine's channel", "127.0.0.1", channel, Carried::nothing, 9, 60, Kind::page, false, false, true},
                {"desk's head", "127.50.0.7", intake, Carried::nothing, headDue, 60, Kind::page, false, false, true},
                {"crowd's channel", "127.1.0.1", channel, Carried::nothing, 0.1, 0.1}},
            {}, "crowd's channel"},
        {"... and with nothing else, nothing goes",
            {{"machine's channel", "127.0.0.1", channel, Carried::nothing, 9, 60, Kind::page, false, false, true},
                {"crowd's head", "127.1.0.1", intake, Carried::nothing, 0.1, 0.1}},
            {}, ""},
        {"a head that may still come goes where its client held connections open unused past the grace",
            {{"browser's head", "127.3.0.1", intake, Carried::nothing, 0.05, 0.05},
                {"silent client's head", "127.2.0.1", intake, Carried::nothing, 0.1, 11}},
            {}, "silent client's head"},
        {"... and where its client carried only the remote-control viewer's requests",
            {{"browser's head", "127.3.0.1", intake, Carried::nothing, 0.05, 0.05},
                {"crowd's channel", "127.1.0.1", channel, Carried::remoteViewer, 0.02, 60},
                {"crowd's head", "127.1.0.1", intake, Carried::nothing, 0.1, 60}},
            {}, "crowd's head"},
        {"a known client's closes a stranger's head that may still come, after every other",
            {{"crowd's head", "127.1.0.1", intake, Carried::nothing, 0.1, 0.1},
                {"crowd's channel", "127.1.0.2", channel, Carried::nothing, 0.01, 0.01}},
            {}, "crowd's channel", true},
        {"... and a stranger's before one of another known client",
            {{"desk's channel", "127.50.0.7", channel, Carried::nothing, 9, 60, Kind::page, false, false, true},
                {"other desk's head", "127.50.0.8", intake, Carried::nothing, 0.1, 0.1, Kind::page, false, false, true},
                {"crowd's head", "127.1.0.1", intake, Carried::nothing, 0.1, 0.1}},
            {}, "crowd's head", true},
        {"an operator over IPv6 among idle connections of its /64: each host a client of its own",
            {{"crowd", "2001:db8:1:2::66", intake, Carried::nothing, headDue, 60},
                {"operator's head", "2001:db8:1:2::20", intake, Carried::nothing, headDue + 0.5, headDue + 0.5}},
            {}, "crowd"},
        {"a browser with a page open keeps the connection it opened ahead longer than newcomers theirs",
            {{"page's channel", "127.3.0.9", channel, Carried::webSession, 0.2, 300},
                {"opened ahead", "127.3.0.9", intake, Carried::nothing, 200, 300},
                {"newcomer", "127.1.0.1", intake, Carried::nothing, headDue, headDue}},
            {}, "newcomer"},
        {"a client holding more connections than a browser opens makes room before others of its standing",
            {{"lone", "127.5.0.1", channel, Carried::nothing, 8, 60},
                {"many 1", "127.5.0.2", channel, Carried::nothing, 1, 60},
                {"many 2", "127.5.0.2", channel, Carried::nothing, 2, 60},
                {"many 3", "127.5.0.2", channel, Carried::nothing, 3, 60},
                {"many 4", "127.5.0.2", channel, Carried::nothing, 4, 60},
                {"many 5", "127.5.0.2", channel, Carried::nothing, 5, 60},
                {"many 6", "127.5.0.2", channel, Carried::nothing, 6, 60},
                {"many 7", "127.5.0.2", channel, Carried::nothing, 7, 60}},
            {}, "many 7"},
        {"at its own bound a client gives up one of its own, even its session's",
            {{"crowd", "127.1.0.1", channel, Carried::nothing, 9, 60},
                {"own channel", "127.6.0.1", channel, Carried::webSession, 0.5, 60}},
            std::string("127.6.0.1"), "own channel"},
        {"... one that carried nothing first, its head due or not",
            {{"own channel", "127.6.0.1", channel, Carried::webSession, 0.5, 60},
                {"own head", "127.6.0.1", intake, Carried::nothing, 0.1, 60}},
            std::string("127.6.0.1"), "own head"},
        {"what must stay never goes: served, a plain page request, a logged-in viewer's",
            {{"served", "127.7.0.1", busy, Carried::nothing, 9, 60},
                {"page request", "127.7.0.2", queued, Carried::nothing, 9, 60, Kind::page, false},
                {"operator's channel", "127.7.0.3", channel, Carried::loggedIn, 9, 60},
                {"operator's request", "127.7.0.4", queued, Carried::nothing, 9, 60, Kind::operatorControl, true}},
            std::string("127.7.0.3"), ""},
    };
    for (const Case& c : cases) {
        const auto now = Clock::time_point{} + 1h;
        ConnectionEviction eviction({64, 8});
        const auto connections = openAll(eviction, c.open, now);
        ASSERT_EQ(eviction.checkInvariant(connections), "") << c.what;
        const auto order = eviction.victims(
            connections, c.ofClient ? std::optional(client(*c.ofClient)) : std::nullopt, c.arrivingKnown, now);
        const std::string first = order.empty() ? "" : c.open[order.front()].name;
        EXPECT_EQ(first, c.first) << c.what;
        for (const auto id : order) {
            EXPECT_NE(connections[id].state, State::busy) << c.what;
            EXPECT_NE(connections[id].carried, Carried::loggedIn) << c.what;
            if (c.ofClient) {
                EXPECT_EQ(connections[id].client, client(*c.ofClient)) << c.what;
                continue;
            }
            EXPECT_FALSE(ConnectionEviction::carriesRequests(connections[id])) << c.what;
            if (connections[id].state == State::finished)
                continue; // its reply written: it goes first, whoever holds it
            const bool headMayCome = connections[id].state == State::intake
                && now - connections[id].lastActivity < ConnectionEviction::headTime;
            // Its client may be a browser: its connections carried nothing within the grace of
            // the first, or carried a page's session.
            bool carriedNothing = true;
            bool carriedPage = false;
            double since = 0;
            for (const Open& o : c.open) {
                if (o.address != std::string(c.open[id].address))
                    continue;
                carriedNothing = carriedNothing && o.carried == Carried::nothing && o.state != queued;
                carriedPage = carriedPage || o.carried >= Carried::webSession;
                since = std::max(since, o.clientSinceSeconds);
            }
            const double grace = std::chrono::duration<double>(ConnectionEviction::newcomerGrace).count();
            const bool mayBeBrowser = (carriedNothing && since < grace) || carriedPage;
            EXPECT_FALSE(connections[id].known && headMayCome) << c.what << ": " << c.open[id].name;
            EXPECT_TRUE(c.arrivingKnown || !(connections[id].known || (headMayCome && mayBeBrowser)))
                << c.what << ": " << c.open[id].name;
        }
    }
}

// A client whose last connection closed is, back within the grace, the client it was: what its
// connections carried and when its first opened. So a crowd's channel closed to make room and opened
// anew at once is no newcomer whose head a stranger's arrival must spare (a crowd whose channels
// came back as newcomers filled every place a browser arriving during it could have taken), a
// client holding silent connections renews no grace by closing them all, and a reloaded page keeps
// its rank. Back after the grace, or forgotten beyond the bound, it is a newcomer again.
TEST(ConnectionEviction, AClientBackWithinTheGraceIsTheClientItWas)
{
    const State intake = State::intake;
    const State channel = State::channel;
    const double headTime = std::chrono::duration<double>(ConnectionEviction::headTime).count();
    const double grace = std::chrono::duration<double>(ConnectionEviction::newcomerGrace).count();
    // An earlier life of a client: a connection opened and closed, seconds before the eviction.
    struct Life {
        const char* address;
        Carried carried;
        double openedAgo;
        double closedAgo;
    };
    struct Case {
        const char* what;
        std::vector<Life> lives; // in the order they closed
        std::vector<Open> open; // opened after them
        const char* first; // the connection that goes first for a stranger's; "" for none
        std::vector<std::string> stay = {}; // never among those that may go
        std::size_t remembered = 4096;
    };
    const std::vector<Case> cases = {
        {"a crowd's channel opened anew loses its head to a stranger's arrival, a browser's head stays",
            {{"127.1.0.1", Carried::remoteViewer, 30, 0.2}},
            {{"browser's head", "127.3.0.1", intake, Carried::nothing, 0.3, 0.3},
                {"crowd's head", "127.1.0.1", intake, Carried::nothing, 0.1, 0.1}},
            "crowd's head", {"browser's head"}},
        {"... but back after the grace it is a newcomer again, its head spared",
            {{"127.1.0.1", Carried::remoteViewer, 30, grace + 0.5}},
            {{"browser's head", "127.3.0.1", intake, Carried::nothing, 0.3, 0.3},
                {"crowd's head", "127.1.0.1", intake, Carried::nothing, 0.1, 0.1}},
            ""},
        {"... and so where it was forgotten for clients gone after it, beyond the bound",
            {{"127.1.0.1", Carried::remoteViewer, 30, 0.4}, {"127.1.0.2", Carried::remoteViewer, 30, 0.3}},
            {{"browser's head", "127.3.0.1", intake, Carried::nothing, 0.3, 0.3},
                {"crowd's head", "127.1.0.1", intake, Carried::nothing, 0.1, 0.1}},
            "", {}, 1},
        {"silent connections closed and opened anew renew no grace", {{"127.2.0.1", Carried::nothing, grace + 2, 0.5}},
            {{"browser's head", "127.3.0.1", intake, Carried::nothing, 0.3, 0.3},
                {"held open", "127.2.0.1", intake, Carried::nothing, 0.2, 0.2}},
            "held open", {"browser's head"}},
        {"a page reloaded stands above a newcomer, its silent channel older",
            {{"127.3.0.9", Carried::webSession, 60, 0.5}},
            {{"reloaded page's", "127.3.0.9", channel, Carried::nothing, 0.4, 0.4},
                {"newcomer's", "127.4.0.1", channel, Carried::nothing, 0.1, 0.1}},
            "newcomer's"},
        {"... and its head that may still come is spared as a browser's", {{"127.3.0.9", Carried::webSession, 60, 0.5}},
            {{"reloaded page's head", "127.3.0.9", intake, Carried::nothing, 0.4, 0.4},
                {"idle", "127.2.0.1", intake, Carried::nothing, headTime + 1, grace + 5}},
            "idle", {"reloaded page's head"}},
    };
    for (const Case& c : cases) {
        const auto now = Clock::time_point{} + 1h;
        const auto ago = [&](double seconds) {
            return now - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        };
        ConnectionEviction eviction({64, 8, c.remembered});
        for (const Life& life : c.lives)
            eviction.opened(client(life.address), ago(life.openedAgo));
        for (const Life& life : c.lives)
            eviction.closed(client(life.address), life.carried, ago(life.closedAgo));
        const auto connections = openAll(eviction, c.open, now);
        ASSERT_EQ(eviction.checkInvariant(connections), "") << c.what;
        const auto order = eviction.victims(connections, std::nullopt, false, now);
        const std::string first = order.empty() ? "" : c.open[order.front()].name;
        EXPECT_EQ(first, c.first) << c.what;
        for (const auto id : order)
            EXPECT_EQ(std::count(c.stay.begin(), c.stay.end(), c.open[id].name), 0)
                << c.what << ": " << c.open[id].name;
    }
}

// Connections carrying requests hold at most all but an eighth of the bound. When a first
// request would carry one more (`arriving`, described as carrying it), one that stands below it
// makes room: a stranger's for a known client's, else one whose client carried less, the lowest
// first; else the arriving one goes itself. So an operator's page arriving during a crowd of busy
// channels takes the place of a crowd's channel, the operator's script from the machine itself or a
// desk takes one too and keeps its own, and a crowd's new channel takes none that is at work, the
// crowd's or a script's, wherever it is. Below the bound nothing goes.
TEST(ConnectionEviction, ARequestBeyondItsPlacesTakesThatOfOneBelowIt)
{
    const State channel = State::channel;
    const State queued = State::queued;
    struct Case {
        const char* what;
        int crowd; // a crowd's busy channels (a request of each waiting), the first the longest idle
        std::vector<Open> open;
        const char* first;
        std::vector<std::string> stay = {}; // never among those that may go
        Carried crowdCarried = Carried::remoteViewer; // what the crowd's channels carried
    };
    const std::vector<Case> cases = {
        {"below the bound nothing goes", 13,
            {{"arriving", "127.0.0.1", queued, Carried::nothing, 0, 0.1, Kind::sessionControl, true}}, ""},
        {"an operator's page arriving takes the place of a crowd's channel", 13,
            {{"another of the crowd", "127.1.1.1", channel, Carried::remoteViewer, 0.5, 60},
                {"arriving", "127.3.0.1", queued, Carried::nothing, 0, 0.1, Kind::sessionControl, true}},
            "crowd 0"},
        {"a crowd's new channel takes no place of the crowd's at work, nor of a page's: it goes itself", 13,
            {{"page's channel", "127.3.0.1", channel, Carried::webSession, 30, 300},
                {"arriving", "127.1.2.1", queued, Carried::nothing, 0, 0.1, Kind::otherControl, true}},
            "arriving", {"page's channel"}},
        {"... nor of a script's at an address without an account, however long idle", 13,
            {{"script's channel", "127.0.0.5", channel, Carried::remoteViewer, 5, 600},
                {"arriving", "127.1.2.1", queued, Carried::nothing, 0, 0.1, Kind::otherControl, true}},
            "arriving", {"script's channel"}},
        {"... nor of the machine itself's or a desk's, even arriving with a page's session", 12,
            {{"machine's script", "127.0.0.1", channel, Carried::remoteViewer, 5, 600, Kind::page, true, true, true},
                {"desk's script", "127.50.0.7", channel, Carried::remoteViewer, 4, 600, Kind::page, true, true, true},
                {"arriving", "127.1.2.1", queued, Carried::nothing, 0, 0.1, Kind::sessionControl, true}},
            "crowd 0", {"machine's script", "desk's script"}},
        {"the operator's script arriving from the machine itself takes the place of a crowd's", 13,
            {{"another of the crowd", "127.1.1.1", channel, Carried::remoteViewer, 0.5, 60},
                {"arriving", "127.0.0.1", queued, Carried::nothing, 0, 0.1, Kind::otherControl, true, true, true}},
            "crowd 0"},
        {"... and from a desk, a stranger's even where a page's, never another desk's script", 13,
            {{"desk's script", "127.50.0.8", channel, Carried::remoteViewer, 9, 600, Kind::page, true, true, true},
                {"arriving", "127.50.0.7", queued, Carried::nothing, 0, 0.1, Kind::otherControl, true, true, true}},
            "crowd 0", {"desk's script"}, Carried::webSession},
        {"a channel asking only what finds nothing goes before any crowd's", 13,
            {{"arriving", "127.1.3.1", queued, Carried::nothing, 0, 0.1, Kind::sessionControl, true},
                {"asking what finds nothing", "127.3.0.1", channel, Carried::nothing, 0.1, 1, Kind::page, true, true}},
            "asking what finds nothing"},
        {"... the arriving one itself when it asks so", 14,
            {{"arriving", "127.3.0.2", queued, Carried::nothing, 0, 0.1, Kind::page, true, true}}, "arriving"},
        {"a logged-in viewer's, arriving or there, never goes: the crowd's does", 13,
            {{"operator's", "127.7.0.3", channel, Carried::loggedIn, 30, 60},
                {"arriving", "127.7.0.3", queued, Carried::loggedIn, 0, 60, Kind::operatorControl, true}},
            "crowd 0"},
    };
    std::vector<std::string> crowdNames;
    std::vector<std::string> crowdAddresses;
    for (int n = 0; n < 14; ++n) {
        crowdNames.push_back("crowd " + std::to_string(n));
        crowdAddresses.push_back("127.1.0." + std::to_string(1 + n));
    }
    for (const Case& c : cases) {
        const auto now = Clock::time_point{} + 1h;
        ConnectionEviction eviction({16, 8});
        ASSERT_EQ(eviction.requestPlaces(), 14u);
        std::vector<Open> open;
        for (std::size_t n = 0; n < static_cast<std::size_t>(c.crowd); ++n)
            open.push_back({crowdNames[n].c_str(), crowdAddresses[n].c_str(), queued, c.crowdCarried,
                1.0 - 0.01 * static_cast<double>(n), 60, Kind::otherControl, true});
        open.insert(open.end(), c.open.begin(), c.open.end());
        const auto connections = openAll(eviction, open, now);
        ASSERT_EQ(eviction.checkInvariant(connections), "") << c.what;
        const auto arriving = static_cast<std::size_t>(std::find_if(open.begin(), open.end(), [](const Open& o) {
            return std::string(o.name) == "arriving";
        }) - open.begin());
        const auto order = eviction.requestPlaceVictims(connections, arriving, now);
        const std::string first = order.empty() ? "" : open[order.front()].name;
        EXPECT_EQ(first, c.first) << c.what;
        for (const auto id : order) {
            EXPECT_TRUE(ConnectionEviction::carriesRequests(connections[id])) << c.what;
            EXPECT_NE(connections[id].carried, Carried::loggedIn) << c.what;
            EXPECT_NE(connections[id].queued, Kind::operatorControl) << c.what;
            EXPECT_TRUE(connections[arriving].known || !connections[id].known) << c.what << ": " << open[id].name;
            EXPECT_EQ(std::count(c.stay.begin(), c.stay.end(), open[id].name), 0) << c.what << ": " << open[id].name;
        }
        const auto itself = std::find(order.begin(), order.end(), arriving);
        EXPECT_TRUE(itself == order.end() || itself + 1 == order.end()) << c.what << ": the arriving one last";
    }
}

// The bounds: a client at its own bound needs one of its own to go, the server at its bound in all
// one of anybody's; a client counts whole addresses, so hosts of one IPv6 /64 and IPv4 addresses
// alike each have their own bound.
TEST(ConnectionEviction, BoundsCountEachWholeAddress)
{
    ConnectionEviction eviction({6, 2});
    const auto now = Clock::time_point{} + 1h;
    for (const char* address : {"2001:db8:1:2::66", "2001:db8:1:2::66", "127.0.0.1"})
        eviction.opened(client(address), now);
    EXPECT_EQ(eviction.roomFor(client("2001:db8:1:2::66")), ConnectionEviction::Room::ofClient);
    EXPECT_EQ(eviction.roomFor(client("2001:db8:1:2::20")), ConnectionEviction::Room::free);
    EXPECT_EQ(eviction.roomFor(client("127.0.0.1")), ConnectionEviction::Room::free);
    for (const char* address : {"2001:db8:1:2::20", "2001:db8:1:2::21", "10.0.0.1"})
        eviction.opened(client(address), now);
    EXPECT_EQ(eviction.roomFor(client("10.0.0.2")), ConnectionEviction::Room::ofAnyone);
    eviction.closed(client("2001:db8:1:2::21"), Carried::nothing, now);
    EXPECT_EQ(eviction.roomFor(client("10.0.0.2")), ConnectionEviction::Room::free);
    eviction.closed(client("192.0.2.9"), Carried::nothing, now); // never opened: nothing changes
    EXPECT_EQ(eviction.open(), 5u);
}

// Random connections opening, changing state and closing from 300 clients (IPv4 and IPv6, a few of
// them known to the decoder), with room made at both bounds as the server makes it, and first
// requests read that make a place among the connections carrying requests: after every step the
// counts per client are what the connections hold, the bounds hold, and a victim is never one that
// must stay, nor one of another client at a client's own bound, nor, for a new connection of
// another client, one carrying requests, nor for a stranger's one of a known client or one whose
// head may still come where its client is new within the grace and never carried anything (a model
// of the clients' lives, kept beside the table, says which); a first request closes only itself or
// one carrying requests, never a known client's for a stranger's, and a stranger's remote-control
// request, from a client that never carried anything, closes no channel that carried requests of
// the remote-control viewer or more. The table
// remembers 16 of the clients gone at most: it meets that bound.
TEST(ConnectionEviction, EveryStepKeepsTheCountsTrue)
{
    for (const std::uint32_t seed : {11u, 12u, 13u}) {
        std::mt19937 random(seed);
        const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
        auto now = Clock::time_point{} + 1h;
        constexpr std::size_t rememberedBound = 16;
        ConnectionEviction eviction({48, 6, rememberedBound});
        std::vector<ConnectionEviction::Connection> open;
        // A client's life as a browser's would count it: from its first connection, on through
        // returns within the grace of its last connection's close.
        struct Life {
            Clock::time_point since;
            bool carried = false; // something, at any time of the life
            std::size_t count = 0;
            Clock::time_point gone;
        };
        std::unordered_map<PeerAddress::Key, Life> lives;
        const auto newAndSilent = [&](const PeerAddress::Key& who) {
            const Life& life = lives.at(who);
            return !life.carried && now - life.since < ConnectionEviction::newcomerGrace;
        };
        std::size_t mostRemembered = 0;
        const auto address = [](int n) {
            return n % 2 == 0 ? "10.1." + std::to_string(n / 200) + "." + std::to_string(1 + n % 200)
                              : "2001:db8:1:2::" + std::to_string(1 + n);
        };
        const auto known = [](int n) { return n % 25 == 0; };
        const auto close = [&](std::size_t at) {
            eviction.closed(open[at].client, open[at].carried, now);
            Life& life = lives.at(open[at].client);
            if (--life.count == 0)
                life.gone = now;
            open.erase(open.begin() + static_cast<std::ptrdiff_t>(at));
        };
        const auto number = [&] {
            for (auto& c : open)
                c.id = static_cast<std::size_t>(&c - open.data());
        };
        // Finished with, or neither being served, nor a plain page request, nor a logged-in
        // viewer's.
        const auto mustStay = [](const ConnectionEviction::Connection& victim) {
            return victim.state == State::busy
                || (victim.state == State::queued && victim.queued == Kind::page && !victim.channel)
                || (victim.state != State::finished
                    && (victim.carried == Carried::loggedIn
                        || (victim.state == State::queued && victim.queued == Kind::operatorControl)));
        };
        const auto headMayCome = [&](const ConnectionEviction::Connection& c) {
            return c.state == State::intake && now - c.lastActivity < ConnectionEviction::headTime;
        };
        int refused = 0;
        int madePlace = 0;
        int wentItself = 0;
        // A place is made when the request carries one more than their places hold.
        const auto firstRequest = [&](std::size_t at, int step) {
            auto& c = open[at];
            if (c.asked || c.state == State::busy)
                return;
            c.asked = true;
            c.state = State::queued;
            c.queued = static_cast<Kind>(pick(4));
            c.lastActivity = now;
            if (!ConnectionEviction::carriesRequests(c)) {
                c.state = State::finished; // a plain request, answered at once
                return;
            }
            number();
            const auto order = eviction.requestPlaceVictims(open, at, now);
            if (order.empty())
                return;
            ++madePlace;
            const auto& victim = open[order.front()];
            ASSERT_FALSE(mustStay(victim)) << "seed " << seed << ", step " << step;
            ASSERT_TRUE(ConnectionEviction::carriesRequests(victim)) << "seed " << seed << ", step " << step;
            if (order.front() == at) {
                ++wentItself;
            } else {
                ASSERT_TRUE(c.known || !victim.known) << "seed " << seed << ", step " << step;
                // A client back within the grace ranks by what it carried before: one that never
                // carried anything is a viewer alone.
                const bool aloneAsViewer = !c.known && c.queued == Kind::otherControl && c.carried == Carried::nothing
                    && eviction.openBy(c.client) == 1 && !lives.at(c.client).carried;
                ASSERT_TRUE(!aloneAsViewer || victim.carried == Carried::nothing)
                    << "seed " << seed << ", step " << step;
            }
            close(order.front());
        };
        for (int step = 0; step < 5000; ++step) {
            switch (pick(13)) {
            case 0:
            case 1:
            case 8: { // a connection arrives; room is made when a bound is reached
                const int n = pick(300);
                const auto who = client(address(n));
                const auto room = eviction.roomFor(who);
                if (room != ConnectionEviction::Room::free) {
                    number();
                    const auto ofClient
                        = room == ConnectionEviction::Room::ofClient ? std::optional(who) : std::nullopt;
                    const auto order = eviction.victims(open, ofClient, known(n), now);
                    if (order.empty()) {
                        ++refused;
                        break;
                    }
                    const auto& victim = open[order.front()];
                    ASSERT_FALSE(mustStay(victim)) << "seed " << seed << ", step " << step;
                    ASSERT_TRUE(!ofClient || victim.client == *ofClient) << "seed " << seed << ", step " << step;
                    ASSERT_TRUE(ofClient || !ConnectionEviction::carriesRequests(victim))
                        << "seed " << seed << ", step " << step;
                    ASSERT_TRUE(ofClient || known(n) || victim.state == State::finished
                        || !(victim.known || (headMayCome(victim) && newAndSilent(victim.client))))
                        << "seed " << seed << ", step " << step;
                    ASSERT_TRUE(ofClient || !(victim.known && headMayCome(victim)))
                        << "seed " << seed << ", step " << step;
                    close(order.front());
                }
                eviction.opened(who, now);
                Life& life = lives[who];
                if (life.count == 0
                    && (life.since == Clock::time_point{} || now - life.gone >= ConnectionEviction::newcomerGrace))
                    life = {now};
                ++life.count;
                open.push_back({0, who, State::intake, Kind::page, false, false, Carried::nothing, known(n), now});
                break;
            }
            case 2: // a connection ends
                if (!open.empty())
                    close(static_cast<std::size_t>(pick(static_cast<int>(open.size()))));
                break;
            case 3: { // a connection goes on: another state, more carried
                if (open.empty())
                    break;
                auto& c = open[static_cast<std::size_t>(pick(static_cast<int>(open.size())))];
                c.state = static_cast<State>(pick(5));
                c.queued = static_cast<Kind>(pick(4));
                c.channel = c.channel || pick(2) == 0;
                c.asked = c.asked || c.state == State::queued;
                c.carried = std::max(c.carried, static_cast<Carried>(pick(4)));
                if (c.state == State::intake && (c.asked || c.carried != Carried::nothing))
                    c.state = State::channel; // only a channel reads again after a request
                if (c.carried != Carried::nothing)
                    c.asked = true;
                c.lastActivity = now;
                break;
            }
            case 4:
            case 9:
            case 10:
            case 11: // the first request of a connection is read
                if (!open.empty())
                    firstRequest(static_cast<std::size_t>(pick(static_cast<int>(open.size()))), step);
                break;
            case 12: // a crowd's connections ask, each that has not yet
                for (std::size_t at = 0; at < open.size(); ++at) {
                    if (!open[at].asked)
                        firstRequest(at, step);
                }
                break;
            default: now += std::chrono::milliseconds(pick(3000)); break;
            }
            ASSERT_EQ(eviction.checkInvariant(open), "") << "seed " << seed << ", step " << step;
            for (const auto& c : open) {
                if (c.carried != Carried::nothing || (c.state == State::queued && c.queued != Kind::page))
                    lives.at(c.client).carried = true;
            }
            mostRemembered = std::max(mostRemembered, eviction.remembered());
        }
        EXPECT_EQ(mostRemembered, rememberedBound) << "seed " << seed;
        EXPECT_GT(refused + static_cast<int>(eviction.open()), 40) << "the bounds were reached, seed " << seed;
        EXPECT_GT(madePlace, wentItself) << "connections carrying requests reached theirs, seed " << seed;
        EXPECT_GT(wentItself, 0) << "a first request found none below it, seed " << seed;
    }
}
