#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// What the rest of the program does when a browser view gets a GuiIndex: option lists mark
// themselves changed for it and the viewer is logged out, so that a login never carries over to
// another browser.
class SessionHooks {
public:
    virtual ~SessionHooks() = default;
    virtual void sessionCreated(int guiIndex) = 0;
    // Whether the viewer of a GuiIndex is logged in; a logged-in session in use keeps its slot.
    virtual bool loggedIn(int /*guiIndex*/) { return false; }
};

// The web sessions. A page that starts a view (the objects scripts, the classic frameset) is given
// a session id at once, but the id takes one of the thirteen slots (GuiIndex 3, 5, ..., 27) only
// when the page first uses it (a control request, the classic menu or page, the classic widget
// model): until then it waits among `pendingCount` ids handed out, so that a crowd asking for
// sessions it never uses takes no slot and pushes no page's id out before the page could use it.
// When the pending ids are all taken, the network holding the most of them (an IPv6 /64, an IPv4
// address: PeerAddress::network) gives up one, of its address holding the most, the oldest: a page's
// one id outlives those of any crowd of fewer addresses than there is room for ids, and those of a
// machine that asks from ever-new addresses of its /64, which cycles its own ids. An id
// not used within `pendingLifetime` is dropped, so that a script that fetches the objects script
// now and then without using it (a monitoring check) cannot fill the pool over the months.
//
// A slot is kept from a newcomer while its viewer is logged in and looked up within `keepAlive`,
// and while its page is at work: a WebSocket channel that carried a request of it is open (the
// connection holds the slot's channel mark), or its page keeps polling over plain HTTP (requests
// less than `pollGap` apart for `pollProof` and more; the classic pages' widget model counts as
// one). A session used by one request now and then, or whose log-in entries hold text, is no page
// at work and keeps nothing. One address holds at most `anonymousPerAddress` slots not logged in,
// whatever they do: a further one of it replaces its own oldest that is not kept, or waits. When
// no slot can be had, the page's id stays pending (findSession answers allInUse) and the page may
// ask again; a log-in (seatForLogIn) takes the slot of a page not logged in even while that page
// is at work, so that no crowd of pages without an account keeps an operator out.
//
// Every slot is bound to the address that made its id (the request's peer, RequestPeer, a whole
// IPv4 or IPv6 address): a lookup from another address does not find it, so an id handed over in a
// link or guessed from elsewhere is worth nothing there. The id -1 is the remote-control viewer 29
// and needs no slot.
//
// A session id carries its viewer's login rights, so ids are drawn from the operating system's
// cryptographic generator: 1 to 2^53 - 1 (every one exact as a number in the pages' scripts), never
// 0 (which the pages read as "make a new session") and never -1. A log-in gives its session a fresh
// id (renewId), so that an id known before the log-in, handed over in a link or seen on the
// operator's own address, gives nobody the operator's rights. An unknown id costs its asker time: after one, the
// address's unknown ids are refused unchecked for `missSpacing` (a new connection does not skip that), and once the
// addresses together miss more than `missesPerSecond`, only addresses that hold a slot are checked until the
// allowance has grown again. The sessions an address holds are found all the while, so that a client sharing the
// address cannot lock its operator out. Used only under the server's request mutex.
class WebSessions {
public:
    // Ids travel only as decimal text (URLs, the scripts' GUI_INDEX); 53 bits keep them exact in
    // JavaScript.
    using SessionId = std::int64_t;
    using Clock = std::chrono::steady_clock;
    static constexpr SessionId largestId = (SessionId{1} << 53) - 1;
    static constexpr int slotCount = 13;
    static constexpr SessionId remoteSessionId = -1;
    static constexpr int remoteGuiIndex = 29;
    static constexpr std::int32_t ageCeiling = 2147483632; // 0x7FFFFFF0
    static constexpr SessionId noSession = 0;
    // What findSession answers for a page's pending id that no slot can take now.
    static constexpr int allInUse = -2;
    static constexpr auto keepAlive = std::chrono::minutes(10);
    static constexpr int anonymousPerAddress = 4; // a browser's tabs, the classic frameset's frames
    // Ids handed out and not yet used: at 100 new ones a second from more addresses than this, a
    // page's own id lasts about ten seconds, some twenty times what a page needs to use it.
    static constexpr std::size_t pendingCount = 1024;
    // A page uses its id within a second of getting it; one that waited this long never will.
    static constexpr auto pendingLifetime = std::chrono::minutes(5);
    // A page polls every 0.25 s (the application) or 0.5 s (the classic pages); a hidden browser
    // tab at least once a second.
    static constexpr auto pollGap = std::chrono::seconds(3);
    static constexpr auto pollProof = std::chrono::seconds(1);
    static constexpr auto missSpacing = std::chrono::milliseconds(50); // 20 unknown ids a second per address
    static constexpr double missesPerSecond = 30; // in all
    static constexpr double missBurst = 10;
    static constexpr auto missMemory = std::chrono::seconds(10); // how long a miss is remembered
    static constexpr std::size_t maxMissingAddresses = 4096;
    static constexpr std::string_view allInUseText
        = "All web sessions are in use by open pages. Please try again later; under password protection a log-in "
          "takes the session of a page that is not logged in.";

