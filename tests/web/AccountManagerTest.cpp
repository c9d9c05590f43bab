#include "web/AccountManager.h"

#include "params/PasswordDigest.h"
#include "web/RequestPeer.h"

#include "tests/support/CapturingLogSink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

// Records what the log-in code shows on the pages.
struct RecordingRows : AccountRows {
    void setNameEntryMark(int viewer, bool mark) override { nameMark[viewer] = mark; }
    void setPasswordEntryMark(int viewer, bool mark) override { passwordMark[viewer] = mark; }
    void clearEntries(int viewer) override { ++cleared[viewer]; }
    void showLoggedInAs(int viewer, std::string_view name) override { loggedInAs[viewer] = std::string(name); }
    void setRightsNotice(int viewer, bool active) override { notice[viewer] = active; }
    void showLoginNotice(int viewer, std::string_view text) override { loginNotice[viewer] = std::string(text); }
    void setAccountNameMark(int account, bool mark) override { accountNameMark[account] = mark; }
    void setAccountPasswordMarks(int account, bool mark) override { accountPasswordMark[account] = mark; }
    void showAccounts(const LoginState&) override { ++accountsShown; }
    void publishRights(int viewer, std::int32_t view, std::int32_t edit, bool loggedIn) override
    {
        published[viewer] = {view, edit, loggedIn};
    }

    struct Rights {
        std::int32_t view;
        std::int32_t edit;
        bool loggedIn;
    };
    std::map<int, bool> nameMark, passwordMark, notice, accountNameMark, accountPasswordMark;
    std::map<int, int> cleared;
    std::map<int, std::string> loggedInAs, loginNotice;
    std::map<int, Rights> published;
    int accountsShown = 0;
};

std::string digest(const std::string& name, const std::string& password)
{
    return PasswordDigest::compute(name, password);
}

class AccountManagerTest : public ::testing::Test {
protected:
    // Protection on, with accounts in force: 0 "Admin" (all masks 3) and 1 "op" with the masks given.
    void protect(int opAdmin = 0, int opQuick = 3)
    {
        auto& admin = state.accounts[0];
        admin.enabled.setBoth(true);
        admin.password.oldValue = {}; // pending passwords are empty once in force
        std::string d = digest("Admin", "adminpw");
        std::copy(d.begin(), d.end(), admin.password.oldValue.begin());
        auto& op = state.accounts[1];
        op.enabled.setBoth(true);
        op.userName.setBoth("op");
        d = digest("op", "oppw");
        std::copy(d.begin(), d.end(), op.password.oldValue.begin());
        op.ADMIN.setBoth(opAdmin);
        op.QUICK.setBoth(opQuick);
        state.protectionOn.setBoth(true);
    }
    void type(int viewer, const std::string& name, const std::string& password)
    {
        state.loginName[static_cast<std::size_t>(viewer)].setNew(name);
        state.loginPassword[static_cast<std::size_t>(viewer)].setNew(digest(name, password));
    }
    void login(int viewer, const std::string& name, const std::string& password)
    {
        type(viewer, name, password);
        manager.submitLogin(viewer);
    }

    LoginState state;
    RecordingRows rows;
    AccountManager manager{state, rows};
};

TEST_F(AccountManagerTest, RightsMasksFollowAdminAndQuick)
{
    struct Case {
        int admin, quick;
        std::int32_t view, edit;
    };
    for (const auto& c : std::vector<Case>{{0, 0, 2, 2}, {3, 0, 1027, 1027}, {0, 1, 1030, 2}, {1, 3, 1031, 1030},
             {3, 3, 1031, 1031}, {0, 3, 1030, 1030}}) {
        LoginState s;
        RecordingRows r;
        AccountManager m(s, r);
        s.protectionOn.setBoth(true);
        auto& a = s.accounts[2];
        a.enabled.setBoth(true);
        a.userName.setBoth("u");
        a.password.setBoth(digest("u", "pw"));
        a.ADMIN.setBoth(c.admin);
        a.QUICK.setBoth(c.quick);
        s.loginName[5].setNew("u");
        s.loginPassword[5].setNew(digest("u", "pw"));
        m.submitLogin(5);
        EXPECT_EQ(m.viewRights(5), c.view) << c.admin << "/" << c.quick;
        EXPECT_EQ(m.editRights(5), c.edit) << c.admin << "/" << c.quick;
        EXPECT_TRUE(m.loggedIn(5));
        EXPECT_EQ(r.loggedInAs[5], "u");
        EXPECT_EQ(r.published[5].edit, c.edit);
    }
}

