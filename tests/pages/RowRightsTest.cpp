// What each viewer may see and change, row by row, as the log-in gives it rights and the access
// pass hands them to the rows; and that no password or digest ever shows in a row or a log line.

#include "SettingsFileHelpers.h"

#include "pages/PageActions.h"
#include "params/PBool.h"
#include "params/PButton.h"
#include "params/PEnum.h"
#include "params/PListManager.h"
#include "params/PString.h"
#include "params/PasswordDigest.h"
#include "tables/ParamIds.h"
#include "tests/support/CapturingLogSink.h"
#include "web/AccountManager.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

using pagestest::digest;
using pagestest::PageRig;

// Kinds of rows by the rights they need.
enum Kind {
    decoderSetting, // a stream setting: the settings right (bit 4)
    rdsSetting, // an RDS setting: the settings right
    streamPage, // the stream page itself: every viewer (bit 2)
    messageList, // the operator messages: the settings right (bit 4), cleared with an edit right
    accountRow, // a pending account row: the administrator right (bit 1)
    applyButton, // "Apply changes": the administrator right
    ownEntry, // the viewer's own typed user name: every viewer, its own only
    kindCount,
};

std::int32_t rowOf(Kind kind, int viewer)
{
    switch (kind) {
    case decoderSetting: return PARAM_CRVL_Decoder_Port;
    case rdsSetting: return PARAM_FM_RDS_PI;
    case streamPage: return ID_SUBLEVEL_CRVL;
    case messageList: return ID_ZELTRA_KOEK_ERRORS;
    case accountRow: return NOSAVEPARAM_PASSWORD_USERNAME_0 + 2;
    case applyButton: return NOSAVEPARAM_PASSWORD_ACTIVATE;
    case ownEntry: return NOSAVEPARAM_USERNAME2_0 + viewer;
    case kindCount: break;
    }
    return -1;
}

const char* kindName(int kind)
{
    static const char* const names[]
        = {"decoder setting", "RDS setting", "stream page", "message list", "account row", "apply button", "own entry"};
    return names[kind];
}

struct Access {
    bool listed;
    bool editable;
};
constexpr Access none{false, false};
constexpr Access view{true, false};
constexpr Access edit{true, true};

struct RightsCase {
    const char* name;
    bool protection;
    bool excludeNative;
    int viewer;
    bool logIn; // log in with account 1's name
    bool accountEnabled;
    int admin; // account 1's rights levels: 0 hide, 1 view, 3 edit
    int quick;
    bool rightPassword;
    std::int32_t viewRights;
    std::int32_t editRights;
    bool loggedIn;
    std::array<Access, kindCount> rows;
};

// The expected rights come from the log-in rules (bit 2 always; the administrator level's view
// and edit bits add bits 1 and 1024, the settings level's bits 4 and 1024) and the rows' masks.
const RightsCase rightsCases[] = {
    {"protection off", false, true, 5, false, true, 0, 0, true, -1, -1, false,
        {edit, edit, edit, edit, edit, edit, edit}},
    {"protection off, native viewer", false, true, 0, false, true, 0, 0, true, -1, -1, true,
        {edit, edit, edit, edit, edit, edit, edit}},
    {"native viewer exempt", true, true, 0, false, true, 0, 0, true, -1, -1, true,
        {edit, edit, edit, edit, edit, edit, edit}},
    {"native viewer not exempt", true, false, 0, false, true, 3, 3, true, 2, 2, false,
        {none, none, edit, none, none, none, edit}},
    {"remote session", true, true, 29, true, true, 3, 3, true, 2, 2, false, {none, none, edit, none, none, none, edit}},
    {"not logged in", true, true, 5, false, true, 3, 3, true, 2, 2, false, {none, none, edit, none, none, none, edit}},
    {"administrator and settings", true, true, 5, true, true, 3, 3, true, 0x407, 0x407, true,
        {edit, edit, edit, edit, edit, edit, edit}},
    {"administrator only", true, true, 5, true, true, 3, 0, true, 0x403, 0x403, true,
        {none, none, edit, none, edit, edit, edit}},
    {"administrator view, settings edit", true, true, 5, true, true, 1, 3, true, 0x407, 0x406, true,
        {edit, edit, edit, edit, view, view, edit}},
    {"settings view only", true, true, 5, true, true, 0, 1, true, 0x406, 2, true,
        {view, view, edit, view, none, none, edit}},
    {"no rights", true, true, 5, true, true, 0, 0, true, 2, 2, true, {none, none, edit, none, none, none, edit}},
    {"disabled account", true, true, 5, true, false, 3, 3, true, 2, 2, false,
        {none, none, edit, none, none, none, edit}},
    {"wrong password", true, true, 5, true, true, 3, 3, false, 2, 2, false, {none, none, edit, none, none, none, edit}},
};

