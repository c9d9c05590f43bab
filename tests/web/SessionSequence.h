#pragma once

// A sequence of requests from many clients, IPv4 and IPv6, played on the session table: ids handed
// out and never used (by a crowd of ever-new addresses of one /64 too), ids seated, pages at work over channels,
// unknown and foreign ids, log-ins and log-outs, time passing (the pending ids expiring) and bursts that overflow the
// pool of pending ids. Each step is three bytes (what, who, how much), so that a seeded generator (the sequence test)
// and libFuzzer (tests/fuzz/web_sessions_fuzz.cpp) play the same sequences. After every step the table's invariant is
// checked, with what the clients can see of it.

#include "web/RequestPeer.h"
#include "web/WebSessions.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace webtest {

class SessionSequence {
public:
    static constexpr std::size_t stepSize = 3;
    static constexpr int clientCount = 130; // 64 IPv4, 64 IPv6, the machine itself, the program

    SessionSequence()
        : sessions_(
            &hooks_, [this] { return next_ += 0x9E3779B97F4A7C15ull; }, [this] { return now_; })
    {
    }

    // The client of a step's "who" byte: 10.0.0.x, hosts of one IPv6 /64 and of another network,
    // ::1, and the program's own lookups (no address).
    static std::string client(std::uint8_t who)
    {
        const int n = who % clientCount;
        if (n < 64)
            return "10.0." + std::to_string(n / 16) + "." + std::to_string(1 + n % 16);
        if (n < 112)
            return "2001:db8:1:2::" + std::to_string(n - 63);
        if (n < 128)
            return "2001:db8:9:" + std::to_string(n - 111) + "::1";
        return n == 128 ? "::1" : "";
    }

    // Plays the steps; stops at the first one after which the invariant does not hold and returns
    // what broke, with the step's number and bytes. Empty when every step kept it.
    std::string play(std::span<const std::uint8_t> bytes)
    {
        for (std::size_t at = 0; at + stepSize <= bytes.size(); at += stepSize) {
            step(bytes[at], bytes[at + 1], bytes[at + 2]);
            const std::string broken = check();
            if (!broken.empty()) {
                return "after step " + std::to_string(at / stepSize) + " (" + std::to_string(bytes[at]) + ", "
                    + std::to_string(bytes[at + 1]) + ", " + std::to_string(bytes[at + 2]) + "): " + broken;
            }
        }
        return {};
    }

    const WebSessions& sessions() const noexcept { return sessions_; }
    std::size_t handedOut() const noexcept { return handedOut_; }
    std::size_t seated() const noexcept { return seated_; }

private:
    struct Hooks : SessionHooks {
        void sessionCreated(int guiIndex) override { viewers.erase(guiIndex); }
        bool loggedIn(int guiIndex) override { return viewers.contains(guiIndex); }
        std::set<int> viewers; // logged in
    };

    // The ids a client was given, newest last (a bounded memory, as a browser's tabs).
    std::deque<WebSessions::SessionId>& idsOf(const std::string& who)
    {
        auto& ids = ids_[who];
        while (ids.size() > 64)
            ids.pop_front();
        return ids;
    }

    WebSessions::SessionId handOut(const std::string& who)
    {
        const RequestPeer::Scope peer(who);
        const WebSessions::SessionId id = sessions_.createSession();
        ++handedOut_;
        if (id == WebSessions::noSession || id == WebSessions::remoteSessionId)
            broken_ = "an id handed out that means no session: " + std::to_string(id);
        idsOf(who).push_back(id);
        return id;
    }

    int use(const std::string& who, WebSessions::SessionId id, bool channel)
    {
        const RequestPeer::Scope peer(who);
        const int viewer = sessions_.findSession(id);
        if (viewer >= 0 && viewer != 2 * (viewer / 2) + 1)
            broken_ = "a lookup gave the even GuiIndex " + std::to_string(viewer);
        if (viewer >= 3 && viewer <= 27 && !sessions_.holds(id, viewer))
            broken_ = "a lookup gave a GuiIndex whose slot does not hold the id";
        if (viewer >= 3) {
            ++seated_;
            auto mark = sessions_.noteWork(id);
            if (channel && mark)
                channels_.push_back(std::move(mark));
        }
        return viewer;
    }