TEST_F(AccountManagerTest, ProtectionOffGrantsEverythingAndOnGrantsOnlyToLogins)
{
    for (int g : {0, 3, 29})
        manager.evaluateLogin(g);
    EXPECT_EQ(manager.editRights(3), -1);
    EXPECT_EQ(manager.editRights(29), -1);
    EXPECT_TRUE(manager.loggedIn(0)); // "only for web interface" exempts the native viewer
    EXPECT_FALSE(manager.loggedIn(3));

    protect();
    for (int g : {0, 3, 29})
        manager.evaluateLogin(g);
    EXPECT_EQ(manager.editRights(0), -1);
    EXPECT_EQ(manager.editRights(3), 2);
    EXPECT_EQ(manager.viewRights(29), 2);
    login(29, "Admin", "adminpw");
    EXPECT_EQ(manager.editRights(29), 2); // the remote viewer never logs in

    login(3, "Admin", "wrong");
    EXPECT_EQ(manager.editRights(3), 2);
    EXPECT_TRUE(rows.passwordMark[3]);
    login(3, "nobody", "x");
    EXPECT_TRUE(rows.nameMark[3]);
    login(3, "Admin", "adminpw");
    EXPECT_EQ(manager.editRights(3), 1031);
    EXPECT_FALSE(rows.passwordMark[3]);
    // A new session on the same viewer starts logged out.
    manager.sessionCreated(3);
    EXPECT_EQ(manager.editRights(3), 2);
    EXPECT_FALSE(manager.loggedIn(3));

    // A pending-enabled account that is not in force cannot log in; nor can an empty password.
    state.accounts[2].enabled.newValue = true;
    state.accounts[2].userName.setBoth("new");
    state.accounts[2].password.setBoth(digest("new", "pw"));
    login(5, "new", "pw");
    EXPECT_EQ(manager.editRights(5), 2);
    state.accounts[3].enabled.setBoth(true);
    state.accounts[3].userName.setBoth("blank");
    state.loginName[7].setNew("blank");
    manager.submitLogin(7);
    EXPECT_EQ(manager.editRights(7), 2);
}

TEST_F(AccountManagerTest, SwitchingProtectionOnLogsTheOperatorIn)
{
    auto& admin = state.accounts[0];
    admin.password.setNew(digest("Admin", "adminpw"));
    std::copy_n(admin.password.newValue.begin(), 65, admin.passwordConfirmation.begin());
    state.protectionOn.newValue = true;
    type(3, "Admin", "adminpw");
    manager.evaluateLogin(5);
    EXPECT_EQ(manager.validatePendingUserEdits(3), AccountManager::ApplyResult::applied);
    EXPECT_TRUE(state.protectionOn.oldValue);
    EXPECT_TRUE(admin.enabled.oldValue);
    EXPECT_EQ(manager.editRights(3), 1031);
    EXPECT_EQ(manager.editRights(5), 2); // everybody else is logged out
    EXPECT_EQ(state.logIns[3], 1u) << "a log-in: its session takes a fresh id";
    EXPECT_EQ(state.logIns[5], 0u);
    EXPECT_EQ(LoginState().accounts[0].password.oldValue[0], '\0');
    EXPECT_EQ(admin.password.newValue[0], '\0'); // the pending password is emptied after the apply
}

// Each successful log-in of a viewer is counted (the web interface gives its session a fresh id
// then); a refused one, a log-out, a new session and the re-evaluation of the viewers after an
// apply are not.
TEST_F(AccountManagerTest, EveryLogInIsCountedForItsViewerAlone)
{
    protect(3, 3);
    login(3, "Admin", "wrong");
    login(3, "nobody", "x");
    EXPECT_EQ(state.logIns[3], 0u);
    login(3, "Admin", "adminpw");
    login(5, "op", "oppw");
    EXPECT_EQ(state.logIns[3], 1u);
    EXPECT_EQ(state.logIns[5], 1u);
    // An apply by the administrator evaluates every viewer again: nobody logs in anew.
    state.accounts[1].QUICK.newValue = 1;
    type(3, "Admin", "adminpw");
    ASSERT_EQ(manager.validatePendingUserEdits(3), AccountManager::ApplyResult::applied);
    EXPECT_TRUE(manager.loggedIn(5));
    EXPECT_EQ(state.logIns[3], 1u);
    EXPECT_EQ(state.logIns[5], 1u);
    manager.logout(3);
    manager.sessionCreated(5);
    EXPECT_EQ(state.logIns[3], 1u);
    EXPECT_EQ(state.logIns[5], 1u);
    // Logged in again, and as another user while logged in: each a log-in.
    login(3, "Admin", "adminpw");
    login(3, "op", "oppw");
    EXPECT_EQ(state.logIns[3], 3u);
    for (int g = 0; g < LoginState::viewerCount; ++g) {
        if (g != 3 && g != 5)
            EXPECT_EQ(state.logIns[static_cast<std::size_t>(g)], 0u) << g;
    }
}

// A mismatched repetition under "protection on" is refused visibly, never a silent no-op.
TEST_F(AccountManagerTest, MismatchedAdminRepetitionIsRefusedVisibly)
{
    auto& admin = state.accounts[0];
    admin.enabled.newValue = false; // not pending-enabled: the repetition was once not compared
    admin.password.setNew(digest("Admin", "adminpw"));
    state.protectionOn.newValue = true;
    state.accounts[1].userName.setBoth("op");
    state.accounts[1].password.setNew(digest("op", "oppw"));
    type(3, "op", "oppw");
    EXPECT_EQ(manager.validatePendingUserEdits(3), AccountManager::ApplyResult::refused);
    EXPECT_TRUE(rows.accountPasswordMark[0]);
    EXPECT_FALSE(state.protectionOn.oldValue);
    EXPECT_EQ(rows.accountsShown, 0);
}

