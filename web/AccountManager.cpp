/*
 * Decides which viewer of the web interface is logged in, with which view and edit rights, and
 * applies edits to the user accounts. In the shared state, oldValue is the value in force and
 * newValue the entry still pending. A client's log-in is first checked against the brake and the
 * accounts, and only an accepted one is committed and evaluated. Account edits are validated as a
 * whole, then committed, and then the viewers are evaluated anew. Rights, log-in flags and the
 * published rows change together in one place, and a bound on browser views per account is
 * enforced after log-ins.
 */
#include "web/AccountManager.h"

#include "foundation/LogEntry.h"
#include "foundation/Logger.h"
#include "web/RequestPeer.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>

namespace {

// Compares up to the first terminator or count characters, so whatever lies behind a terminator
// does not matter. Two empty texts are equal, which is why the password checks test for an empty
// one first.
template <std::size_t N> bool sameText(const std::array<char, N>& a, const std::array<char, N>& b, std::size_t count)
{
    return std::strncmp(a.data(), b.data(), count) == 0;
}

// For arrays of two different sizes. Where the sizes are equal, overload resolution prefers the
// template above, as it is the more specialised one.
template <std::size_t A, std::size_t B>
bool sameText(const std::array<char, A>& a, const std::array<char, B>& b, std::size_t count)
{
    return std::strncmp(a.data(), b.data(), count) == 0;
}

// A typed user name as the accounts compare it: its first 32 characters.
template <std::size_t N> std::string typedName(const std::array<char, N>& text)
{
    // The length is bounded by the array as well as by 32, so a text that fills its array without
    // a terminator is not read past the end.
    return std::string(text.data(), strnlen(text.data(), std::min<std::size_t>(N, 32)));
}

template <std::size_t N> bool isEmpty(const std::array<char, N>& text)
{
    return text[0] == '\0';
}

template <std::size_t N> void empty(std::array<char, N>& text)
{
    // Overwrites the whole array, not just its first character, so that nothing of an earlier
    // password entry stays behind the terminator.
    text.fill('\0');
}

// The masks are listed here and in the const overload below, and the two lists must agree: this
// one serves commit and revert, the other the search for changes. A mask missing from one would be
// applied unnoticed or noticed and not applied.
template <typename Visit> void forEachMask(UserAccount& account, Visit&& visit)
{
    for (auto* mask : {&account.ADMIN, &account.QUICK, &account.PROCESSING, &account.PRESETS, &account.FM, &account.IO,
             &account.WEB, &account.CPU})
        visit(*mask);
}

template <typename Visit> void forEachMask(const UserAccount& account, Visit&& visit)
{
    for (const auto* mask : {&account.ADMIN, &account.QUICK, &account.PROCESSING, &account.PRESETS, &account.FM,
             &account.IO, &account.WEB, &account.CPU})
        visit(*mask);
}

// ADMIN adds bits 0 and 10, QUICK bits 2 and 10; bit 1 is always granted.
std::int32_t rightsOf(int admin, int quick, int bit)
{
    // With ADMIN 1 and QUICK 2, bit 0 gives 0x403 | 0 = 0x403 and bit 1 gives 2 | 0x404 = 0x406.
    // With neither mask bit set the result is 2.
    return ((admin >> bit) & 1 ? 0x403 : 2) | ((quick >> bit) & 1 ? 0x404 : 0);
}

// What a log-in the brake did not check is told: a time only where a try from this address is
// checked then whatever other addresses do; else why, and where a log-in is checked at once.
std::string brakeNotice(const LoginThrottle::Admission& admission, std::string_view name)
{
    using Turn = LoginThrottle::Admission::Turn;
    // Rounded up and at least 1, so that nobody is told to come back too early or in 0 s: a wait
    // of 1.2 s reads as 2 s.
    const auto seconds = std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(admission.wait).count());
    constexpr std::string_view elsewhere = "log in from an address where this account logged in before, or on the "
                                           "decoder's own machine (127.0.0.1)";
    if (admission.verdict == LoginThrottle::Admission::Verdict::clientWaits) {
        if (admission.promised)
            return fmt::format(
                "Log-in not checked: too many failed log-ins from this address. Try again in {} s.", seconds);
        return fmt::format("Log-in not checked: too many failed log-ins from this address. Try again in {} s, unless "
                           "failed log-ins brake log-ins as \"{}\" by then; to be checked at once, {}.",
            seconds, name, elsewhere);
    }
    std::string here;
    switch (admission.turn) {
    case Turn::held: here = fmt::format("a try with the same password is checked in {} s", seconds); break;
    case Turn::askAgain: here = "try again with the same password to be given a turn"; break;
    case Turn::inLine:
        here = fmt::format("every turn is held and this address is number {} in line for the next that frees; try "
                           "again with the same password to learn its time",
            admission.place);
        break;
    case Turn::full: here = "every turn and every place in line is held, so no time can be told"; break;
    case Turn::withheld:
    case Turn::none: here = "no turn while the brake lasts, as another password was tried or failed from here"; break;
    }
    return fmt::format("Log-in not checked: failed log-ins from other addresses brake log-ins as \"{}\". Log in from "
                       "an address where this account logged in before, or on the decoder's own machine (127.0.0.1); "
                       "from here, {}.",
        name, here);
}

} // namespace

