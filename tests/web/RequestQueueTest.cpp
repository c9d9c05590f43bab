#include "web/RequestQueue.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Kind = RequestQueue::Kind;
using Clock = RequestQueue::Clock;

PeerAddress::Key client(std::uint32_t n)
{
    return PeerAddress::v4(0x7F000000u + n).key();
}

std::vector<RequestQueue::JobId> takeAll(RequestQueue& queue, Clock::time_point now)
{
    std::vector<RequestQueue::JobId> taken;
    Clock::time_point retryAt;
    while (const auto job = queue.take(now, retryAt))
        taken.push_back(*job);
    return taken;
}

} // namespace

// Files and pages first, then the logged-in operator's requests, then the pages' sessions, then
// the rest; within a class the clients take turns, one request each, whatever order they came in.
TEST(RequestQueue, ClassesInOrderAndClientsInTurn)
{
    const auto now = Clock::now();
    RequestQueue queue({0.3, 1s}, now);
    // A crowd client with three requests waiting before the others arrive, in every class.
    queue.push(1, Kind::otherControl, client(1));
    queue.push(2, Kind::otherControl, client(1));
    queue.push(3, Kind::otherControl, client(1));
    queue.push(4, Kind::otherControl, client(2));
    queue.push(5, Kind::sessionControl, client(1));
    queue.push(6, Kind::sessionControl, client(1));
    queue.push(7, Kind::sessionControl, client(3));
    queue.push(8, Kind::operatorControl, client(4));
    queue.push(9, Kind::page, client(1));
    queue.push(10, Kind::page, client(1));
    queue.push(11, Kind::page, client(5));
    EXPECT_EQ(takeAll(queue, now), (std::vector<RequestQueue::JobId>{9, 11, 10, 8, 5, 7, 6, 1, 4, 2, 3}));
    EXPECT_TRUE(queue.empty());
}

// A request dropped before it was taken (its connection made room) is gone from its client's turn.
TEST(RequestQueue, ARemovedRequestIsNeverTaken)
{
    const auto now = Clock::now();
    RequestQueue queue({0.3, 1s}, now);
    queue.push(1, Kind::otherControl, client(1));
    queue.push(2, Kind::otherControl, client(2));
    queue.push(3, Kind::otherControl, client(1));
    EXPECT_TRUE(queue.remove(1));
    EXPECT_FALSE(queue.remove(1));
    EXPECT_TRUE(queue.remove(2));
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_EQ(takeAll(queue, now), std::vector<RequestQueue::JobId>{3});
    EXPECT_FALSE(queue.remove(3)) << "taken already";
}

// Over a simulated minute of a flood from 500 clients, each request taking 2 ms of a processor,
// the control requests of viewers not logged in take no more than their share (plus the burst
// once), while a page client's one request waiting is served at once and the session class goes
// before the flood. The clock is the test's: no real time passes.
TEST(RequestQueue, AFloodTakesNoMoreThanItsShare)
{
    struct Case {
        double share;
        std::chrono::milliseconds burst;
    };
    for (const Case c : {Case{0.3, 500ms}, Case{0.1, 100ms}, Case{0.5, 0ms}}) {
        SCOPED_TRACE(c.share);
        auto now = Clock::now();
        RequestQueue queue({c.share, c.burst}, now);
        constexpr auto cost = 2ms;
        RequestQueue::JobId next = 0;
        std::map<RequestQueue::JobId, std::uint32_t> owner;
        const auto push = [&](Kind kind, std::uint32_t who) {
            owner[++next] = who;
            queue.push(next, kind, client(who));
        };
        for (std::uint32_t who = 1; who <= 500; ++who)
            push(Kind::otherControl, who);
        std::chrono::nanoseconds spent{0};
        const auto start = now;
        int sessionServedWithin = -1;
        std::optional<Clock::time_point> askedAt;
        while (now - start < 60s) {
            Clock::time_point retryAt;
            if (!askedAt && now - start >= 30s) {
                askedAt = now;
                push(Kind::sessionControl, 1000); // an operator's page asks for its session's rows
                push(Kind::page, 1001);
            }
            const auto job = queue.take(now, retryAt);
            if (!job) {
                ASSERT_NE(retryAt, Clock::time_point::max()) << "the flood always waits";
                ASSERT_GT(retryAt, now);
                now = retryAt;
                continue;
            }
            const auto who = owner[*job];
            if (who == 1001) {
                EXPECT_EQ(now, *askedAt) << "a page is taken at once";
                continue;
            }
            if (who == 1000)
                sessionServedWithin
                    = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now - *askedAt).count());
            now += cost; // the worker serves it
            queue.charge(Kind::otherControl, cost, now);
            spent += cost;
            if (who != 1000)
                push(Kind::otherControl, who); // the flooding client asks again at once
        }
        const double share = std::chrono::duration<double>(spent).count() / 60.0;
        EXPECT_LE(share, c.share + std::chrono::duration<double>(c.burst).count() / 60.0 + 0.002);
        EXPECT_GE(share, c.share * 0.95) << "the budget is used, not left idle";
        // Behind at most the request in progress and the budget's refill for it.
        EXPECT_GE(sessionServedWithin, 0);
        EXPECT_LE(sessionServedWithin, static_cast<int>(2 * cost.count() / c.share) + 1);
    }
}