TEST_F(AccountManagerTest, ApplyNeedsAnAuthorisingAccountWithTheRights)
{
    protect(0, 3);
    // A non-admin may change its own password ...
    auto& op = state.accounts[1];
    op.password.setNew(digest("op", "newpw"));
    std::copy_n(op.password.newValue.begin(), 65, op.passwordConfirmation.begin());
    login(4, "op", "oppw");
    EXPECT_EQ(manager.editRights(4), 1030);
    type(3, "op", "oppw");
    EXPECT_EQ(manager.validatePendingUserEdits(3), AccountManager::ApplyResult::applied);
    EXPECT_EQ(std::string(op.password.oldValue.data()), digest("op", "newpw"));
    EXPECT_EQ(manager.editRights(4), 2); // a new password logs its users out

    // ... but nothing else: the rights notice shows and nothing changes.
    state.accounts[2].ADMIN.newValue = 3;
    type(3, "op", "newpw");
    EXPECT_EQ(manager.validatePendingUserEdits(3), AccountManager::ApplyResult::refused);
    EXPECT_TRUE(rows.notice[3]);
    EXPECT_EQ(state.accounts[2].ADMIN.oldValue, 0);

    // Duplicate pending names: both marked, nothing applied.
    state.accounts[2].ADMIN.revert();
    state.accounts[2].enabled.newValue = true;
    state.accounts[2].userName.setNew("op");
    type(3, "Admin", "adminpw");
    EXPECT_EQ(manager.validatePendingUserEdits(3), AccountManager::ApplyResult::refused);
    EXPECT_TRUE(rows.accountNameMark[1]);
    EXPECT_TRUE(rows.accountNameMark[2]);

    // A disabled account does not authorise under protection, whatever its password.
    state.accounts[2].enabled.revert();
    state.accounts[2].userName.revert();
    state.accounts[0].enabled.setBoth(false);
    state.accounts[1].QUICK.newValue = 0;
    type(3, "Admin", "adminpw");
    EXPECT_EQ(manager.validatePendingUserEdits(3), AccountManager::ApplyResult::refused);
    EXPECT_TRUE(rows.passwordMark[3]);
    EXPECT_EQ(state.accounts[1].QUICK.oldValue, 3);
}

TEST_F(AccountManagerTest, AnApplyThatLeavesProtectionOffDiscardsAccountEdits)
{
    auto& admin = state.accounts[0];
    admin.password.setNew(digest("Admin", "pw"));
    std::copy_n(admin.password.newValue.begin(), 65, admin.passwordConfirmation.begin());
    state.accounts[1].userName.setNew("someone");
    state.accounts[1].enabled.newValue = true;
    type(3, "Admin", "pw");
    EXPECT_EQ(manager.validatePendingUserEdits(3), AccountManager::ApplyResult::applied);
    EXPECT_EQ(state.accounts[1].userName.newValue[0], '\0');
    EXPECT_FALSE(state.accounts[1].enabled.newValue);
    EXPECT_TRUE(admin.enabled.newValue); // account 0 keeps its pending enabled flag
    EXPECT_EQ(admin.password.newValue[0], '\0');
    EXPECT_EQ(admin.password.oldValue[0], '\0');
}

} // namespace