// The throttle and this class run on the same time source. now_ moves from the parameter that
// throttle_ reads, so it must be declared after throttle_. An empty source is replaced here by the
// throttle's own clock.
AccountManager::AccountManager(LoginState& state, AccountRows& rows, ZozuzoriLogger::Logger* logger,
    LoginThrottle::TimeSource now, LoginThrottle::DeskRecord* desks)
    : state_(state)
    , rows_(rows)
    , logger_(logger)
    , throttle_(logger, now, desks)
    , now_(now ? std::move(now) : LoginThrottle::TimeSource([] { return LoginThrottle::Clock::now(); }))
{
    viewRights_.fill(allRights);
    editRights_.fill(allRights);
}

// User name and password are not looked at; a caller for whom they matter tests them itself.
// withEnabled adds the enabled flag, which a caller can thus check separately.
bool AccountManager::hasPendingChanges(const UserAccount& account, bool withEnabled)
{
    bool changed = withEnabled && account.enabled.changed();
    forEachMask(account, [&](const OldNew<int>& mask) { changed = changed || mask.changed(); });
    return changed;
}

void AccountManager::setResult(int viewer, std::int32_t view, std::int32_t edit, bool isLoggedIn)
{
    viewRights_[index(viewer)] = view;
    editRights_[index(viewer)] = edit;
    loggedIn_[index(viewer)] = isLoggedIn;
    // A use since the log-in may stand only for a view that is logged in, which checkInvariant
    // tests, so it ends with the log-in.
    if (!isLoggedIn)
        usedSinceLogIn_[index(viewer)] = false;
    rows_.publishRights(viewer, view, edit, isLoggedIn);
}

AccountManager::Outcome AccountManager::evaluateLogin(int viewer)
{
    const Outcome outcome = evaluateRights(viewer);
    // Whatever ends a log-in (a log-out, a new session seated on the viewer, a wrong try, an
    // administrator's apply) passes here: the row is emptied with the name, so that the next
    // session of the viewer reads no account it did not log in as. A log-in wrote it already.
    if (viewer >= 0 && viewer < LoginState::viewerCount
        && state_.loggedInAs[static_cast<std::size_t>(viewer)][0] == '\0')
        rows_.showLoggedInAs(viewer, {});
    return outcome;
}

