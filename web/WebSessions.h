#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

// What the rest of the program does when a browser view gets a GuiIndex: option lists mark
// themselves changed for it and the viewer is logged out, so that a login never carries over to
// another browser.
class SessionHooks {
public:
    virtual ~SessionHooks() = default;
    virtual void sessionCreated(int guiIndex) = 0;
    // Whether the viewer of a GuiIndex is logged in; a logged-in session in use keeps its slot.
    virtual bool loggedIn(int /*guiIndex*/) { return false; }
    // Whether the viewer of a GuiIndex has typed log-in entries: its session is being used to log
    // in and keeps its slot for a while.
    virtual bool loggingIn(int /*guiIndex*/) { return false; }
};

// The thirteen web sessions: each ties one browser view to a GuiIndex (3, 5, ..., 27) and to the
// address of the client that made it (the request's peer, RequestPeer): a lookup from another
// address does not find it, so an id handed over in a link or guessed from elsewhere is worth
// nothing there. Sessions never expire by time; when all slots are in use, a new session replaces
// the one that went longest without a lookup, but never one whose viewer is logged in and was
// looked up within `keepAlive`, nor one whose viewer typed log-in entries and was looked up within
// `loginKeep`: a browser that asks for sessions cannot log an operator out, nor take the page
// from under an operator who is logging in. One address holds at most `anonymousPerAddress`
// sessions not logged in; a further one from it replaces its own oldest. When every slot is held
// so, no session is made. The id -1 is the remote-control viewer 29 and needs no slot.
//
// A session id carries its viewer's login rights, so ids are drawn from the operating system's
// cryptographic generator: 1 to 2^53 - 1 (every one exact as a number in the pages' scripts), never
// 0 (which the pages read as "make a new session") and never -1. A log-in gives its session a fresh
// id (renewId), so that an id known before the log-in, handed over in a link or seen on the
// operator's own address, gives nobody the operator's rights. An unknown id costs its asker time: after one, the
// address's unknown ids are refused unchecked for `missSpacing` (a new connection does not skip that), and once the
// addresses together miss more than `missesPerSecond`, only addresses that hold a session are checked until the
// allowance has grown again. The sessions an address holds are found all the while, so that a client sharing the
// address cannot lock its operator out. Used only under the server's request mutex.
class WebSessions {
public:
    // Ids travel only as decimal text (URLs, the scripts' GUI_INDEX); 53 bits keep them exact in
    // JavaScript.
    using SessionId = std::int64_t;
    static constexpr SessionId largestId = (SessionId{1} << 53) - 1;
    static constexpr int slotCount = 13;
    static constexpr SessionId remoteSessionId = -1;
    static constexpr int remoteGuiIndex = 29;
    static constexpr std::int32_t ageCeiling = 2147483632; // 0x7FFFFFF0
    static constexpr SessionId noSession = 0; // what createSession answers when every slot is kept
    static constexpr auto keepAlive = std::chrono::minutes(10);
    static constexpr auto loginKeep = std::chrono::minutes(1);
    static constexpr int anonymousPerAddress = 4; // a browser's tabs, the classic frameset's frames
    static constexpr auto missSpacing = std::chrono::milliseconds(50); // 20 unknown ids a second per address
    static constexpr double missesPerSecond = 30; // in all
    static constexpr double missBurst = 10;
    static constexpr auto missMemory = std::chrono::seconds(10); // how long a miss is remembered
    static constexpr std::size_t maxMissingAddresses = 4096;
    static constexpr std::string_view allInUseText
        = "All web sessions are in use by logged-in operators. Please try again later.";

    // Draws a raw 64-bit number; tests inject a fixed sequence.
    using RandomSource = std::function<std::uint64_t()>;
    using TimeSource = std::function<std::chrono::steady_clock::time_point()>;

    explicit WebSessions(SessionHooks* hooks = nullptr, RandomSource random = {}, TimeSource now = {});

    // The GuiIndex of a session id (-1 gives 29 without a lookup); -1 when no slot holds it for
    // the requesting address. While that address must still wait after unknown ids, only the
    // sessions made for it are found (the rest is refused unchecked). A lookup ages every used slot
    // and makes the one found the youngest.
    int findSession(SessionId id);
    // A new session in the first never-used slot, else in the oldest (lowest index on a tie)
    // that is not kept for a logged-in viewer; returns its id, or noSession when every slot is
    // kept. Runs the hooks for the new GuiIndex.
    SessionId createSession();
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

    struct Slot {
        SessionId id = -1;
        std::int32_t guiIndex = -1;
        std::int32_t age = -1;
        std::chrono::steady_clock::time_point lastUsed{};
        std::string peer; // the address that made it; empty: made by the program itself
    };
    const std::array<Slot, slotCount>& slots() const noexcept { return slots_; }

private:
    void ageAll() noexcept;
    // A drawn id that no slot holds (the replaced one's included).
    SessionId freshId();
    bool kept(const Slot& slot, std::chrono::steady_clock::time_point now) const;
    int chooseSlot(std::string_view peer, std::chrono::steady_clock::time_point now) const;
    bool mayLookUp(std::string_view peer, std::chrono::steady_clock::time_point now);
    void missed(std::string_view peer, std::chrono::steady_clock::time_point now);

    struct Miss {
        std::chrono::steady_clock::time_point until; // refused unchecked before this
        std::chrono::steady_clock::time_point last;
    };

    SessionHooks* hooks_;
    RandomSource random_;
    TimeSource now_;
    std::array<Slot, slotCount> slots_{};
    std::map<std::string, Miss, std::less<>> misses_;
    double missAllowance_ = missBurst;
    std::chrono::steady_clock::time_point allowanceTime_{};
    std::uint64_t missesChecked_ = 0;
    std::uint64_t refusedUnchecked_ = 0;
};
