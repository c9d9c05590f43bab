#pragma once

#include "params/AccountRows.h"
#include "params/LoginState.h"
#include "web/LoginThrottle.h"
#include "web/WebSessions.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace ZozuzoriLogger {
class Logger;
}

// Log-in, log-out and the two-stage account edits of the web interface. With protection off
// every viewer may see and change everything; with protection on a viewer gets the rights of
// the enabled account it logged in with (bit 1 always; ADMIN adds bits 0 and 10, QUICK bits 2
// and 10), the remote-control viewer 29 and viewers not logged in only bit 1.
//
// Passwords are compared as the stored digests, byte for byte; an empty stored password never
// matches; no operation logs or returns a password or a digest. A log-in sent by a web client
// passes the brakes of its client and of the name it gives first (LoginThrottle): after a few
// failures tries wait, and the failures are logged in summary. A try the brake refuses is told as
// such, never as a wrong password. Each successful log-in of a
// viewer (the log-in button, or the apply that switches protection on) is counted in the log-in
// record (LoginState::logIns), from which the web interface gives that browser view a fresh
// session id. Not thread-safe: the web
// server's request mutex (or the loading thread before the server exists) serialises the calls.
class AccountManager : public SessionHooks {
public:
    static constexpr std::int32_t allRights = -1;
    static constexpr std::int32_t baseRights = 2;
    // Browser views one account may be logged in on at once, so that no account holder can keep
    // every session slot. A further log-in to it logs out a view not in use first: one whose
    // operator did nothing since logging in (a log-in alone is no act: scripts log in every few
    // seconds), or did something longer ago than inUseWithin; of those the one whose operator acted
    // (or logged in) least lately. Only when every view is in use does the one used least lately
    // go. So scripts logging in never push out a page whose operator paused for less than
    // inUseWithin. The view logged out is told so and why (showLoginNotice).
    static constexpr int sessionsPerAccount = 3;
    // A view whose operator did something within this long after logging in is in use. Every page
    // asks several times a second whether anyone looks at it or not, so its requests say nothing of
    // use; what its operator does (a page opened, a value changed, a button pressed) does.
    static constexpr auto inUseWithin = std::chrono::seconds(60);

    enum class ApplyResult { applied, refused };

    enum class Outcome { none, loggedIn, unknownName, wrongPassword };

    // What a log-in with a name and password digest meets, and what its viewer is told.
    struct Verdict {
        enum class Kind {
            accepted, // the name and password are an account's in force
            wrong, // checked: no account has them
            braked, // not checked: failed tries brake this address or this name (never "wrong")
            protectionOff, // nothing to log in to
        };
        Kind kind = Kind::wrong;
        std::string text; // empty when accepted
    };

    // `desks` (may be null) keeps the addresses each account logged in from across restarts.
    AccountManager(LoginState& state, AccountRows& rows, ZozuzoriLogger::Logger* logger = nullptr,
        LoginThrottle::TimeSource now = {}, LoginThrottle::DeskRecord* desks = nullptr);

    Outcome evaluateLogin(int viewer);
    void clearLoginEntry(int viewer);
    // The typed name and password checked (checkLogIn), then the viewer logged in with them. A
    // refused try leaves the viewer as it was (a wrong one logged out, its entries marked); why it
    // was refused is its notice.
    void submitLogin(int viewer);
    // Checks a name and password digest for the requesting client (the request's peer) through the
    // brake, without a viewer: a page that has no session slot yet may log in with it.
    Verdict checkLogIn(std::string_view name, std::string_view digest);
    // Logs the viewer in with a name and digest that checkLogIn accepted just before.
    void logInChecked(int viewer, std::string_view name, std::string_view digest);
    // Why the viewer's last log-in was refused, in the operator's words; empty after one that went
    // through.
    const std::string& loginNotice(int viewer) const noexcept { return notices_[index(viewer)]; }
    // The viewer logs out (its own log-out, or a new session in its slot): nothing left to tell.
    void logout(int viewer);
    // The viewer's operator did something now: opened a page, changed a value, pressed a button
    // (the control APIs, under the request mutex; not for a press that logged the viewer in, as a
    // log-in is no act). A page's own polling is no use.
    void noteUse(int viewer);
    // The apply button pressed by `viewer`: checks the pending edits and the operator's right to
    // apply them, then accepts them; refused visibly (error marks, rights notice) otherwise.
    ApplyResult validatePendingUserEdits(int viewer);
    // Why the last apply of `viewer` was refused, in the operator's words; empty after an apply
    // that went through.
    const std::string& refusalReason(int viewer) const noexcept { return refusals_[index(viewer)]; }
    // A viewer index handed to a new browser session starts logged out.
    void sessionCreated(int guiIndex) override { logout(guiIndex); }