// The cases go from the widest to the narrowest: protection off, the exempt viewer 0, no name to
// look up, and only then the accounts. The result none means that no account was compared, so
// callers count neither a log-in nor a failure for it.
AccountManager::Outcome AccountManager::evaluateRights(int viewer)
{
    if (viewer < 0 || viewer >= LoginState::viewerCount)
        return Outcome::none;
    const auto g = static_cast<std::size_t>(viewer);
    // Emptied before any case is chosen, so that only a match further down leaves a name here.
    // evaluateLogin relies on this to know when to empty the row.
    state_.loggedInAs[g][0] = '\0';
    if (!state_.protectionOn.oldValue) {
        setResult(viewer, allRights, allRights, viewer == 0 && state_.protectionExcludeNative.oldValue);
        return Outcome::none;
    }
    if (viewer == 0 && state_.protectionExcludeNative.oldValue) {
        setResult(viewer, allRights, allRights, true);
        return Outcome::none;
    }
    if (viewer == WebSessions::remoteGuiIndex || isEmpty(state_.loginName[g].oldValue)) {
        setResult(viewer, baseRights, baseRights, false);
        return Outcome::none;
    }
    // The first enabled account of that name decides. A wrong password ends the search, which
    // loses nothing as long as enabled accounts have different names, the rule
    // validatePendingUserEdits keeps.
    for (auto& account : state_.accounts) {
        if (!account.enabled.oldValue || !sameText(account.userName.oldValue, state_.loginName[g].oldValue, 32))
            continue;
        // An account without a password cannot be logged in to: without this test an empty entry
        // would equal it.
        if (!isEmpty(account.password.oldValue)
            && sameText(account.password.oldValue, state_.loginPassword[g].oldValue, 64)) {
            const int admin = account.ADMIN.oldValue;
            const int quick = account.QUICK.oldValue;
            // A name of the full 32 characters has no terminator within them, so one is set behind
            // them before the text is read as a string.
            std::memcpy(state_.loggedInAs[g].data(), account.userName.oldValue.data(), 32);
            state_.loggedInAs[g][32] = '\0';
            rows_.showLoggedInAs(viewer, state_.loggedInAs[g].data());
            rows_.showLoginNotice(viewer, {});
            // This empties only the pending entry. The committed name and password stay, and later
            // evaluations log the viewer in again from them.
            clearLoginEntry(viewer);
            rows_.setNameEntryMark(viewer, false);
            if (logger_ != nullptr)
                logger_->log(ZozuzoriLogger::LOG_INFO, "Web interface: viewer {} logged in as \"{}\"", viewer,
                    std::string_view(state_.loggedInAs[g].data()));
            // Bit 0 of a mask stands for viewing and bit 1 for editing, so a mask of 3 grants
            // both.
            setResult(viewer, rightsOf(admin, quick, 0), rightsOf(admin, quick, 1), true);
            return Outcome::loggedIn;
        }
        rows_.setPasswordEntryMark(viewer, true);
        rows_.setNameEntryMark(viewer, false);
        if (logger_ != nullptr && !submitting_)
            logger_->log(ZozuzoriLogger::LOG_WARNING, "Web interface: viewer {} gave a wrong password", viewer);
        setResult(viewer, baseRights, baseRights, false);
        return Outcome::wrongPassword;
    }
    rows_.setNameEntryMark(viewer, true);
    setResult(viewer, baseRights, baseRights, false);
    return Outcome::unknownName;
}

void AccountManager::clearLoginEntry(int viewer)
{
    if (viewer < 0 || viewer >= LoginState::viewerCount)
        return;
    const auto g = static_cast<std::size_t>(viewer);
    state_.loginName[g].setNew("");
    state_.loginPassword[g].setNew("");
    rows_.setNameEntryMark(viewer, false);
    rows_.setPasswordEntryMark(viewer, false);
    rows_.clearEntries(viewer);
}