// Every refused apply tells the operator why, and an apply that goes through clears the reason.
TEST_F(AccountManagerTest, ARefusedApplySaysWhy)
{
    const auto pendingAdminPassword = [this](const std::string& password, const std::string& again) {
        auto& admin = state.accounts[0];
        admin.password.setNew(digest("Admin", password));
        const std::string repeated = digest("Admin", again);
        admin.passwordConfirmation = {};
        std::copy(repeated.begin(), repeated.end(), admin.passwordConfirmation.begin());
        state.protectionOn.newValue = true;
    };
    struct Case {
        const char* what;
        std::function<void()> setUp;
        std::string reason; // a part of it
    };
    const std::vector<Case> cases = {
        {"protection switched on with nothing typed", [&] { pendingAdminPassword("pw", "pw"); }, "type the user name"},
        {"the repetition differs",
            [&] {
                pendingAdminPassword("pw", "other");
                type(3, "Admin", "pw");
            },
            "repetition differ"},
        {"a wrong password",
            [&] {
                protect();
                state.accounts[1].QUICK.newValue = 1;
                type(3, "Admin", "wrong");
            },
            "does not belong"},
        {"not the right to",
            [&] {
                protect(0, 3);
                state.accounts[2].ADMIN.newValue = 3;
                type(3, "op", "oppw");
            },
            "does not have the required rights"},
        {"a name used twice",
            [&] {
                protect();
                state.accounts[2].enabled.newValue = true;
                state.accounts[2].userName.setNew("op");
                type(3, "Admin", "adminpw");
            },
            "same user name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        state = LoginState();
        c.setUp();
        EXPECT_EQ(manager.validatePendingUserEdits(3), AccountManager::ApplyResult::refused);
        EXPECT_NE(manager.refusalReason(3).find(c.reason), std::string::npos) << manager.refusalReason(3);
        EXPECT_EQ(manager.refusalReason(4), "") << "another viewer's apply is not concerned";
    }
    state = LoginState();
    pendingAdminPassword("pw", "pw");
    type(3, "Admin", "pw");
    EXPECT_EQ(manager.validatePendingUserEdits(3), AccountManager::ApplyResult::applied);
    EXPECT_EQ(manager.refusalReason(3), "");
}

// A client that floods log-ins is braked: after a few failures its tries are refused unchecked
// until its wait has passed, so a loop gets a handful of checks instead of hundreds a second.
// Its right password, refused during the wait, is told that it was not checked (never that it is
// wrong) and works once the wait is over; another client is not held up, and the log gets a few
// summary lines instead of one a try.
TEST(LoginFloodTest, FailuresFromOneClientAreBrakedAndLoggedInSummary)
{
    using namespace std::chrono_literals;
    struct Case {
        const char* what;
        int sessions; // the flood's viewers, all of one client
        int tries;
        std::chrono::milliseconds pace; // time between tries
    };
    const Case cases[] = {
        {"one session, no pause", 1, 400, 0ms},
        {"eight sessions, no pause", 8, 400, 0ms},
        {"one session, 10 ms apart", 1, 400, 10ms},
    };
    for (const Case& c : cases) {
        ZozuzoriLogger::Logger logger;
        auto capture = zoztest::attachCapture(logger);
        auto now = std::chrono::steady_clock::time_point{} + 1h;
        LoginState state;
        RecordingRows rows;
        AccountManager manager(state, rows, &logger, [&] { return now; });
        auto& admin = state.accounts[0];
        admin.enabled.setBoth(true);
        const std::string right = digest("Admin", "adminpw");
        std::copy(right.begin(), right.end(), admin.password.oldValue.begin());
        state.protectionOn.setBoth(true);
        const auto tryLogin = [&](int viewer, const std::string& password) {
            state.loginName[static_cast<std::size_t>(viewer)].setNew("Admin");
            state.loginPassword[static_cast<std::size_t>(viewer)].setNew(digest("Admin", password));
            manager.submitLogin(viewer);
            return manager.loggedIn(viewer);
        };

        int checked = 0;
        {
            const RequestPeer::Scope attacker("192.0.2.7");
            for (int i = 0; i < c.tries; ++i) {
                const int viewer = 3 + 2 * (i % c.sessions);
                EXPECT_FALSE(tryLogin(viewer, "guess" + std::to_string(i))) << c.what;
                checked += manager.loginNotice(viewer).starts_with("Log-in refused: wrong") ? 1 : 0;
                // The page shows the viewer the same verdict (the classic pages read it there).
                EXPECT_EQ(rows.loginNotice[viewer], manager.loginNotice(viewer)) << c.what;
                now += c.pace;
            }
        }
        const auto spent = std::chrono::duration_cast<std::chrono::seconds>(c.pace * c.tries);
        // Three free failures, then one check per wait (1 s, 2 s, ... up to 30 s).
        EXPECT_LE(checked, LoginThrottle::freeFailures + 1 + static_cast<int>(spent.count())) << c.what;
        EXPECT_GE(checked, LoginThrottle::freeFailures) << c.what;

        // Another client, at a desk of the account, is not held up by the flood.
        {
            const RequestPeer::Scope operatorDesk("192.0.2.8");
            EXPECT_TRUE(tryLogin(5, "adminpw")) << c.what << ": " << manager.loginNotice(5);
        }
        // The flooding client's right password is refused during its wait, told so, and works after it.
        const RequestPeer::Scope attacker("192.0.2.7");
        if (manager.throttle().waitFor("192.0.2.7") > std::chrono::steady_clock::duration{}) {
            EXPECT_FALSE(tryLogin(7, "adminpw")) << c.what;
            EXPECT_FALSE(rows.passwordMark[7]) << c.what << ": a try not checked is not marked wrong";
            EXPECT_TRUE(manager.loginNotice(7).starts_with("Log-in not checked: too many failed log-ins from this "
                                                           "address. Try again in "))
                << manager.loginNotice(7);
            EXPECT_EQ(rows.loginNotice[7], manager.loginNotice(7)) << c.what << ": the page never says \"wrong\"";
        }
        now += LoginThrottle::longestWait;
        EXPECT_TRUE(tryLogin(7, "adminpw")) << c.what;
        EXPECT_EQ(rows.loginNotice[7], "") << c.what << ": nothing left to tell once logged in";

        logger.shutdown();
        const auto lines = capture->messagesContaining("Web interface:");
        std::size_t failureLines = 0;
        for (const auto& line : lines)
            failureLines += line.find("failed log-in") != std::string::npos;
        EXPECT_GE(failureLines, 1u) << c.what;
        EXPECT_LE(failureLines, 2u + spent.count() / 60) << c.what << ": a few summary lines, not one a try";
    }
}

// The program's own evaluation (no client: settings load, account apply) is never braked.
TEST_F(AccountManagerTest, LogInsWithoutAClientAreNeverBraked)
{
    protect();
    for (int i = 0; i < 20; ++i)
        login(3, "Admin", "wrong");
    login(3, "Admin", "adminpw");
    EXPECT_TRUE(manager.loggedIn(3));
}

// Guessers with many addresses (each peer of a station network, or of 127.0.0.0/8, has its own)
// get no more than about twenty checked guesses at one account in a minute, whether they cycle
// through 254 or 1,100 addresses, take a fresh address for every guess, or clear their address's
// record with good log-ins to an account of their own in between. Meanwhile the account's owner
// gets in at the first try from a desk it logged in from before, and from a new desk, trying the
// same password every 2 s, within 30 s however the guessers take their addresses (a fresh one for
// every guess used to take every turn before the owner's retry); until then it is told, never that
// the password is wrong, that failed log-ins from elsewhere brake the account and where to log in
// instead. Simulated time: the attack tries every 10 ms for a minute.
TEST(LoginFloodTest, ManyAddressesGetAboutTwentyGuessesAndTheOwnerStillGetsIn)
{
    using namespace std::chrono_literals;
    struct Case {
        const char* what;
        int addresses; // 0: a fresh address for every guess
        bool alternateWithOwnAccount; // every other try is a good log-in to the guesser's own account
    };
    const Case cases[] = {
        {"254 addresses", 254, false},
        {"1,100 addresses", 1100, false},
        {"a fresh address for every guess", 0, false},
        {"one address with an account of its own", 1, true},
    };
    for (const Case& c : cases) {
        auto now = std::chrono::steady_clock::time_point{} + 1h;
        LoginState state;
        RecordingRows rows;
        AccountManager manager(state, rows, nullptr, [&] { return now; });
        const auto install = [&](std::size_t n, const char* name, const char* password, int admin) {
            auto& account = state.accounts[n];
            account.enabled.setBoth(true);
            account.userName.setBoth(name);
            const std::string d = digest(name, password);
            account.password.oldValue = {};
            std::copy(d.begin(), d.end(), account.password.oldValue.begin());
            account.ADMIN.setBoth(admin);
        };
        install(0, "Admin", "adminpw", 3);
        install(1, "guest", "guestpw", 0);
        state.protectionOn.setBoth(true);

        struct Result {
            bool checked;
            bool loggedIn;
            std::string notice;
        };
        const auto attempt = [&](const std::string& from, int viewer, const char* name, const std::string& password) {
            const RequestPeer::Scope peer(from);
            const auto g = static_cast<std::size_t>(viewer);
            state.loginName[g].setNew(name);
            state.loginPassword[g].setNew(digest(name, password));
            manager.submitLogin(viewer);
            const bool in = manager.loggedIn(viewer);
            const std::string& notice = manager.loginNotice(viewer);
            return Result{in || !notice.starts_with("Log-in not checked"), in, notice};
        };
        const auto address = [](int i) {
            return "127." + std::to_string(1 + i / 65536) + "." + std::to_string(i / 256 % 256) + "."
                + std::to_string(i % 256 + (i % 256 == 0 ? 1 : 0));
        };
        // The owner's desk: a log-in before the attack.
        ASSERT_TRUE(attempt("10.8.8.8", 9, "Admin", "adminpw").loggedIn);
        manager.logout(9);

        const auto start = now;
        int checkedGuesses = 0;
        int ownLogIns = 0;
        std::optional<std::chrono::steady_clock::duration> newDeskIn;
        std::vector<std::string> toldNewDesk;
        auto nextOwnerTry = start + 20s;
        for (int i = 0; now - start < 60s; ++i) {
            const std::string from = address(c.addresses > 0 ? i % c.addresses : i);
            if (c.alternateWithOwnAccount && i % 2 == 1) {
                // Refused while the address waits for its failures at the other account.
                ownLogIns += attempt(from, 5, "guest", "guestpw").loggedIn ? 1 : 0;
            } else {
                const auto result = attempt(from, 3, "Admin", "guess" + std::to_string(i));
                EXPECT_FALSE(result.loggedIn) << c.what;
                checkedGuesses += result.checked ? 1 : 0;
            }
            // From 20 s on: the owner at the desk gets in at the first try, and from a new desk
            // tries every 2 s.
            if (now >= nextOwnerTry && !newDeskIn) {
                if (now - start < 21s) {
                    const auto desk = attempt("10.8.8.8", 9, "Admin", "adminpw");
                    EXPECT_TRUE(desk.loggedIn) << c.what << ": the owner at a desk used before: " << desk.notice;
                    manager.logout(9);
                }
                const auto result = attempt("10.9.9.9", 7, "Admin", "adminpw");
                if (result.loggedIn) {
                    newDeskIn = now - (start + 20s);
                } else {
                    toldNewDesk.push_back(result.notice);
                    nextOwnerTry = now + 2s;
                }
            }
            now += 10ms;
        }
        EXPECT_LE(checkedGuesses, 20) << c.what;
        EXPECT_GE(checkedGuesses, LoginThrottle::freeFailures) << c.what;
        EXPECT_EQ(ownLogIns > 0, c.alternateWithOwnAccount) << c.what;
        ASSERT_TRUE(newDeskIn.has_value())
            << c.what << ": the owner at a new desk, told: " << (toldNewDesk.empty() ? "" : toldNewDesk.back());
        EXPECT_LE(*newDeskIn, 30s) << c.what;
        for (const auto& notice : toldNewDesk) {
            EXPECT_EQ(notice.find("wrong"), std::string::npos) << c.what << ": " << notice;
            EXPECT_NE(notice.find("failed log-ins from other addresses brake log-ins as \"Admin\""), std::string::npos)
                << c.what << ": " << notice;
            EXPECT_NE(notice.find("from an address where this account logged in before, or on the decoder's own "
                                  "machine"),
                std::string::npos)
                << c.what << ": " << notice;
        }
    }
}

// One account holds at most a few browser views: a further log-in to it logs out the view that
// logged in first, so that an account holder cannot keep every session slot; other accounts'
// views stay.
TEST_F(AccountManagerTest, OneAccountIsLoggedInOnAtMostAFewViews)
{
    protect();
    login(21, "Admin", "adminpw");
    const int views[] = {3, 5, 7, 9, 11};
    for (const int viewer : views)
        login(viewer, "op", "oppw");
    const int kept = AccountManager::sessionsPerAccount;
    for (std::size_t i = 0; i < std::size(views); ++i)
        EXPECT_EQ(manager.loggedIn(views[i]), i + kept >= std::size(views)) << "view " << views[i];
    EXPECT_TRUE(manager.loggedIn(21)) << "another account's view stays";
}

// A page at work is not the one a further log-in of its account pushes out: a view not in use
// goes (scripts that logged in and went away, forgotten tabs), and only when every view is in use
// the one used least lately, of views used at once the first to log in. Each view logged out so is
// told so and why, and the views of other accounts stay.
TEST(AccountSessionsTest, AFurtherLogInPushesOutAViewNotInUseAndTellsIt)
{
    using namespace std::chrono_literals;
    struct Case {
        const char* what;
        std::vector<int> working; // views whose operators keep doing things, besides their own log-in
        std::vector<int> stay; // the views of "op" logged in at the end
    };
    // "op" logs in on views 3, 5, 7, 9, 11, 13, 15, 17 in turn, one a second (as scripts do).
    const std::vector<int> views = {3, 5, 7, 9, 11, 13, 15, 17};
    const Case cases[] = {
        {"a page at work logged in first", {3}, {3, 15, 17}},
        {"two pages at work", {3, 9}, {3, 9, 17}},
        {"no page at work", {}, {13, 15, 17}},
        {"every view at work", {3, 5, 7, 9, 11, 13, 15, 17}, {13, 15, 17}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoginThrottle::Clock::time_point now{std::chrono::hours(100)};
        LoginState state;
        RecordingRows rows;
        AccountManager manager(state, rows, nullptr, [&now] { return now; });
        state.protectionOn.setBoth(true);
        for (auto [account, name] : {std::pair{0, "Admin"}, std::pair{1, "op"}}) {
            auto& a = state.accounts[static_cast<std::size_t>(account)];
            a.enabled.setBoth(true);
            a.userName.setBoth(name);
            a.password.setBoth(digest(name, "pw"));
            a.ADMIN.setBoth(account == 0 ? 3 : 0);
        }
        const auto logIn = [&](int viewer, const char* name) {
            state.loginName[static_cast<std::size_t>(viewer)].setNew(name);
            state.loginPassword[static_cast<std::size_t>(viewer)].setNew(digest(name, "pw"));
            manager.submitLogin(viewer);
        };
        logIn(21, "Admin");
        for (const int viewer : views) {
            // The operators at work do something several times a second meanwhile.
            for (int poll = 0; poll < 4; ++poll) {
                now += 250ms;
                for (const int w : c.working)
                    if (manager.loggedIn(w))
                        manager.noteUse(w);
            }
            logIn(viewer, "op");
        }
        std::vector<int> stay;
        for (const int viewer : views) {
            if (manager.loggedIn(viewer)) {
                stay.push_back(viewer);
                EXPECT_EQ(rows.loginNotice[viewer], "") << "view " << viewer;
                continue;
            }
            const std::string& told = rows.loginNotice[viewer];
            EXPECT_TRUE(told.starts_with("You were logged out at ")) << "view " << viewer << ": " << told;
            EXPECT_NE(told.find("\"op\" logged in on a further browser, and one account stays logged in on at most 3 "
                                "views at once"),
                std::string::npos)
                << told;
        }
        EXPECT_EQ(stay, c.stay);
        EXPECT_TRUE(manager.loggedIn(21)) << "another account's view stays";
        EXPECT_EQ(rows.loginNotice[21], "");
        // A view told why it was logged out logs in again: the notice goes.
        const int out = views[0] == c.stay[0] ? views[1] : views[0];
        logIn(out, "op");
        EXPECT_TRUE(manager.loggedIn(out));
        EXPECT_EQ(rows.loginNotice[out], "");
    }
}

// Which view a further log-in pushes out goes by what each view's operator did after logging in:
// a view whose operator did nothing since (a log-in alone is no act), or did something longer ago
// than AccountManager::inUseWithin, goes before one in use, the one used (or logged in) least lately
// first; the view is told whether it was in use or only the one used least lately. Three views of
// "op" log in (views 3, 5, 7, in that order) and do things at the times given; a fourth logs in at
// 100 s.
TEST(AccountSessionsTest, TheViewUsedLeastLatelyGoesAndIsToldWhetherItWasInUse)
{
    using namespace std::chrono_literals;
    struct Case {
        const char* what;
        std::array<LoginThrottle::Clock::duration, 3> loggedInAt;
        std::vector<std::pair<int, LoginThrottle::Clock::duration>> used; // view, when its operator did something
        int goes;
        bool wasInUse;
    };
    const Case cases[] = {
        // The browser that only logged in goes, not the tab its operator used 30 s before.
        {"a tab in use and two browsers that only logged in", {0s, 60s, 92s}, {{3, 70s}}, 5, false},
        // Scripts logging in every 5 s while the page's operator pauses for 15 s: a script goes.
        {"a page paused for 15 s and scripts logging in", {0s, 90s, 95s}, {{3, 85s}}, 5, false},
        // Left alone for over a minute, a page goes before the sessions that logged in since.
        {"a page left alone for 70 s and sessions that only logged in since", {0s, 40s, 95s}, {{3, 30s}}, 3, false},
        {"each view used once, the first least lately", {0s, 1s, 2s}, {{3, 50s}, {5, 70s}, {7, 90s}}, 3, true},
        {"the last to log in used least lately", {0s, 1s, 2s}, {{3, 95s}, {5, 96s}}, 7, false},
        {"nothing done for minutes", {0s, 10s, 20s}, {}, 3, false},
        {"used at once: the first to log in goes", {0s, 1s, 2s}, {{3, 80s}, {5, 80s}, {7, 80s}}, 3, true},
        {"one view at work, two left since their log-ins", {0s, 1s, 2s}, {{3, 99s}}, 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LoginThrottle::Clock::time_point start{std::chrono::hours(100)};
        LoginThrottle::Clock::time_point now = start;
        LoginState state;
        RecordingRows rows;
        ZozuzoriLogger::Logger logger;
        auto capture = zoztest::attachCapture(logger);
        AccountManager manager(state, rows, &logger, [&now] { return now; });
        state.protectionOn.setBoth(true);
        auto& op = state.accounts[1];
        op.enabled.setBoth(true);
        op.userName.setBoth("op");
        op.password.setBoth(digest("op", "pw"));
        const auto logIn = [&](int viewer) {
            state.loginName[static_cast<std::size_t>(viewer)].setNew("op");
            state.loginPassword[static_cast<std::size_t>(viewer)].setNew(digest("op", "pw"));
            manager.submitLogin(viewer);
        };
        // The events in the order of their times: log-ins, then what the operators did.
        std::vector<std::pair<LoginThrottle::Clock::duration, int>> events; // when, view (negative: log-in)
        for (std::size_t i = 0; i < 3; ++i)
            events.emplace_back(c.loggedInAt[i], -(3 + 2 * static_cast<int>(i)));
        for (const auto& [viewer, at] : c.used)
            events.emplace_back(at, viewer);
        std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [at, who] : events) {
            now = start + at;
            if (who < 0)
                logIn(-who);
            else
                manager.noteUse(who);
        }
        now = start + 100s;
        logIn(9);
        EXPECT_TRUE(manager.loggedIn(9));
        for (const int viewer : {3, 5, 7})
            EXPECT_EQ(manager.loggedIn(viewer), viewer != c.goes) << "view " << viewer;
        const std::string& told = rows.loginNotice[c.goes];
        EXPECT_NE(told.find(c.wasInUse ? "every view was in use, and this one was used least lately"
                                       : "this view was not in use"),
            std::string::npos)
            << told;
        logger.shutdown();
        EXPECT_EQ(capture->messagesContaining("logged out, as \"op\"").size(), 1u);
        EXPECT_EQ(capture
                      ->messagesContaining("Web interface: viewer " + std::to_string(c.goes)
                          + " logged out, as \"op\" "
                            "logged in on a further browser ("
                          + (c.wasInUse ? "every view was in use" : "the view was not in use"))
                      .size(),
            1u);
    }
}

// An administrator's apply that ends a viewer's log-in (its account switched off) tells that viewer
// why; the viewer's own log-out leaves nothing to tell.
TEST_F(AccountManagerTest, ALogInEndedByAnApplyIsToldAndAnOwnLogOutIsNot)
{
    protect(0, 3);
    login(5, "op", "oppw");
    login(7, "op", "oppw");
    ASSERT_TRUE(manager.loggedIn(5) && manager.loggedIn(7));
    manager.logout(7);
    EXPECT_EQ(rows.loginNotice[7], "");
    state.accounts[1].enabled.newValue = false;
    type(3, "Admin", "adminpw");
    ASSERT_EQ(manager.validatePendingUserEdits(3), AccountManager::ApplyResult::applied);
    EXPECT_FALSE(manager.loggedIn(5));
    EXPECT_TRUE(rows.loginNotice[5].starts_with("You were logged out at ")) << rows.loginNotice[5];
    EXPECT_NE(rows.loginNotice[5].find("the user accounts were changed by an administrator"), std::string::npos)
        << rows.loginNotice[5];
    EXPECT_EQ(rows.loginNotice[7], "") << "logged out before: nothing ended now";
}

// Random sequences of what browser views and scripts do, from many addresses over three accounts:
// log-ins with the right password and with wrong ones, operators' acts, log-outs, new sessions on a
// view, the program's own evaluation of a view (after a settings load), applies that switch an
// account off and on again, and time passing. After every step the views keep their bounds and
// records (AccountManager::checkInvariant), and no further log-in logged out a view in use while a
// view of its account that was not in use stayed logged in.
TEST(AccountSessionsTest, RandomSequencesKeepTheViewsWithinTheirBounds)
{
    using namespace std::chrono_literals;
    const char* const names[] = {"Admin", "op", "night"};
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        const auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
        LoginThrottle::Clock::time_point now{std::chrono::hours(100)};
        LoginState state;
        RecordingRows rows;
        AccountManager manager(state, rows, nullptr, [&now] { return now; });
        state.protectionOn.setBoth(true);
        for (int a = 0; a < 3; ++a) {
            auto& account = state.accounts[static_cast<std::size_t>(a)];
            account.enabled.setBoth(true);
            account.userName.setBoth(names[a]);
            account.password.setBoth(digest(names[a], "pw"));
            account.password.setNew("");
            account.ADMIN.setBoth(a == 0 ? 3 : 0);
        }
        const auto nameOf = [&](int viewer) {
            return manager.loggedIn(viewer) ? std::string(state.loggedInAs[static_cast<std::size_t>(viewer)].data())
                                            : std::string();
        };
        const auto inUse = [&](int viewer) {
            return manager.usedSinceLogIn(viewer) && now - manager.lastUse(viewer) <= AccountManager::inUseWithin;
        };
        for (int step = 0; step < 1500; ++step) {
            const int viewer = 1 + pick(28); // the browser views, the remote-control viewer 29 aside
            const int account = pick(3);
            const std::string client = "10.0." + std::to_string(pick(4)) + "." + std::to_string(1 + pick(200));
            const auto g = static_cast<std::size_t>(viewer);
            std::map<int, std::pair<std::string, bool>> before; // viewer: account logged in as, in use
            for (int v = 1; v < LoginState::viewerCount; ++v)
                if (manager.loggedIn(v))
                    before[v] = {nameOf(v), inUse(v)};
            const int what = pick(9);
            switch (what) {
            case 0:
            case 1: { // a log-in, with the right password or a wrong one, from a client
                const RequestPeer::Scope peer(client);
                state.loginName[g].setNew(names[account]);
                state.loginPassword[g].setNew(digest(names[account], what == 0 ? "pw" : "wrong"));
                manager.submitLogin(viewer);
                break;
            }
            case 2: manager.noteUse(viewer); break;
            case 3: manager.logout(viewer); break;
            case 4: manager.sessionCreated(viewer); break;
            case 5: now += std::chrono::seconds(pick(90)); break;
            case 6: manager.submitLogin(viewer); break; // the program's own evaluation, without a client
            case 7: { // an administrator switches "op" or "night" off, or on again
                auto& other = state.accounts[static_cast<std::size_t>(1 + account % 2)];
                other.enabled.newValue = !other.enabled.oldValue;
                const RequestPeer::Scope peer("127.0.0.1");
                state.loginName[g].setNew("Admin");
                state.loginPassword[g].setNew(digest("Admin", "pw"));
                (void)manager.validatePendingUserEdits(viewer);
                other.enabled.newValue = other.enabled.oldValue;
                break;
            }
            default: now += 250ms; break;
            }
            const std::string broken = manager.checkInvariant();
            ASSERT_EQ(broken, "") << "step " << step << " (" << what << ", viewer " << viewer << ")";
            if (what != 0 || !manager.loggedIn(viewer))
                continue;
            // The views of the account that logged in: one pushed out was not in use, or none was.
            const std::string name = nameOf(viewer);
            int pushedOut = 0;
            bool pushedOutInUse = false;
            bool idleStayed = false;
            for (const auto& [v, was] : before) {
                if (v == viewer || was.first != name)
                    continue;
                if (!manager.loggedIn(v)) {
                    ++pushedOut;
                    pushedOutInUse = was.second;
                } else if (!was.second) {
                    idleStayed = true;
                }
            }
            ASSERT_LE(pushedOut, 1) << "step " << step;
            ASSERT_FALSE(pushedOutInUse && idleStayed)
                << "step " << step << ": a view in use was logged out while one not in use stayed";
        }
    }
}