    static bool hasPendingChanges(const UserAccount& account, bool withEnabled);

    std::int32_t viewRights(int viewer) const noexcept { return viewRights_[index(viewer)]; }
    std::int32_t editRights(int viewer) const noexcept { return editRights_[index(viewer)]; }
    bool loggedIn(int viewer) const noexcept { return loggedIn_[index(viewer)]; }
    // When the viewer's operator last did something (noteUse); the clock's epoch when never.
    LoginThrottle::Clock::time_point lastUse(int viewer) const noexcept { return lastUse_[index(viewer)]; }
    // Whether the viewer's operator did something since the viewer's log-in (false while logged out).
    bool usedSinceLogIn(int viewer) const noexcept { return usedSinceLogIn_[index(viewer)]; }
    // The number of the viewer's latest log-in: log-ins are numbered as they succeed, so it changes
    // with each log-in of the viewer (0 before the first).
    std::uint64_t logInNumber(int viewer) const noexcept { return loginOrder_[index(viewer)]; }
    LoginThrottle& throttle() noexcept { return throttle_; }

    // Empty while the views agree with their bounds: no account logged in on more than
    // sessionsPerAccount browser views, a use since a log-in recorded only for a view logged in, and
    // the log-ins of the views logged in numbered apart, none beyond the count of log-ins. Else
    // what disagrees. The randomized sequence test checks it after every step.
    std::string checkInvariant() const;

private:
    // evaluateLogin but for the "Logged in as" row of a viewer it leaves logged out.
    Outcome evaluateRights(int viewer);
    static std::size_t index(int viewer) noexcept
    {
        return static_cast<std::size_t>(viewer < 0 || viewer >= LoginState::viewerCount ? 30 : viewer);
    }
    void applyAccountChanges();
    void setResult(int viewer, std::int32_t view, std::int32_t edit, bool loggedIn);
    // A log-in of the viewer succeeded now: its operator has done nothing since.
    void noteLogIn(int viewer);
    void keepAccountSessionsBounded(int viewer);
    // Tells a viewer that was just logged out why, with the time of day.
    void tellLoggedOut(int viewer, std::string_view why);

    LoginState& state_;
    AccountRows& rows_;
    ZozuzoriLogger::Logger* logger_;
    LoginThrottle throttle_;
    bool submitting_ = false; // a client's log-in is being checked: its brake logs the failure
    std::array<std::int32_t, LoginState::viewerCount> viewRights_{};
    std::array<std::int32_t, LoginState::viewerCount> editRights_{};
    std::array<bool, LoginState::viewerCount> loggedIn_{};
    std::array<std::string, LoginState::viewerCount> refusals_{};
    std::array<std::string, LoginState::viewerCount> notices_{};
    std::array<std::uint64_t, LoginState::viewerCount> loginOrder_{}; // when each view's log-in succeeded
    std::uint64_t logins_ = 0;
    LoginThrottle::TimeSource now_;
    std::array<LoginThrottle::Clock::time_point, LoginState::viewerCount> lastUse_{}; // never: the clock's epoch
    std::array<LoginThrottle::Clock::time_point, LoginState::viewerCount> loggedInAt_{};
    // Set by the operator's first act after a log-in; cleared by the log-in and whenever the view
    // is not logged in (setResult), so that it never outlives the log-in it belongs to.
    std::array<bool, LoginState::viewerCount> usedSinceLogIn_{};
};