// Without a peer address the entries are committed and evaluated directly. With one, the entry
// stays pending until checkLogIn has accepted it, so a braked try leaves an existing log-in of
// this viewer as it is, while a wrong one ends it.
void AccountManager::submitLogin(int viewer)
{
    if (viewer < 0 || viewer >= LoginState::viewerCount)
        return;
    const auto g = static_cast<std::size_t>(viewer);
    if (RequestPeer::current().empty()) {
        // The program's own evaluation (after a settings load): the entries as they stand, unbraked.
        state_.loginName[g].commit();
        state_.loginPassword[g].commit();
        // Read before the evaluation, which overwrites the flag.
        const bool wasIn = loggedIn_[g];
        if (evaluateLogin(viewer) == Outcome::loggedIn) {
            ++state_.logIns[g];
            // A view that was logged in before keeps what its operator did since.
            if (!wasIn)
                noteLogIn(viewer);
            keepAccountSessionsBounded(viewer);
        }
        return;
    }
    const std::string name = typedName(state_.loginName[g].newValue);
    const auto& typed = state_.loginPassword[g].newValue;
    const std::string digest(typed.data(), strnlen(typed.data(), 64));
    const Verdict verdict = checkLogIn(name, digest);
    notices_[g] = verdict.text;
    switch (verdict.kind) {
    case Verdict::Kind::accepted: logInChecked(viewer, name, digest); return;
    case Verdict::Kind::braked:
        // Unchecked: nothing is marked wrong, and the entries stay for the next try. The page says
        // why and when to try again, never that the password is wrong.
        rows_.setNameEntryMark(viewer, false);
        rows_.setPasswordEntryMark(viewer, false);
        rows_.showLoginNotice(viewer, verdict.text);
        return;
    case Verdict::Kind::protectionOff: evaluateLogin(viewer); return;
    case Verdict::Kind::wrong: break;
    }
    // Checked and wrong: the viewer is logged out, the entry at fault marked.
    empty(state_.loginName[g].oldValue);
    empty(state_.loginPassword[g].oldValue);
    // With the committed name empty, the evaluation leaves before the account search under
    // protection, so the try is not judged or logged a second time. The typed name is still in
    // newValue, where the search below looks it up to choose which entry to mark.
    evaluateLogin(viewer);
    const bool known = std::any_of(state_.accounts.begin(), state_.accounts.end(), [&](const UserAccount& account) {
        return account.enabled.oldValue && sameText(account.userName.oldValue, state_.loginName[g].newValue, 32);
    });
    rows_.setNameEntryMark(viewer, !known);
    rows_.setPasswordEntryMark(viewer, known);
    rows_.showLoginNotice(viewer, verdict.text);
}

// Works on the given name and digest alone and changes no viewer; the caller acts on the verdict.
// Names are cut to 32 characters and digests to 64, the same lengths evaluateRights compares.
AccountManager::Verdict AccountManager::checkLogIn(std::string_view name, std::string_view digest)
{
    if (!state_.protectionOn.oldValue)
        return {Verdict::Kind::protectionOff, "Password protection is off: there is nothing to log in to."};
    name = name.substr(0, 32);
    digest = digest.substr(0, 64);
    const UserAccount* account = nullptr;
    for (const auto& candidate : state_.accounts) {
        if (candidate.enabled.oldValue && candidate.userName.view(candidate.userName.oldValue).substr(0, 32) == name) {
            account = &candidate;
            break;
        }
    }
    const std::string_view client = RequestPeer::current();
    // The brake is asked before the password is compared, so an unchecked try learns nothing about
    // it. It gets a hash of the digest, by which a repeated try can be told from one with another
    // password.
    const LoginThrottle::Admission admission
        = throttle_.admit(client, name, account != nullptr, std::hash<std::string_view>{}(digest));
    if (!admission.checked())
        return {Verdict::Kind::braked, brakeNotice(admission, name)};
    // Empty both for an unknown name and for an account without a password. Either then counts as
    // a failure and gets the same text as a wrong password.
    const std::string_view held
        = account != nullptr ? account->password.view(account->password.oldValue).substr(0, 64) : std::string_view();
    if (!held.empty() && held == digest)
        return {Verdict::Kind::accepted, {}};
    throttle_.failed(client, name, account != nullptr);
    return {Verdict::Kind::wrong, "Log-in refused: wrong user name or password."};
}