template <std::size_t N> void setText(std::array<char, N>& field, const std::string& text)
{
    field.fill('\0');
    text.copy(field.data(), N - 1);
}

// Account 0 "Admin" and account 1 "ops" in force with their passwords.
void setUpAccounts(LoginState& state, bool protection, bool excludeNative, bool opsEnabled, int admin, int quick)
{
    state.protectionOn.setBoth(protection);
    state.protectionExcludeNative.setBoth(excludeNative);
    auto& adminAccount = state.accounts[0];
    adminAccount.enabled.setBoth(true);
    setText(adminAccount.password.oldValue, digest("Admin", "admin secret"));
    auto& ops = state.accounts[1];
    ops.enabled.setBoth(opsEnabled);
    ops.userName.setBoth("ops");
    setText(ops.password.oldValue, digest("ops", "ops secret"));
    ops.ADMIN.setBoth(admin);
    ops.QUICK.setBoth(quick);
}

// The application's side of the buttons: the web interface's account operations.
struct AccountActions : PageActions {
    AccountManager* manager = nullptr;
    void hashStreamPassword(std::int32_t) override { }
    void activateStreamKey(std::int32_t) override { }
    void logIn(std::int32_t viewer) override { manager->submitLogin(viewer); }
    void logOut(std::int32_t viewer) override { manager->logout(viewer); }
    void applyAccountChanges(std::int32_t viewer) override { manager->validatePendingUserEdits(viewer); }
};

} // namespace

TEST(RowRightsTest, EachViewerSeesAndChangesWhatItsRightsAllow)
{
    for (const RightsCase& c : rightsCases) {
        SCOPED_TRACE(c.name);
        PageRig rig;
        AccountManager manager(rig.common.login, rig.set->accounts());
        setUpAccounts(rig.common.login, c.protection, c.excludeNative, c.accountEnabled, c.admin, c.quick);
        rig.set->accounts().showAccounts(rig.common.login);
        const auto g = static_cast<std::size_t>(c.viewer);
        if (c.logIn) {
            rig.common.login.loginName[g].setNew("ops");
            rig.common.login.loginPassword[g].setNew(digest("ops", c.rightPassword ? "ops secret" : "guess"));
            manager.submitLogin(c.viewer);
        } else {
            manager.evaluateLogin(c.viewer);
        }
        EXPECT_EQ(manager.viewRights(c.viewer), c.viewRights);
        EXPECT_EQ(manager.editRights(c.viewer), c.editRights);
        EXPECT_EQ(manager.loggedIn(c.viewer), c.loggedIn);
        EXPECT_EQ(rig.set->loggedIn[g], c.loggedIn);
        for (int k = 0; k < kindCount; ++k) {
            const Param& row = *rig.row(rowOf(static_cast<Kind>(k), c.viewer));
            EXPECT_EQ(row.allowedFor.test(c.viewer), c.rows[static_cast<std::size_t>(k)].listed) << kindName(k);
            EXPECT_EQ(row.isEnabledAtLevel(c.viewer), c.rows[static_cast<std::size_t>(k)].editable) << kindName(k);
            // The row set's level is -1: no row is ever shown at its level; listing decides.
            EXPECT_FALSE(row.shownFor.test(c.viewer)) << kindName(k);
        }
        // Another viewer's log-in block is never listed nor editable, whatever the rights; the
        // others keep what they had.
        const int other = c.viewer == 7 ? 9 : 7;
        EXPECT_FALSE(rig.row(NOSAVEPARAM_USERNAME2_0 + other)->allowedFor.test(c.viewer));
        EXPECT_FALSE(rig.row(NOSAVEPARAM_USERNAME2_0 + other)->isEnabledAtLevel(c.viewer));
        EXPECT_FALSE(rig.row(NOSAVEPARAM_PASSWORD2_0 + other)->isEnabledAtLevel(c.viewer));
        EXPECT_TRUE(rig.row(PARAM_CRVL_Decoder_Port)->allowedFor.test(other));
        if (c.logIn && c.loggedIn) {
            EXPECT_EQ(rig.row<PString>(NOPARAM_LoggedInAs_0 + c.viewer)->value(kindLive), "ops");
        }
        if (c.logIn && !c.loggedIn && c.viewer != 29) {
            // A refused log-in marks the entry that was wrong.
            const bool nameWrong = !c.accountEnabled;
            EXPECT_EQ(rig.row<PString>(NOSAVEPARAM_USERNAME2_0 + c.viewer)->warning.load(), nameWrong);
            EXPECT_EQ(rig.row<PString>(NOSAVEPARAM_PASSWORD2_0 + c.viewer)->warning.load(), !nameWrong);
        }
    }
}