    void step(std::uint8_t what, std::uint8_t who, std::uint8_t much)
    {
        const std::string from = client(who);
        auto& ids = idsOf(from);
        const auto own = [&]() -> WebSessions::SessionId {
            return ids.empty() ? WebSessions::SessionId{much} : ids[much % ids.size()];
        };
        switch (what % 13) {
        case 0: handOut(from); break;
        case 1: // a page uses the id it was given
            use(from, own(), false);
            break;
        case 2: // ... over a channel that stays open
            use(from, own(), true);
            break;
        case 3: // a channel closes
            if (!channels_.empty())
                channels_.erase(channels_.begin() + static_cast<std::ptrdiff_t>(much % channels_.size()));
            break;
        case 4: { // an id of another client, or one nobody was given: found from no other address
            const std::string owner = client(much);
            const auto& others = idsOf(owner);
            const int viewer = use(from, others.empty() ? WebSessions::SessionId{much} * 7919 : others.back(), false);
            if (viewer >= 0 && !others.empty() && owner != from && !owner.empty() && !from.empty())
                broken_ = "a session of " + owner + " found from " + from;
            break;
        }
        case 5: {
            const RequestPeer::Scope peer(from);
            (void)sessions_.knows(much % 2 == 0 ? own() : WebSessions::SessionId{much} * 104729);
            break;
        }
        case 6: { // a log-in with the page's id: a slot, then a fresh id
            const RequestPeer::Scope peer(from);
            const WebSessions::SessionId id = own();
            const int viewer = sessions_.seatForLogIn(id);
            if (viewer >= 3) {
                hooks_.viewers.insert(viewer);
                const WebSessions::SessionId fresh = sessions_.renewId(id);
                if (fresh != WebSessions::noSession)
                    ids.push_back(fresh);
            }
            break;
        }
        case 7: // a viewer logs out
            if (!hooks_.viewers.empty())
                hooks_.viewers.erase(
                    std::next(hooks_.viewers.begin(), static_cast<std::ptrdiff_t>(much % hooks_.viewers.size())));
            break;
        case 8: now_ += std::chrono::milliseconds(10 * much); break;
        case 9: // a quiet time: the pending ids of up to 17 minutes ago expire
            now_ += std::chrono::seconds(4 * much);
            break;
        case 10: // a crowd: ids handed out by the hundred from many clients, never used
            for (int i = 0; i < 4 * (much % 64 + 1); ++i)
                handOut(client(static_cast<std::uint8_t>(who + i % (much % 32 + 1))));
            break;
        case 11: // one client's pages, each seated at once (the classic widget script's road)
            for (int i = 0; i <= much % 40; ++i)
                use(from, handOut(from), false);
            break;
        case 12: // a machine asking from ever-new addresses of its /64, one id each, never used
            for (int i = 0; i < 8 * (much % 64 + 1); ++i) {
                const int n = freshHosts_++;
                handOut("2001:db8:7:7:" + std::to_string(n / 10000 % 10000) + ":" + std::to_string(n % 10000) + "::1");
            }
            break;
        }
    }

    std::string check() const
    {
        if (!broken_.empty())
            return broken_;
        if (sessions_.pendingIds() > WebSessions::pendingCount)
            return "more pending ids than the pool holds";
        return sessions_.checkInvariant();
    }

    Hooks hooks_;
    std::uint64_t next_ = 1;
    std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    WebSessions sessions_;
    std::map<std::string, std::deque<WebSessions::SessionId>> ids_;
    std::vector<WebSessions::ChannelMark> channels_;
    std::string broken_;
    std::size_t handedOut_ = 0;
    std::size_t seated_ = 0;
    int freshHosts_ = 0;
};

} // namespace webtest