// Expects a name and digest that checkLogIn accepted. They are committed and evaluated again, so
// that rights and rows are set by the same code as for any other evaluation.
void AccountManager::logInChecked(int viewer, std::string_view name, std::string_view digest)
{
    if (viewer < 0 || viewer >= LoginState::viewerCount)
        return;
    const auto g = static_cast<std::size_t>(viewer);
    const std::string_view client = RequestPeer::current();
    state_.loginName[g].setNew(name);
    state_.loginPassword[g].setNew(digest);
    state_.loginName[g].commit();
    state_.loginPassword[g].commit();
    // A client's failures are logged by its brake, in summary; the program's own are logged here.
    submitting_ = !client.empty();
    const Outcome outcome = evaluateLogin(viewer);
    submitting_ = false;
    notices_[g].clear();
    // Not every accepted entry ends in a log-in by name: for an exempt viewer 0 or the remote GUI
    // viewer the evaluation returns none, and then nothing is counted or reported to the throttle.
    if (outcome != Outcome::loggedIn)
        return;
    ++state_.logIns[g];
    throttle_.succeeded(client, name);
    noteLogIn(viewer);
    keepAccountSessionsBounded(viewer);
}

// Restarts the view's idle reckoning with each log-in. The counter is raised first, so the newest
// view holds the number logins_, the highest that checkInvariant accepts.
void AccountManager::noteLogIn(int viewer)
{
    const auto g = static_cast<std::size_t>(viewer);
    loginOrder_[g] = ++logins_;
    loggedInAt_[g] = now_();
    usedSinceLogIn_[g] = false;
}

// Logs out other browser views of the same account until the new one fits in; the new view itself
// is never chosen. With a bound of 3 and three others logged in, one goes, and the next round
// finds two others and returns. Viewer 0 and the remote GUI viewer are neither counted nor logged
// out.
void AccountManager::keepAccountSessionsBounded(int viewer)
{
    const auto g = static_cast<std::size_t>(viewer);
    const auto isWebViewer = [](int j) { return j != 0 && j != WebSessions::remoteGuiIndex; };
    if (!isWebViewer(viewer))
        return;
    // Looks into this viewer's own entry, which the log-outs of other viewers below do not touch,
    // so it stays valid through the loop.
    const std::string_view name(state_.loggedInAs[g].data());
    for (;;) {
        const auto now = now_();
        const auto inUse = [&](std::size_t k) { return usedSinceLogIn_[k] && now - lastUse_[k] <= inUseWithin; };
        // When a view was last used; one whose operator did nothing since logging in counts from its log-in.
        const auto usedAt = [&](std::size_t k) { return usedSinceLogIn_[k] ? lastUse_[k] : loggedInAt_[k]; };
        // The view to log out: one not in use before any in use; then the one used least lately, and
        // of two used at once, the one that logged in first.
        const auto before = [&](std::size_t a, std::size_t b) {
            // false sorts before true, so an idle view goes first even if it was used later than
            // one in use by the other fields. Only between two idle or two used views does the
            // time decide, then the log-in number.
            return std::tuple(inUse(a), usedAt(a), loginOrder_[a]) < std::tuple(inUse(b), usedAt(b), loginOrder_[b]);
        };
        int victim = -1;
        int others = 0;
        for (int j = 0; j < LoginState::viewerCount; ++j) {
            const auto k = static_cast<std::size_t>(j);
            if (j == viewer || !isWebViewer(j) || !loggedIn_[k]
                || !sameText(state_.loggedInAs[k], state_.loggedInAs[g], 32))
                continue;
            ++others;
            if (victim < 0 || before(k, static_cast<std::size_t>(victim)))
                victim = j;
        }
        if (others < sessionsPerAccount)
            return;
        // Must be read before logout(), which clears the use flag it depends on.
        const bool wasIdle = !inUse(static_cast<std::size_t>(victim));
        if (logger_ != nullptr)
            logger_->log(ZozuzoriLogger::LOG_INFO,
                "Web interface: viewer {} logged out, as \"{}\" logged in on a further browser ({})", victim, name,
                wasIdle ? "the view was not in use" : "every view was in use, this one least lately");
        logout(victim);
        // Comes after logout(), whose last step empties the notice; the other way round the viewer
        // would not see why it was logged out.
        tellLoggedOut(victim,
            fmt::format("\"{}\" logged in on a further browser, and one account stays logged in on at most {} views "
                        "at once; {}.",
                name, sessionsPerAccount,
                wasIdle ? "this view was not in use" : "every view was in use, and this one was used least lately"));
    }
}