// Through the pages' buttons: what was typed reaches the log-in records first, and an apply that
// is not allowed is refused where the operator sees it.
TEST(RowRightsTest, ApplyingAccountEditsIsRefusedVisiblyWhenNotAllowed)
{
    AccountActions actions;
    PageRig rig([&](PageRig&, PageSources& sources) { sources.actions = &actions; });
    AccountManager manager(rig.common.login, rig.set->accounts());
    actions.manager = &manager;
    setUpAccounts(rig.common.login, true, true, true, 0, 3);
    // Account 3 "old" was disabled in place by an administrator; it still has its password and an
    // administrator's rights.
    auto& old = rig.common.login.accounts[3];
    old.userName.setBoth("old");
    setText(old.password.oldValue, digest("old", "old secret"));
    old.ADMIN.setBoth(3);
    rig.common.login.accountsOffered = 4; // accounts 0 to 3 on the list
    rig.set->accounts().showAccounts(rig.common.login);
    ASSERT_TRUE(rig.set->syncWithModel());

    const int g = 5;
    auto type = [&](const char* name, const char* password) {
        rig.row<PString>(NOSAVEPARAM_USERNAME2_0 + g)->setFromText(name, false);
        rig.row<PString>(NOSAVEPARAM_PASSWORD2_0 + g)->setFromText(password, false);
        ASSERT_TRUE(rig.set->syncAsInternalUser());
    };
    auto press = [&](std::int32_t id) { rig.row<PButton>(id)->button.invoke(g); };
    // Log in as the administrator through the log-in button.
    type("Admin", "admin secret");
    press(NOSAVEPARAM_PASSWORD_LOGIN2_0 + g);
    ASSERT_TRUE(rig.set->loggedIn[g]);
    EXPECT_EQ(rig.row<PString>(NOSAVEPARAM_USERNAME2_0 + g)->value(kindLive), "") << "the typed entry is emptied";

    // A pending change of account 2's name, authorised with the credentials of "ops", who may
    // change only its own name and password: refused, and the viewer is told why.
    rig.row<PString>(NOSAVEPARAM_PASSWORD_USERNAME_0 + 2)->setValue("night");
    rig.row<PBool>(NOSAVEPARAM_PASSWORD_PROTECTIONON_0 + 2)->setValue(true);
    type("ops", "ops secret");
    ASSERT_TRUE(rig.row(NOSAVEPARAM_PASSWORD_ACTIVATE)->operable);
    press(NOSAVEPARAM_PASSWORD_ACTIVATE);
    EXPECT_TRUE(rig.row(NOSAVEPARAM_RIGHTS_ISSUE_0 + g)->active) << "the rights notice shows";
    EXPECT_STREQ(rig.common.login.accounts[2].userName.oldValue.data(), "") << "nothing was applied";

    // The disabled account's credentials do not authorise anything under protection.
    type("old", "old secret");
    press(NOSAVEPARAM_PASSWORD_ACTIVATE);
    EXPECT_TRUE(rig.row<PString>(NOSAVEPARAM_PASSWORD2_0 + g)->warning) << "refused, on the password entry";
    EXPECT_STREQ(rig.common.login.accounts[2].userName.oldValue.data(), "");

    // The administrator's credentials do.
    type("Admin", "admin secret");
    press(NOSAVEPARAM_PASSWORD_ACTIVATE);
    EXPECT_STREQ(rig.common.login.accounts[2].userName.oldValue.data(), "night");
    EXPECT_EQ(rig.row<PString>(PARAM_PASSWORD_USERNAME_0 + 2)->value(kindLive), "night")
        << "the committed row shows it";
    EXPECT_FALSE(rig.row(NOSAVEPARAM_RIGHTS_ISSUE_0 + g)->active);
}

