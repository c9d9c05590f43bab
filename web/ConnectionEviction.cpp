#include "web/ConnectionEviction.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace {

using Carried = ConnectionEviction::Carried;
using State = ConnectionEviction::State;

// The rank of a client that carried nothing yet within the grace of its first connection: a
// browser arriving to open its first page (the class comment's 2).
constexpr int newcomerRank = 2;

// What a connection carried, counting the request it has waiting.
Carried carriedWith(const ConnectionEviction::Connection& c) noexcept
{
    if (c.state != State::queued)
        return c.carried;
    switch (c.queued) {
    case RequestQueue::Kind::operatorControl: return Carried::loggedIn;
    case RequestQueue::Kind::sessionControl: return std::max(c.carried, Carried::webSession);
    case RequestQueue::Kind::otherControl: return std::max(c.carried, Carried::remoteViewer);
    case RequestQueue::Kind::page: break;
    }
    return c.carried;
}

// How readily a connection makes room, lowest first; none for one that must stay.
//   0  finished with
//   1  a request head not complete yet
//   2  a channel, or a control request waiting, that carried no session
//   3  ... that carried only the remote-control viewer
//   4  ... that carried a session of the pages
std::optional<int> standingOf(const ConnectionEviction::Connection& c) noexcept
{
    switch (c.state) {
    case State::finished: return 0;
    case State::intake: return 1;
    case State::busy: return std::nullopt;
    case State::channel:
    case State::queued: break;
    }
    // A plain request for a file or page is answered at once.
    if (c.state == State::queued && c.queued == RequestQueue::Kind::page && !c.channel)
        return std::nullopt;
    const Carried carried = carriedWith(c);
    if (carried == Carried::loggedIn)
        return std::nullopt;
    return 2 + static_cast<int>(carried);
}

} // namespace

ConnectionEviction::ConnectionEviction(Limits limits)
    : limits_(limits)
{
}

void ConnectionEviction::opened(const Client& client, Clock::time_point now)
{
    forgetGone(now);
    Held& held = perClient_[client];
    if (held.count == 0) {
        held.since = now;
        // Back within the grace: the client it was.
        if (const auto gone = gone_.find(client); gone != gone_.end()) {
            held.since = gone->second.since;
            held.before = gone->second.carried;
            goneOrder_.erase(gone->second.order);
            gone_.erase(gone);
        }
    }
    ++held.count;
    ++total_;
}

void ConnectionEviction::closed(const Client& client, Carried carried, Clock::time_point now)
{
    forgetGone(now);
    const auto found = perClient_.find(client);
    if (found == perClient_.end())
        return;
    --total_;
    Held& held = found->second;
    held.closedCarried = std::max(held.closedCarried, carried);
    if (--held.count != 0)
        return;
    if (limits_.remembered > 0) {
        if (gone_.size() >= limits_.remembered) {
            gone_.erase(goneOrder_.front());
            goneOrder_.pop_front();
        }
        goneOrder_.push_back(client);
        gone_[client] = {held.since, std::max(held.before, held.closedCarried), now, std::prev(goneOrder_.end())};
    }
    perClient_.erase(found);
}

void ConnectionEviction::forgetGone(Clock::time_point now)
{
    latest_ = std::max(latest_, now);
    while (!goneOrder_.empty()) {
        const auto gone = gone_.find(goneOrder_.front());
        if (latest_ - gone->second.at < newcomerGrace)
            break;
        gone_.erase(gone);
        goneOrder_.pop_front();
    }
}

void ConnectionEviction::clear() noexcept
{
    perClient_.clear();
    total_ = 0;
    gone_.clear();
    goneOrder_.clear();
}

std::size_t ConnectionEviction::openBy(const Client& client) const
{
    const auto found = perClient_.find(client);
    return found == perClient_.end() ? 0 : found->second.count;
}

ConnectionEviction::Room ConnectionEviction::roomFor(const Client& client) const
{
    if (openBy(client) >= limits_.perClient)
        return Room::ofClient;
    if (total_ >= limits_.total)
        return Room::ofAnyone;
    return Room::free;
}