void AccountManager::tellLoggedOut(int viewer, std::string_view why)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    rows_.showLoginNotice(viewer,
        fmt::format("You were logged out at {:02d}:{:02d}:{:02d}: {}", local.tm_hour, local.tm_min, local.tm_sec, why));
}

// Empties both the pending and the committed entries, so no later evaluation can log the viewer in
// from them. The evaluation still applies the general cases: with protection off, or for an exempt
// viewer 0, all rights remain.
void AccountManager::logout(int viewer)
{
    if (viewer < 0 || viewer >= LoginState::viewerCount)
        return;
    const auto g = static_cast<std::size_t>(viewer);
    clearLoginEntry(viewer);
    empty(state_.loginName[g].oldValue);
    empty(state_.loginPassword[g].oldValue);
    evaluateLogin(viewer);
    rows_.showLoginNotice(viewer, {});
}

void AccountManager::noteUse(int viewer)
{
    if (viewer < 0 || viewer >= LoginState::viewerCount)
        return;
    const auto g = static_cast<std::size_t>(viewer);
    lastUse_[g] = now_();
    // The time is kept for any viewer, but the flag is set only during a log-in. Use from before a
    // log-in thus does not count as use of it.
    if (loggedIn_[g])
        usedSinceLogIn_[g] = true;
}

// Returns an empty text if the rules hold, else a description of the first breach found. With
// protection off, and for viewer 0 and the remote GUI viewer, only the use flag is checked, as the
// bound does not apply to them.
std::string AccountManager::checkInvariant() const
{
    std::map<std::string, int> views; // browser views logged in, by account name
    std::set<std::uint64_t> orders;
    for (int j = 0; j < LoginState::viewerCount; ++j) {
        const auto k = static_cast<std::size_t>(j);
        if (usedSinceLogIn_[k] && !loggedIn_[k])
            return "viewer " + std::to_string(j) + " has a use since a log-in but is not logged in";
        if (!loggedIn_[k] || j == 0 || j == WebSessions::remoteGuiIndex || !state_.protectionOn.oldValue)
            continue;
        const std::string name(state_.loggedInAs[k].data(), strnlen(state_.loggedInAs[k].data(), 32));
        if (++views[name] > sessionsPerAccount)
            return "\"" + name + "\" is logged in on more than " + std::to_string(sessionsPerAccount) + " views";
        if (loginOrder_[k] == 0 || loginOrder_[k] > logins_ || !orders.insert(loginOrder_[k]).second)
            return "viewer " + std::to_string(j) + " has the log-in number " + std::to_string(loginOrder_[k]) + " of "
                + std::to_string(logins_) + ", or one another view has";
    }
    return {};
}

