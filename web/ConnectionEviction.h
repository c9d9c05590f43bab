#pragma once

#include "web/PeerAddress.h"
#include "web/RequestQueue.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

// The server's open connections counted per client, and which of them makes room for a new one at
// a bound (in all, and per client). A client is one whole address (PeerAddress::key).
//
// A client known to the decoder (`known`: the machine itself, or an address an account logged in
// from) comes before strangers: a stranger's connection never makes a known client's go, and a
// known client's makes a stranger's go where a stranger's could not. So no crowd of addresses
// without an account keeps an operator's browser or script out.
//
// At its own bound a client gives up one of its own; at the bound in all anybody's may go, but a
// connection that carries requests (`carriesRequests`: a channel or a control request, once a
// request of it was read) never goes for a new connection of another client: connections that
// carried nothing yet, however many, close no remote-control channel. Nor does a stranger's new
// connection close one whose request head has not had the time to come (`headTime` since it was
// accepted) where its client may be a browser opening its first page or holding a page (ranks 2
// and 3 below): a browser opens connections a moment before it sends their requests, and a crowd's
// arrivals must not close them first. A known client's may, after everything else. When nothing
// may go, the new connection is refused.
//
// A client whose last connection closed is remembered for `newcomerGrace`: what its connections
// carried and when its first of them opened. Back within that time it is the client it was, not a
// newcomer: a crowd's channel closed to make room and opened anew at once ranks as what it carried
// (so a stranger's arrival may close its new connection before its head comes), a client holding
// silent connections renews no grace by closing them all, and a browser back after reloading its
// page keeps the page's rank. At most `Limits::remembered` are remembered, the most recently gone:
// a flood of addresses costs a bounded table.
//
// So that a crowd of busy channels keeps nobody out in turn, connections carrying requests hold at
// most `requestPlaces()`; the rest of the bound is for connections that carried nothing yet and for
// plain requests, where a browser arriving during the crowd opens its page and its channel. When a
// connection's first request would carry it beyond, one carrying requests that stands below the
// arriving one makes room (`requestPlaceVictims`): a stranger's where the arriving one's client is
// known, else one whose client carried less (a page's session stands above the remote-control
// viewer's requests, which stand above nothing). A channel at work keeps its place against newcomers
// of its own standing, so that a crowd's new channels close none of the crowd's nor an operator's
// remote-control script; when none stands below, the arriving one goes itself.
//
// The connection that goes is, first, one the server has finished with (its reply or refusal
// written and the client's last bytes being drained, or a pause after a reply), the longest idle
// of them. Else a stranger's before a known client's, and of the client that ranks lowest by what
// its connections carried so far:
//   0  nothing, for longer than `newcomerGrace` since its first connection (connections held open
//      and never used); among connections carrying requests, nothing at any time,
//   1  only the remote-control viewer's requests,
//   2  nothing yet, within `newcomerGrace` of its first connection: a browser arriving to open its
//      first page is given the time to ask for it,
//   3  a page's session (so a browser with a page of the decoder open keeps every connection it
//      opened, idle or not, ahead of a crowd's).
// Within that, the connection of the lowest standing (a request head not complete, then a channel
// or waiting request by what it carried itself), then one of a client holding more connections
// than a browser opens, then the longest idle. Never chosen: a connection being served or whose
// reply or handshake is being written, a plain request for a file or page (answered at once), and
// whatever carried a logged-in viewer.
//
// Pure logic: the server describes its connections when it needs room. Not thread-safe (the
// server's network thread alone uses it).
class ConnectionEviction {
public:
    using Clock = std::chrono::steady_clock;
    using Client = PeerAddress::Key;
    using Id = std::size_t; // the caller's name for a connection

    // What the requests of a connection carried so far, from nothing up.
    enum class Carried : int { nothing = 0, remoteViewer = 1, webSession = 2, loggedIn = 3 };

    enum class State {
        finished, // its reply or refusal written, the client's last bytes being drained; or a pause
        intake, // its request head not complete yet
        channel, // an upgraded connection reading its next frame
        queued, // a request read and waiting for a worker (`queued` says what it asks for)
        busy, // being served, or its reply or handshake being written
    };

    struct Connection {
        Id id = 0;
        Client client;
        State state = State::intake;
        RequestQueue::Kind queued = RequestQueue::Kind::page; // what its last request read asks for
        bool channel = false; // upgraded, or a channel of fixed records
        bool asked = false; // a request of it was read: a channel's message or record, a plain request
        Carried carried = Carried::nothing;
        bool known = false; // its client is known to the decoder (the class comment says which)
        Clock::time_point lastActivity{}; // accepted (so while its head is read), or its last request read
    };

    struct Limits {
        std::size_t total = 512;
        std::size_t perClient = 64;
        std::size_t remembered = 4096; // clients gone within the newcomer's grace
    };

