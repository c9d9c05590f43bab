#include "web/ConnectionEviction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <string>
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

// A connection of a table case: who, how it stands, what it carried, when it was last active and
// when its client's first connection opened (seconds before the eviction).
struct Open {
    const char* name;
    const char* address;
    State state;
    Carried carried = Carried::nothing;
    double idleSeconds = 0;
    double clientSinceSeconds = 1;
    Kind queued = Kind::page;
    bool channel = false;
};

} // namespace

// Which connection makes room first, case by case. The operator arriving during a crowd (no page
// of the decoder open before) is a newcomer whose connections carried nothing yet: its connections
// stay while the crowd's make room, and only connections held open and unused for longer than the
// grace go before a crowd's.
TEST(ConnectionEviction, TheRightConnectionMakesRoom)
{
    const State finished = State::finished;
    const State intake = State::intake;
    const State channel = State::channel;
    const State queued = State::queued;
    const State busy = State::busy;
    struct Case {
        const char* what;
        std::vector<Open> open;
        std::optional<std::string> ofClient; // at this client's own bound; else at the bound in all
        const char* first; // the connection that goes first; "" for none
    };
    const std::vector<Case> cases = {
        {"a connection finished with goes first, whoever holds it",
            {{"crowd", "127.1.0.1", channel, Carried::remoteViewer, 9},
                {"done", "127.0.0.1", finished, Carried::webSession, 0.1}},
            {}, "done"},
        {"an operator arriving during a crowd of busy channels keeps its fresh connections",
            {{"crowd A", "127.1.0.1", channel, Carried::remoteViewer, 0.02, 60},
                {"crowd B", "127.1.0.2", channel, Carried::remoteViewer, 0.01, 60},
                {"crowd C", "127.1.0.3", queued, Carried::remoteViewer, 0.05, 60, Kind::otherControl, true},
                {"operator's head", "127.0.0.1", intake, Carried::nothing, 0.3, 0.3},
                {"operator's channel", "127.0.0.1", channel, Carried::nothing, 0.2, 0.3}},
            {}, "crowd C"},
        {"an operator arriving over IPv6 among a crowd of its /64",
            {{"crowd", "2001:db8:1:2::66", channel, Carried::remoteViewer, 0.01, 60},
                {"operator's head", "2001:db8:1:2::20", intake, Carried::nothing, 0.5, 0.5}},
            {}, "crowd"},
        {"connections held open and unused past the grace go before a crowd's",
            {{"crowd", "127.1.0.1", channel, Carried::remoteViewer, 9, 60},
                {"idle head", "127.2.0.1", intake, Carried::nothing, 0.1, 11},
                {"idle channel", "127.2.0.2", channel, Carried::nothing, 0.1, 11}},
            {}, "idle head"},
        {"among newcomers, a head not complete goes before a channel, then the longest idle",
            {{"newer head", "127.3.0.1", intake, Carried::nothing, 0.1, 2},
                {"older head", "127.3.0.2", intake, Carried::nothing, 0.4, 2},
                {"channel", "127.3.0.3", channel, Carried::nothing, 3, 3}},
            {}, "older head"},
        {"a browser with a page open keeps its idle connection ahead of a crowd",
            {{"page's channel", "127.0.0.1", channel, Carried::webSession, 0.2, 300},
                {"opened ahead", "127.0.0.1", intake, Carried::nothing, 200, 300},
                {"crowd", "127.1.0.1", channel, Carried::remoteViewer, 0.01, 60}},
            {}, "crowd"},
        {"a waiting request of a page's session counts as one",
            {{"session's request", "127.4.0.1", queued, Carried::nothing, 5, 60, Kind::sessionControl, true},
                {"remote viewer", "127.4.0.2", channel, Carried::remoteViewer, 0.01, 60}},
            {}, "remote viewer"},
        {"a client holding more connections than a browser opens makes room before others of its standing",
            {{"lone", "127.5.0.1", channel, Carried::remoteViewer, 8, 60},
                {"many 1", "127.5.0.2", channel, Carried::remoteViewer, 1, 60},
                {"many 2", "127.5.0.2", channel, Carried::remoteViewer, 2, 60},
                {"many 3", "127.5.0.2", channel, Carried::remoteViewer, 3, 60},
                {"many 4", "127.5.0.2", channel, Carried::remoteViewer, 4, 60},
                {"many 5", "127.5.0.2", channel, Carried::remoteViewer, 5, 60},
                {"many 6", "127.5.0.2", channel, Carried::remoteViewer, 6, 60},
                {"many 7", "127.5.0.2", channel, Carried::remoteViewer, 7, 60}},
            {}, "many 7"},
        {"at its own bound a client gives up one of its own, even its session's",
            {{"crowd", "127.1.0.1", channel, Carried::nothing, 9, 60},
                {"own channel", "127.6.0.1", channel, Carried::webSession, 0.5, 60},
                {"own head", "127.6.0.1", intake, Carried::nothing, 0.1, 60}},
            std::string("127.6.0.1"), "own head"},
        {"what must stay never goes: served, a plain page request, a logged-in viewer's",
            {{"served", "127.7.0.1", busy, Carried::nothing, 9, 60},
                {"page request", "127.7.0.2", queued, Carried::nothing, 9, 60, Kind::page, false},
                {"operator's channel", "127.7.0.3", channel, Carried::loggedIn, 9, 60},
                {"operator's request", "127.7.0.4", queued, Carried::nothing, 9, 60, Kind::operatorControl, true}},
            {}, ""},
        {"a logged-in viewer's other connections go last",
            {{"operator's channel", "127.7.0.3", channel, Carried::loggedIn, 9, 60},
                {"operator's head", "127.7.0.3", intake, Carried::nothing, 9, 60},
                {"session", "127.8.0.1", channel, Carried::webSession, 0.1, 60}},
            {}, "session"},
    };
    for (const Case& c : cases) {
        const auto now = Clock::time_point{} + 1h;
        ConnectionEviction eviction({64, 8});
        std::vector<ConnectionEviction::Connection> connections;
        for (const Open& o : c.open) {
            const auto since = now
                - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.clientSinceSeconds));
            if (eviction.openBy(client(o.address)) == 0)
                eviction.opened(client(o.address), since);
            else
                eviction.opened(client(o.address), now);
            connections.push_back({connections.size(), client(o.address), o.state, o.queued, o.channel, o.carried,
                now - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.idleSeconds))});
        }
        ASSERT_EQ(eviction.checkInvariant(connections), "") << c.what;
        const auto order
            = eviction.victims(connections, c.ofClient ? std::optional(client(*c.ofClient)) : std::nullopt, now);
        const std::string first = order.empty() ? "" : c.open[order.front()].name;
        EXPECT_EQ(first, c.first) << c.what;
        for (const auto id : order) {
            EXPECT_NE(connections[id].state, State::busy) << c.what;
            EXPECT_NE(connections[id].carried, Carried::loggedIn) << c.what;
            if (c.ofClient)
                EXPECT_EQ(connections[id].client, client(*c.ofClient)) << c.what;
        }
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
    eviction.closed(client("2001:db8:1:2::21"));
    EXPECT_EQ(eviction.roomFor(client("10.0.0.2")), ConnectionEviction::Room::free);
    eviction.closed(client("192.0.2.9")); // never opened: nothing changes
    EXPECT_EQ(eviction.open(), 5u);
}