// The logged-in operator's requests never wait for the budget, but what they take is charged.
TEST(RequestQueue, TheOperatorNeverWaitsForTheBudget)
{
    auto now = Clock::now();
    RequestQueue queue({0.2, 0ms}, now);
    queue.push(1, Kind::sessionControl, client(1));
    queue.charge(Kind::operatorControl, 100ms, now); // spent by the operator just now
    Clock::time_point retryAt;
    EXPECT_FALSE(queue.take(now, retryAt));
    EXPECT_NEAR(std::chrono::duration<double>(retryAt - now).count(), 0.5, 0.001) << "100 ms at a fifth of a core";
    queue.push(2, Kind::operatorControl, client(2));
    EXPECT_EQ(queue.take(now, retryAt), 2u);
    EXPECT_EQ(queue.take(now, retryAt, false), 1u) << "a stop serves what was read, budget or not";
}

// Random requests of four classes from 400 clients (IPv4 and IPv6) pushed, taken, dropped and
// charged: after every step each waiting job is in its class's turns under its client, once, and
// no client waits in turn without a job; every job pushed is taken or dropped once, never twice.
TEST(RequestQueue, EveryStepKeepsTheTurnsTrue)
{
    for (const std::uint32_t seed : {21u, 22u, 23u}) {
        std::mt19937 random(seed);
        const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
        auto now = Clock::now();
        RequestQueue queue({0.2, 50ms}, now);
        std::vector<RequestQueue::JobId> waiting;
        std::set<RequestQueue::JobId> done;
        RequestQueue::JobId next = 0;
        const auto clientOf = [](int n) {
            if (n % 2 == 0)
                return client(static_cast<std::uint32_t>(n));
            std::array<std::uint8_t, 16> bytes{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2};
            bytes[14] = static_cast<std::uint8_t>(n >> 8);
            bytes[15] = static_cast<std::uint8_t>(n);
            return PeerAddress::v6(bytes).key();
        };
        for (int step = 0; step < 4000; ++step) {
            switch (pick(5)) {
            case 0:
            case 1:
                queue.push(++next, static_cast<Kind>(pick(4)), clientOf(pick(400)));
                waiting.push_back(next);
                break;
            case 2: { // a worker takes the next; it runs and is charged
                Clock::time_point retryAt;
                const auto job = queue.take(now, retryAt, pick(8) != 0);
                if (job) {
                    ASSERT_TRUE(done.insert(*job).second) << "job " << *job << " taken twice";
                    std::erase(waiting, *job);
                    queue.charge(static_cast<Kind>(pick(4)), std::chrono::microseconds(pick(5000)), now);
                }
                break;
            }
            case 3: // a connection that made room drops its request
                if (!waiting.empty()) {
                    const auto job = waiting[static_cast<std::size_t>(pick(static_cast<int>(waiting.size())))];
                    ASSERT_TRUE(queue.remove(job)) << job;
                    ASSERT_TRUE(done.insert(job).second);
                    std::erase(waiting, job);
                }
                break;
            default: now += std::chrono::microseconds(pick(20000)); break;
            }
            ASSERT_EQ(queue.checkInvariant(), "") << "seed " << seed << ", step " << step;
            ASSERT_EQ(queue.size(), waiting.size()) << "seed " << seed << ", step " << step;
        }
    }
}