// Checks the pending edits of the accounts, and that the name and password typed on this page
// belong to an account allowed to make them. It runs through to the end even after a refusal, so
// that the marks show more than the first problem. Nothing is committed unless all checks pass.
AccountManager::ApplyResult AccountManager::validatePendingUserEdits(int viewer)
{
    if (viewer < 0 || viewer >= LoginState::viewerCount)
        return ApplyResult::refused;
    const auto g = static_cast<std::size_t>(viewer);
    auto& accounts = state_.accounts;
    bool ok = true;
    bool matched = false;
    // The first reason found is the one the operator is told.
    std::string& reason = refusals_[g];
    reason.clear();
    const auto refuse = [&reason](const char* why) {
        if (reason.empty())
            reason = why;
    };
    for (std::size_t i = 0; i < accounts.size(); ++i) {
        auto& account = accounts[i];
        const int n = static_cast<int>(i);
        if (account.enabled.newValue) {
            rows_.setAccountNameMark(n, false);
            // Goes over all other accounts, not just the later ones: the mark of account i was
            // cleared just above, and a clash with an earlier account has to set it again.
            for (std::size_t j = 0; j < accounts.size(); ++j) {
                if (j != i && accounts[j].enabled.newValue
                    && sameText(account.userName.newValue, accounts[j].userName.newValue, 32)) {
                    rows_.setAccountNameMark(n, true);
                    rows_.setAccountNameMark(static_cast<int>(j), true);
                    refuse("Account changes not applied: two accounts have the same user name.");
                    ok = false;
                }
            }
        }
        // The repetition must match for every pending-enabled account, and for account 0 whenever
        // protection is being switched on, so that the apply can never end in a silent no-op.
        if (account.enabled.newValue || (i == 0 && state_.protectionOn.newValue)) {
            // An account whose password is left alone has both fields empty, which compare equal
            // and pass.
            const bool differs = !sameText(account.password.newValue, account.passwordConfirmation, 64);
            rows_.setAccountPasswordMarks(n, differs);
            if (differs) {
                refuse("Account changes not applied: a new password and its repetition differ.");
                ok = false;
            }
        }

        if (!sameText(account.userName.newValue, state_.loginName[g].newValue, 32))
            continue;
        // Set before the password is looked at, so that a known name with a wrong password is
        // refused for the password and not for the name.
        matched = true;
        // Under protection only an account in force may authorise: disabling an account revokes it.
        const bool authorises = (!state_.protectionOn.oldValue || account.enabled.oldValue)
            && ((!isEmpty(account.password.oldValue)
                    && sameText(account.password.oldValue, state_.loginPassword[g].newValue, 64))
                || (!state_.protectionOn.oldValue && !isEmpty(account.password.newValue)
                    && sameText(account.password.newValue, state_.loginPassword[g].newValue, 64)));
        // With protection off, the pending password of the account serves as well as the one in
        // force. This lets protection be switched on for the first time, when there may be no old
        // password yet. Under protection only the one in force counts.
        rows_.setPasswordEntryMark(viewer, !authorises);
        if (!authorises) {
            refuse("Account changes not applied: the password typed on this page does not belong to that "
                   "user name.");
            ok = false;
            continue;
        }
        bool rightsIssue = false;
        // A mask of 3 may apply anything. Any other account may change only its own user name and
        // password, as these are what the tests below leave out; one pending change elsewhere is
        // enough to refuse the whole apply.
        if (account.ADMIN.oldValue != 3) {
            rightsIssue = state_.protectionOn.changed() || state_.protectionExcludeNative.changed()
                || hasPendingChanges(account, true);
            for (std::size_t j = 0; j < accounts.size() && !rightsIssue; ++j) {
                if (j == i)
                    continue;
                const auto& other = accounts[j];
                // An empty new password means that the old one is kept, as applyAccountChanges
                // does, so it is no change to another account.
                rightsIssue = other.enabled.changed() || other.userName.changed() || hasPendingChanges(other, false)
                    || (other.password.changed() && !isEmpty(other.password.newValue));
            }
        }
        rows_.setRightsNotice(viewer, rightsIssue);
        if (rightsIssue) {
            refuse("The entered user does not have the required rights to apply these changes.");
            ok = false;
        }
    }
    rows_.setNameEntryMark(viewer, !matched);
    if (!matched || !ok) {
        // An empty typed name can match an account whose name is empty too, so it is tested apart.
        // The general hint then replaces any narrower reason found before.
        if (!matched || isEmpty(state_.loginName[g].newValue))
            reason = "Account changes not applied: type the user name and password of an account that may apply "
                     "them (when switching protection on: Admin and its new password) on this page first.";
        if (logger_ != nullptr)
            logger_->log(ZozuzoriLogger::LOG_WARNING, "Web interface: account changes of viewer {} refused", viewer);
        return ApplyResult::refused;
    }

    // Read before the apply, which commits protectionOn and would make the two values equal.
    const bool switchingOn = !state_.protectionOn.oldValue && state_.protectionOn.newValue;
    applyAccountChanges();
    for (int j = 0; j < LoginState::viewerCount; ++j) {
        const auto k = static_cast<std::size_t>(j);
        // Only the operator who switches protection on has the typed entry committed and is logged
        // in by it. The other viewers are judged by the entries they committed earlier, and
        // pending ones are dropped below.
        const bool loggingIn = j == viewer && switchingOn;
        if (loggingIn) {
            state_.loginName[k].commit();
            state_.loginPassword[k].commit();
        }
        const bool wasIn = loggedIn_[k];
        if (evaluateLogin(j) == Outcome::loggedIn && loggingIn)
            ++state_.logIns[k];
        if (!wasIn && loggedIn_[k] && state_.protectionOn.oldValue) {
            // Logged in by the apply: the operator who switched protection on, or a view whose
            // account came back in force. Its account's views stay within their bound.
            noteLogIn(j);
            keepAccountSessionsBounded(j);
        }
        if (wasIn && !loggedIn_[k] && state_.protectionOn.oldValue)
            tellLoggedOut(j, "the user accounts were changed by an administrator, and this log-in no longer holds.");
        // Clears what the evaluation left: a viewer whose account is gone or has a new password
        // was just marked as if it had typed something wrong.
        state_.loginName[k].setNew("");
        state_.loginPassword[k].setNew("");
        rows_.setNameEntryMark(j, false);
        rows_.setPasswordEntryMark(j, false);
        rows_.clearEntries(j);
    }
    if (logger_ != nullptr)
        logger_->log(ZozuzoriLogger::LOG_INFO, "Web interface: account changes applied by viewer {}", viewer);
    return ApplyResult::applied;
}