// Random connections opening, changing state and closing from 300 clients (IPv4 and IPv6), with
// room made at both bounds as the server makes it: after every step the counts per client are
// what the connections hold, the bounds hold, and a victim is never one that must stay, nor one
// of another client at a client's own bound.
TEST(ConnectionEviction, EveryStepKeepsTheCountsTrue)
{
    for (const std::uint32_t seed : {11u, 12u, 13u}) {
        std::mt19937 random(seed);
        const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
        auto now = Clock::time_point{} + 1h;
        ConnectionEviction eviction({48, 6});
        std::vector<ConnectionEviction::Connection> open;
        const auto address = [](int n) {
            return n % 2 == 0 ? "10.1." + std::to_string(n / 200) + "." + std::to_string(1 + n % 200)
                              : "2001:db8:1:2::" + std::to_string(1 + n);
        };
        const auto close = [&](std::size_t at) {
            eviction.closed(open[at].client);
            open.erase(open.begin() + static_cast<std::ptrdiff_t>(at));
        };
        int refused = 0;
        for (int step = 0; step < 5000; ++step) {
            switch (pick(6)) {
            case 0:
            case 1: { // a connection arrives; room is made when a bound is reached
                const auto who = client(address(pick(300)));
                const auto room = eviction.roomFor(who);
                if (room != ConnectionEviction::Room::free) {
                    for (auto& c : open)
                        c.id = static_cast<std::size_t>(&c - open.data());
                    const auto ofClient
                        = room == ConnectionEviction::Room::ofClient ? std::optional(who) : std::nullopt;
                    const auto order = eviction.victims(open, ofClient, now);
                    if (order.empty()) {
                        ++refused;
                        break;
                    }
                    const auto& victim = open[order.front()];
                    // Finished with, or neither being served, nor a plain page request, nor a
                    // logged-in viewer's.
                    const bool mustStay = victim.state == State::busy
                        || (victim.state == State::queued && victim.queued == Kind::page && !victim.channel)
                        || (victim.state != State::finished
                            && (victim.carried == Carried::loggedIn
                                || (victim.state == State::queued && victim.queued == Kind::operatorControl)));
                    ASSERT_FALSE(mustStay) << "seed " << seed << ", step " << step;
                    ASSERT_TRUE(!ofClient || victim.client == *ofClient) << "seed " << seed << ", step " << step;
                    close(order.front());
                }
                eviction.opened(who, now);
                open.push_back({0, who, State::intake, Kind::page, false, Carried::nothing, now});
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
                c.carried = std::max(c.carried, static_cast<Carried>(pick(4)));
                c.lastActivity = now;
                break;
            }
            default: now += std::chrono::milliseconds(pick(3000)); break;
            }
            ASSERT_EQ(eviction.checkInvariant(open), "") << "seed " << seed << ", step " << step;
        }
        EXPECT_GT(refused + static_cast<int>(eviction.open()), 40) << "the bounds were reached, seed " << seed;
    }
}