bool ConnectionEviction::carriesRequests(const Connection& c) noexcept
{
    return c.asked && c.state != State::finished && (c.channel || c.queued != RequestQueue::Kind::page);
}

bool ConnectionEviction::awaitingHead(const Connection& c, Clock::time_point now) noexcept
{
    return c.state == State::intake && now - c.lastActivity < headTime;
}

std::vector<ConnectionEviction::Id> ConnectionEviction::victims(std::span<const Connection> connections,
    const std::optional<Client>& ofClient, bool arrivingKnown, Clock::time_point now) const
{
    const auto considered = [&](const Connection& c) { return !ofClient || c.client == *ofClient; };
    // The common case, cheap (a flood of refused requests needs room at every accept): connections
    // the server has finished with, the longest idle first.
    std::vector<const Connection*> finished;
    for (const Connection& c : connections) {
        if (considered(c) && c.state == State::finished)
            finished.push_back(&c);
    }
    if (!finished.empty()) {
        std::sort(finished.begin(), finished.end(), [](const Connection* a, const Connection* b) {
            return std::tie(a->lastActivity, a->id) < std::tie(b->lastActivity, b->id);
        });
        std::vector<Id> order;
        for (const Connection* c : finished)
            order.push_back(c->id);
        return order;
    }
    const std::vector<int> rank = ranks(connections, true, now);
    if (ofClient)
        return ordered(connections, rank,
            [&](const Connection& c, int) { return c.client == *ofClient ? std::optional(0) : std::nullopt; });
    // A new connection has carried nothing yet: it closes none that carries requests. A stranger's
    // closes no known client's, nor one whose head may still come where its client may be a
    // browser opening or holding a page; a known client's may close a stranger's such connection,
    // after the others.
    return ordered(connections, rank, [&](const Connection& c, int clientRank) -> std::optional<int> {
        const bool awaiting = awaitingHead(c, now);
        if (carriesRequests(c) || (c.known && awaiting))
            return std::nullopt;
        if (!arrivingKnown)
            return c.known || (awaiting && clientRank >= newcomerRank) ? std::nullopt : std::optional(0);
        return awaiting ? 1 : 0;
    });
}

std::vector<ConnectionEviction::Id> ConnectionEviction::requestPlaceVictims(
    std::span<const Connection> connections, Id arriving, Clock::time_point now) const
{
    const auto carrying = static_cast<std::size_t>(
        std::count_if(connections.begin(), connections.end(), [](const Connection& c) { return carriesRequests(c); }));
    if (carrying <= requestPlaces())
        return {};
    const auto found
        = std::find_if(connections.begin(), connections.end(), [&](const Connection& c) { return c.id == arriving; });
    if (found == connections.end())
        return {};
    // Among connections carrying requests a newcomer's are no browser opening its first page: a
    // page's first requests carry its session.
    const std::vector<int> rank = ranks(connections, false, now);
    // One that stands below the arriving one: a stranger's for a known client's, else one whose
    // client ranks lower. A channel at work keeps its place against a newcomer of its standing.
    const auto precedence = [](bool known, int clientRank) { return std::pair(known, clientRank); };
    const auto arrivingPrecedence
        = precedence(found->known, rank[static_cast<std::size_t>(found - connections.begin())]);
    std::vector<Id> order = ordered(connections, rank, [&](const Connection& c, int clientRank) {
        const bool below
            = c.id != arriving && carriesRequests(c) && precedence(c.known, clientRank) < arrivingPrecedence;
        return below ? std::optional(0) : std::nullopt;
    });
    if (standingOf(*found))
        order.push_back(arriving);
    return order;
}

