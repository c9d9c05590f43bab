#pragma once

#include "web/PeerAddress.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

// The order in which the web workers take the requests the network thread has read, and how much
// of a processor the requests of strangers may take.
//
// Four classes, each served before the next:
//   page     files and pages that take no lock (a page loads at once however busy the rest is);
//   operator requests on a connection that carried a logged-in viewer's request;
//   session  requests of the pages' own sessions and the pages that open them ("/objects.js", the
//            classic pages, "/update<id>" and "/json<id>" of an id other than -1): at most a few
//            viewers, whose pages must load and keep their channel whatever else arrives;
//   other    everything else (the remote-control viewer -1 and requests without a session).
// Within the session and other classes the clients (their addresses, PeerAddress) take turns,
// one request each, so that a client with one request waiting is served within one round however
// many requests a crowd keeps waiting.
//
// The control requests of the session and other classes share a budget of processor time: a
// share of one core, spent as each request is charged with what it took; while the budget is
// spent, those classes wait (the operator's class does not, but its use is charged too). A flood
// of control requests from any number of clients so costs a bounded share of a processor.
//
// Not thread-safe: the server calls it under its own lock. The clock is passed in.
class RequestQueue {
public:
    using Clock = std::chrono::steady_clock;
    using JobId = std::uint64_t;

    enum class Kind { page, operatorControl, sessionControl, otherControl };

    struct Budget {
        double share = 0.2; // of one core, for the session and other classes
        std::chrono::microseconds burst{100000}; // what may be spent at once after a quiet time
    };

    RequestQueue(Budget budget, Clock::time_point now);

    void push(JobId job, Kind kind, const PeerAddress::Key& client);
    // The next job a worker may take at `now`; none while nothing waits or the budget is spent
    // (`retryAt` then says when it will have refilled, or is max() when nothing waits). Without
    // `budgeted` (the server stops and serves what it has read) the budget is not looked at.
    std::optional<JobId> take(Clock::time_point now, Clock::time_point& retryAt, bool budgeted = true);
    // Drops a job that was not taken yet (its connection was closed to make room); false when it
    // was not waiting.
    bool remove(JobId job);
    // Charges the processor time a taken job of `kind` took.
    void charge(Kind kind, std::chrono::nanoseconds used, Clock::time_point now);

    bool empty() const noexcept { return waiting_.empty(); }
    std::size_t size() const noexcept { return waiting_.size(); }

    // Empty while the tables agree: every job waiting is in its class's turns under its client,
    // once; every client in a turn order has jobs waiting there and takes one place in it. Else
    // what disagrees. The randomized sequence test checks it after every step.
    std::string checkInvariant() const;

private:
    struct Waiting {
        Kind kind;
        PeerAddress::Key client;
    };
    // The clients of one class in turn order, each with its jobs in arrival order.
    struct Turns {
        std::deque<PeerAddress::Key> order;
        std::unordered_map<PeerAddress::Key, std::deque<JobId>> jobs;

        void push(JobId job, const PeerAddress::Key& client);
        std::optional<JobId> next();
        bool remove(JobId job, const PeerAddress::Key& client);
        bool empty() const noexcept { return order.empty(); }
    };

    void refill(Clock::time_point now, bool capped);
    Turns& turnsOf(Kind kind) noexcept;
    const Turns& turnsOf(Kind kind) const noexcept;

    Budget budget_;
    double balanceSeconds_; // may go below zero: a request's cost is known only after it ran
    Clock::time_point refilledAt_;
    Turns page_;
    Turns operator_;
    Turns session_;
    Turns other_;
    std::unordered_map<JobId, Waiting> waiting_;
};