// Switching protection on with an administrator password whose repetition differs is refused
// with both fields marked, instead of ending as an apply that changed nothing.
TEST(RowRightsTest, ASwitchOnWithAMistypedPasswordIsRefusedWithBothFieldsMarked)
{
    AccountActions actions;
    PageRig rig([&](PageRig&, PageSources& sources) { sources.actions = &actions; });
    AccountManager manager(rig.common.login, rig.set->accounts());
    actions.manager = &manager;
    const int g = 4;
    rig.row<PBool>(NOSAVEPARAM_PASSWORD_PROTECTIONON_ANY)->setValue(true);
    rig.row<PString>(NOSAVEPARAM_PASSWORD_STRING_0)->setFromText("first", false);
    rig.row<PString>(NOSAVEPARAM_PASSWORD2_STRING_0)->setFromText("frist", false);
    rig.row<PString>(NOSAVEPARAM_USERNAME2_0 + g)->setFromText("Admin", false);
    rig.row<PString>(NOSAVEPARAM_PASSWORD2_0 + g)->setFromText("first", false);
    ASSERT_TRUE(rig.set->syncAsInternalUser());
    EXPECT_TRUE(rig.row<PString>(NOSAVEPARAM_PASSWORD_STRING_0)->warning) << "the walk's account check";
    rig.row<PButton>(NOSAVEPARAM_PASSWORD_ACTIVATE)->button.invoke(g);
    EXPECT_FALSE(rig.common.login.protectionOn.oldValue) << "refused";
    EXPECT_TRUE(rig.row<PString>(NOSAVEPARAM_PASSWORD_STRING_0)->warning);
    EXPECT_TRUE(rig.row<PString>(NOSAVEPARAM_PASSWORD2_STRING_0)->warning);
}

// No row shows a viewer a password or its digest, whatever it holds, and no log line carries one.
TEST(RowRightsTest, NoRowAndNoLogLineShowsAPasswordOrItsDigest)
{
    AccountActions actions;
    PageRig rig([&](PageRig& r, PageSources& sources) {
        sources.actions = &actions;
        sources.logger = &r.instance.logger;
    });
    auto capture = zoztest::attachCapture(rig.instance.logger, ZozuzoriLogger::LOG_DEBUG);
    AccountManager manager(rig.common.login, rig.set->accounts(), &rig.instance.logger);
    actions.manager = &manager;
    setUpAccounts(rig.common.login, true, true, true, 3, 3);
    rig.set->accounts().showAccounts(rig.common.login);
    // Secrets everywhere they can be: the committed digests, a pending password and its
    // repetition, a viewer's typed password, the stream password, and a settings round trip.
    rig.row<PString>(NOSAVEPARAM_PASSWORD_STRING_0 + 1)->setFromText("new ops secret", false);
    rig.row<PString>(NOSAVEPARAM_PASSWORD2_STRING_0 + 1)->setFromText("new ops secret", false);
    rig.row<PString>(NOSAVEPARAM_USERNAME2_0 + 6)->setFromText("ops", false);
    rig.row<PString>(NOSAVEPARAM_PASSWORD2_0 + 6)->setFromText("ops secret", false);
    rig.row<PString>(NOSAVEPARAM_CRVL_Password)->setFromText("stream secret", false);
    ASSERT_TRUE(rig.set->syncWithModel());
    ASSERT_TRUE(rig.set->syncAsInternalUser());
    rig.row<PString>(NOSAVEPARAM_USERNAME2_0 + 8)->setFromText("ops", false);
    rig.row<PString>(NOSAVEPARAM_PASSWORD2_0 + 8)->setFromText("guess", false);
    ASSERT_TRUE(rig.set->syncAsInternalUser());
    rig.row<PButton>(NOSAVEPARAM_PASSWORD_LOGIN2_0 + 8)->button.invoke(8);
    ASSERT_TRUE(rig.set->syncValuesAsInternalUser());

    const std::string secrets[]
        = {"admin secret", "ops secret", "new ops secret", "guess", "stream secret", digest("Admin", "admin secret"),
            digest("ops", "ops secret"), digest("ops", "new ops secret"), digest("ops", "guess")};
    int passwordRows = 0;
    for (const auto& entry : rig.set->rows()) {
        const Param& row = *entry.param;
        if (const auto* text = dynamic_cast<const PString*>(&row); text != nullptr && text->isPassword()) {
            ++passwordRows;
        }
        for (int viewer = 0; viewer < ParSet::viewerCount; ++viewer) {
            std::string shown = row.displayText();
            for (int item = 0; item < row.items.count; ++item) {
                shown += "\n" + row.itemText(viewer, item).value_or("");
            }
            if (const auto* field = dynamic_cast<const ParamTextfield*>(&row)) {
                shown += "\n" + field->shownValue(viewer).value_or("");
                if (!field->isPassword()) {
                    shown += "\n" + field->fieldText(viewer);
                }
            }
            for (const std::string& secret : secrets) {
                ASSERT_EQ(shown.find(secret), std::string::npos) << "row " << row.id << " shows a secret";
            }
        }
    }
    EXPECT_EQ(passwordRows, 3 * 10 + 31 + 1) << "committed, pending, repeated, typed and stream passwords";
    rig.instance.logger.shutdown();
    ASSERT_GT(capture->size(), 0U) << "the log-in was logged";
    for (const std::string& line : capture->lines()) {
        for (const std::string& secret : secrets) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }
}