// Commits the pending edits if protection is on afterwards, and discards most of them if it is
// off. Viewers are not evaluated here; the caller must do that afterwards, as their rights may
// rest on the old accounts.
void AccountManager::applyAccountChanges()
{
    auto& admin = state_.accounts[0];
    if (state_.protectionOn.newValue && !sameText(admin.password.newValue, admin.passwordConfirmation, 64)) {
        // The validation refuses this case first; this guard only keeps a broken caller harmless.
        std::fputs(
            "Tried to accept an admin password that didn't pass the check - this should not be possible\n", stderr);
        return;
    }
    // Protection is committed before the accounts, as its new state chooses the branch for them.
    state_.protectionOn.commit();
    state_.protectionExcludeNative.commit();
    const bool on = state_.protectionOn.oldValue;
    for (std::size_t i = 0; i < state_.accounts.size(); ++i) {
        auto& account = state_.accounts[i];
        if (on) {
            account.enabled.commit();
            account.userName.commit();
            // Empty means keep the password in force. After a commit the pending value is emptied,
            // so that the next apply does not take it for a new password.
            if (!isEmpty(account.password.newValue)) {
                account.password.commit();
                account.password.setNew("");
            }
            empty(account.passwordConfirmation);
            forEachMask(account, [](OldNew<int>& mask) { mask.commit(); });
        } else {
            // With protection off the edits to names, passwords and masks are thrown away, so the
            // accounts come back as they were when protection is switched on again.
            account.userName.revert();
            account.password.setNew("");
            empty(account.passwordConfirmation);
            forEachMask(account, [](OldNew<int>& mask) { mask.revert(); });
            if (i != 0)
                account.enabled.revert();
        }
    }
    rows_.showAccounts(state_);
}