std::vector<int> ConnectionEviction::ranks(
    std::span<const Connection> connections, bool grace, Clock::time_point now) const
{
    // What each client's connections carried, gathered in its own count's record: a flood needs
    // room at every accept, and no table is built per call.
    std::vector<const Held*> held(connections.size(), nullptr);
    for (std::size_t i = 0; i < connections.size(); ++i) {
        const auto found = perClient_.find(connections[i].client);
        if (found != perClient_.end()) {
            held[i] = &found->second;
            found->second.carried = found->second.before;
        }
    }
    for (std::size_t i = 0; i < connections.size(); ++i) {
        if (held[i] != nullptr)
            held[i]->carried = std::max(held[i]->carried, carriedWith(connections[i]));
    }
    std::vector<int> rank(connections.size(), 0);
    for (std::size_t i = 0; i < connections.size(); ++i) {
        // A connection of a client not counted (never so while the counts are true) ranks by itself.
        const Carried carried = held[i] != nullptr ? held[i]->carried : carriedWith(connections[i]);
        switch (carried) {
        case Carried::nothing:
            rank[i] = grace && held[i] != nullptr && now - held[i]->since < newcomerGrace ? newcomerRank : 0;
            break;
        case Carried::remoteViewer: rank[i] = 1; break;
        case Carried::webSession: rank[i] = 3; break;
        case Carried::loggedIn: rank[i] = 4; break;
        }
    }
    return rank;
}

template <typename Considered>
std::vector<ConnectionEviction::Id> ConnectionEviction::ordered(
    std::span<const Connection> connections, const std::vector<int>& rank, Considered&& considered) const
{
    struct Candidate {
        bool known;
        int tier;
        int rank;
        int standing;
        bool crowding;
        Clock::time_point lastActivity;
        Id id;
    };
    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < connections.size(); ++i) {
        const Connection& c = connections[i];
        const int clientRank = rank[i];
        const std::optional<int> tier = considered(c, clientRank);
        if (!tier)
            continue;
        const auto standing = standingOf(c);
        if (!standing)
            continue;
        const bool crowding = *standing >= 2 && openBy(c.client) > browserConnections;
        candidates.push_back({c.known, *tier, clientRank, *standing, crowding, c.lastActivity, c.id});
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return std::tie(a.known, a.tier, a.rank, a.standing, b.crowding, a.lastActivity, a.id)
            < std::tie(b.known, b.tier, b.rank, b.standing, a.crowding, b.lastActivity, b.id);
    });
    std::vector<Id> order;
    order.reserve(candidates.size());
    for (const Candidate& c : candidates)
        order.push_back(c.id);
    return order;
}

std::string ConnectionEviction::checkInvariant(std::span<const Connection> connections) const
{
    std::unordered_map<Client, std::size_t> held;
    for (const Connection& c : connections)
        ++held[c.client];
    if (connections.size() != total_)
        return "open in all: counted " + std::to_string(total_) + ", held " + std::to_string(connections.size());
    if (held.size() != perClient_.size())
        return "clients counted: " + std::to_string(perClient_.size())
            + ", holding connections: " + std::to_string(held.size());
    for (const auto& [client, h] : perClient_) {
        const auto found = held.find(client);
        if (h.count == 0)
            return "a client counted with no connection";
        if (found == held.end() || found->second != h.count)
            return "a client counted with " + std::to_string(h.count) + " connections, holds "
                + std::to_string(found == held.end() ? 0 : found->second);
        if (h.count > limits_.perClient)
            return "a client holds " + std::to_string(h.count) + " connections";
    }
    if (total_ > limits_.total)
        return "open in all: " + std::to_string(total_);
    if (gone_.size() != goneOrder_.size())
        return "clients remembered: " + std::to_string(gone_.size())
            + ", in their order: " + std::to_string(goneOrder_.size());
    if (gone_.size() > limits_.remembered)
        return "clients remembered: " + std::to_string(gone_.size());
    for (const Client& client : goneOrder_) {
        const auto gone = gone_.find(client);
        if (gone == gone_.end())
            return "a client in the order of those gone is not remembered";
        if (perClient_.contains(client))
            return "a client both open and remembered";
        if (latest_ - gone->second.at >= newcomerGrace)
            return "a client remembered past the grace";
    }
    return {};
}