    // More connections than a browser opens to one server at once: a client above this makes room
    // before the others of its standing.
    static constexpr std::size_t browserConnections = 6;
    // A browser opens a page's files, its script and its channel within a few seconds even on a
    // busy server; the head of a request must come within the server's intake time (10 s) anyway.
    static constexpr auto newcomerGrace = std::chrono::seconds(10);
    // The time a request head needs after its connection was accepted before strangers' arrivals may
    // close it: a browser opens connections a moment before it sends their requests (a second on a
    // busy machine, while the page that asks for them loads). Strangers' connections that arrive
    // while every other place is taken by such connections or by known clients are refused; longer
    // would let fewer silent connections a second keep new addresses out, shorter would close more
    // browsers' connections before their heads came.
    static constexpr auto headTime = std::chrono::seconds(2);

    explicit ConnectionEviction(Limits limits);

    // A connection of `client` opened, or closed having carried `carried`.
    void opened(const Client& client, Clock::time_point now);
    void closed(const Client& client, Carried carried, Clock::time_point now);
    void clear() noexcept;

    std::size_t open() const noexcept { return total_; }
    std::size_t openBy(const Client& client) const;

    // What a new connection of `client` needs: nothing, one of its own to go, or one of anybody's.
    enum class Room { free, ofClient, ofAnyone };
    Room roomFor(const Client& client) const;

    // The connections that may make room for a new connection (of `ofClient` alone when given; else
    // for one of a client that is `arrivingKnown` or not), in the order in which they should: the
    // caller closes the first it can (a waiting request that a worker took meanwhile cannot be
    // dropped). Empty when none may.
    std::vector<Id> victims(std::span<const Connection> connections, const std::optional<Client>& ofClient,
        bool arrivingKnown, Clock::time_point now) const;

    // A channel, or a control request waiting or being served, once a request of it was read; not
    // a plain request for a file or page, answered at once, nor a connection finished with.
    static bool carriesRequests(const Connection& c) noexcept;
    // The places of the bound in all that connections carrying requests may hold: all but an eighth
    // (64 of 512). A browser's page and channel need a few of them while it opens; a crowd's new
    // connections hold the others until their requests are read, which on a busy machine takes a
    // second or two (a sixteenth, 20 new connections a second left a browser from an address the
    // decoder does not know no place there).
    std::size_t requestPlaces() const noexcept { return limits_.total - limits_.total / 8; }
    // When more of `connections` carry requests than `requestPlaces()` (`arriving`, whose first
    // request was just read, described as carrying it), those that may make room, in the order in
    // which they should, `arriving` itself last where it may go; the caller closes the first it can.
    // Empty while there is room, or none may go.
    std::vector<Id> requestPlaceVictims(
        std::span<const Connection> connections, Id arriving, Clock::time_point now) const;

    // The clients remembered as gone (`newcomerGrace`).
    std::size_t remembered() const noexcept { return gone_.size(); }

    // Empty while the counts per client are what `connections` (all that are open) hold, none is
    // zero, and the bounds hold, and while no client is both open and remembered, each remembered
    // one is forgotten within the grace of the latest time the table was told, and no more are
    // remembered than the bound; else what disagrees. The randomized sequence test checks it after
    // every step.
    std::string checkInvariant(std::span<const Connection> connections) const;

private:
    struct Held {
        std::size_t count = 0;
        Clock::time_point since{}; // its first connection of those open now, or of those remembered
        Carried before = Carried::nothing; // what its connections carried before it was last gone
        Carried closedCarried = Carried::nothing; // what those closed since carried
        mutable Carried carried = Carried::nothing; // what its connections carried, as `ranks` last found
    };
    // A client remembered since its last connection closed.
    struct Gone {
        Clock::time_point since{}; // as Held's
        Carried carried = Carried::nothing; // what its connections carried
        Clock::time_point at{}; // when its last connection closed
        std::list<Client>::iterator order; // its place in `goneOrder_`
    };

    // The rank of the client of each of `connections`, in their order (the class comment's 0 to 3;
    // 4 for a logged-in viewer's). `grace`: a newcomer whose connections carried nothing ranks above
    // the remote-control viewer.
    std::vector<int> ranks(std::span<const Connection> connections, bool grace, Clock::time_point now) const;
    // Those of `connections` that `considered` (given a connection and its client's rank) admits and
    // that may go, in the order in which they should: strangers' first, then by the tier that
    // `considered` gives each (lowest first), by `ranks`, and by each connection's standing.
    template <typename Considered>
    std::vector<Id> ordered(
        std::span<const Connection> connections, const std::vector<int>& rank, Considered&& considered) const;
    // Whether the request head of a connection not yet read has still the time to come.
    static bool awaitingHead(const Connection& c, Clock::time_point now) noexcept;
    // Forgets the clients gone for longer than the grace before `now` (the latest time told).
    void forgetGone(Clock::time_point now);

    Limits limits_;
    std::unordered_map<Client, Held> perClient_;
    std::size_t total_ = 0;
    std::unordered_map<Client, Gone> gone_;
    std::list<Client> goneOrder_; // the longest gone first
    Clock::time_point latest_{}; // the latest time the table was told
};