    // Draws a raw 64-bit number; tests inject a fixed sequence.
    using RandomSource = std::function<std::uint64_t()>;
    using TimeSource = std::function<Clock::time_point()>;
    // Held by a connection that carried a request of a session over a channel, for as long as the
    // connection is open: the session's page is at work meanwhile.
    using ChannelMark = std::shared_ptr<const void>;

    explicit WebSessions(SessionHooks* hooks = nullptr, RandomSource random = {}, TimeSource now = {});

    // A new session id for a page (never noSession): pending until the page uses it.
    SessionId createSession();
    // The GuiIndex of a session id (-1 gives 29 without a lookup). A pending id of the requesting
    // address takes a slot now (the hooks run for it), or stays pending and gives allInUse. -1 when
    // the address holds no such id. While that address must still wait after unknown ids, only its
    // own sessions are found (the rest is refused unchecked). A lookup ages every used slot and
    // makes the one found the youngest.
    int findSession(SessionId id);
    // Whether the requesting address holds the id, in a slot or pending; takes no slot and ages
    // nothing (an unknown id counts as a miss, as in findSession).
    bool knows(SessionId id);
    // A request of the session's page (a control request, the classic widget model) came now:
    // its polling counts towards being at work. Returns the slot's channel mark, which a channel
    // connection keeps while it is open; empty for an id no slot holds.
    ChannelMark noteWork(SessionId id);
    // The slot of `id` for a log-in that was just accepted: its own when it has one, else a
    // never-used slot, one that is not kept, and at last that of a page not logged in at work (of
    // the address holding the most slots, the oldest), whose viewer the hooks log out. -1 when
    // every slot holds a logged-in viewer in use, or the address holds no such id.
    int seatForLogIn(SessionId id);
    // A fresh id for the session of `id`, which keeps its viewer, age and address; `id` finds
    // nothing from then on. Returns the new id, or noSession (and changes nothing) when no slot
    // holds `id`. Runs no hook and ages nothing.
    SessionId renewId(SessionId id);
    // Whether a slot still ties the id to the GuiIndex (no lookup, nothing ages).
    bool holds(SessionId id, int guiIndex) const noexcept;
    // Whether the viewer of a GuiIndex is logged in (the hooks' answer; false without hooks).
    bool loggedIn(int guiIndex) const;

    // Unknown ids checked, and lookups refused unchecked while their address waited.
    std::uint64_t missesChecked() const noexcept { return missesChecked_; }
    std::uint64_t refusedUnchecked() const noexcept { return refusedUnchecked_; }
    std::size_t pendingIds() const noexcept { return pending_.size(); }

    // Empty while the tables agree with themselves and their bounds: each address's count of
    // pending ids is the number it holds, the pending ids are oldest first and within their
    // bound, each network's count is the number its addresses hold, every id is unique and in range, every used slot
    // has its GuiIndex, the table of addresses with unknown ids is within its bound. Else what disagrees. The
    // randomized sequence test checks it after every step.
    std::string checkInvariant() const;

    struct Slot {
        SessionId id = -1;
        std::int32_t guiIndex = -1;
        std::int32_t age = -1;
        Clock::time_point lastUsed{};
        std::string peer; // the address that made it; empty: made by the program itself
        Clock::time_point pollStart{}; // the current run of requests of its page began
        Clock::time_point lastPoll{};
        std::shared_ptr<const int> channelMark; // the slot's reference; channels hold more
    };
    const std::array<Slot, slotCount>& slots() const noexcept { return slots_; }
    // Whether a slot's page is at work (a channel open, or polling).
    bool atWork(const Slot& slot) const;

private:
    struct Pending {
        SessionId id = 0;
        std::string peer;
        std::string network; // PeerAddress::network of the peer; the peer itself when it is none
        Clock::time_point made{};
    };

    void ageAll() noexcept;
    // A drawn id that no slot and no pending id holds (the replaced one's included).
    SessionId freshId();
    bool kept(const Slot& slot, Clock::time_point now) const;
    bool replaceable(const Slot& slot, Clock::time_point now) const;
    int chooseSlot(std::string_view peer, Clock::time_point now) const;
    int chooseForLogIn(Clock::time_point now) const;
    void seat(int slotIndex, std::size_t pendingIndex, Clock::time_point now);
    // The pending ids and the counts per address and per network change together, in these two
    // alone.
    void addPending(SessionId id, std::string_view peer, Clock::time_point now);
    Pending takePending(std::size_t index);
    void expirePending(Clock::time_point now);
    // Where the id is for this peer: a slot index, or slotCount + a pending index; -1 for none.
    int locate(SessionId id, std::string_view peer) const;
    bool mayLookUp(std::string_view peer, Clock::time_point now);
    void missed(std::string_view peer, Clock::time_point now);

    struct Miss {
        Clock::time_point until; // refused unchecked before this
        Clock::time_point last;
    };

    SessionHooks* hooks_;
    RandomSource random_;
    TimeSource now_;
    std::array<Slot, slotCount> slots_{};
    std::vector<Pending> pending_; // oldest first
    std::unordered_map<std::string, int> pendingPerPeer_; // pending ids by address; no zero counts
    std::unordered_map<std::string, int> pendingPerNetwork_; // ... and by network
    std::map<std::string, Miss, std::less<>> misses_;
    double missAllowance_ = missBurst;
    Clock::time_point allowanceTime_{};
    std::uint64_t missesChecked_ = 0;
    std::uint64_t refusedUnchecked_ = 0;
};
