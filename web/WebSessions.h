#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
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
};

// The thirteen web sessions: each ties one browser view to a GuiIndex (3, 5, ..., 27). Sessions
// never expire by time; when all slots are in use, a new session replaces the one that went
// longest without a lookup, but never one whose viewer is logged in and was looked up within
// `keepAlive`: a browser that asks for sessions cannot log an operator out. When every slot is
// held so, no session is made. The id -1 is the remote-control viewer 29 and needs no slot.
//
// A session id carries its viewer's login rights, so ids are drawn from the operating system's
// cryptographic generator: 1 to 2^31 - 1, never 0 (which the pages read as "make a new session")
// and never -1. Used only under the server's request mutex.
class WebSessions {
public:
    static constexpr int slotCount = 13;
    static constexpr int remoteSessionId = -1;
    static constexpr int remoteGuiIndex = 29;
    static constexpr std::int32_t ageCeiling = 2147483632; // 0x7FFFFFF0
    static constexpr std::int32_t noSession = 0; // what createSession answers when every slot is kept
    static constexpr auto keepAlive = std::chrono::minutes(10);
    static constexpr std::string_view allInUseText
        = "All web sessions are in use by logged-in operators. Please try again later.";

    // Draws a raw 32-bit number; tests inject a fixed sequence.
    using RandomSource = std::function<std::uint32_t()>;
    using TimeSource = std::function<std::chrono::steady_clock::time_point()>;

    explicit WebSessions(SessionHooks* hooks = nullptr, RandomSource random = {}, TimeSource now = {});

    // The GuiIndex of a session id (-1 gives 29 without a lookup); -1 when no slot holds it.
    // A lookup ages every used slot and makes the one found the youngest.
    int findSession(std::int32_t id) noexcept;
    // A new session in the first never-used slot, else in the oldest (lowest index on a tie)
    // that is not kept for a logged-in viewer; returns its id, or noSession when every slot is
    // kept. Runs the hooks for the new GuiIndex.
    std::int32_t createSession();
    // Whether a slot still ties the id to the GuiIndex (no lookup, nothing ages).
    bool holds(std::int32_t id, int guiIndex) const noexcept;

    struct Slot {
        std::int32_t id = -1;
        std::int32_t guiIndex = -1;
        std::int32_t age = -1;
        std::chrono::steady_clock::time_point lastUsed{};
    };
    const std::array<Slot, slotCount>& slots() const noexcept { return slots_; }

private:
    void ageAll() noexcept;
    std::uint32_t draw();
    bool kept(const Slot& slot, std::chrono::steady_clock::time_point now) const;

    SessionHooks* hooks_;
    RandomSource random_;
    TimeSource now_;
    std::array<Slot, slotCount> slots_{};
};
