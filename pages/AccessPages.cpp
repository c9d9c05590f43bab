// The log-in page (password protection and the ten accounts, each setting as a committed row that
// is saved and a pending row that is edited) and the account page (each viewer's log-in block and
// the application of pending account edits).

#include "pages/CommonBase.h"
#include "pages/PageTable.h"
#include "pages/ParSet.h"
#include "params/LoginSettingTable.h"
#include "params/PBool.h"
#include "tables/OptionTables.h"
#include "tables/ParamIds.h"

namespace {

using R = RowClass;

constexpr int accountEntries = ParSet::accountEntries;

// The switch exempts the program's own viewer (0) from the protection; in this program that viewer
// has no interface, and the local control socket, open to the program's own user alone, never asks
// for a password whatever the switch says. The label says what an operator may rely on.
constexpr const char* onlyWebText = "Only for the web interface (the local control socket never asks)|";
constexpr int viewerCount = ParSet::viewerCount;

// A row of a log-in setting (slot n of a slotted one has identifier first + n).
RowDecl& login(PageTable& t, RowClass cls, std::int32_t id, const ParamItemList& items)
{
    return t.setting(cls, LoginSettingTable::byId(id), items);
}

// An access level row: an option list of the declaration's table.
RowDecl& levelRow(PageTable& t, std::int32_t id, const char* item)
{
    RowDecl& d = login(t, R::Enum, id, ParamItemList(item));
    d.scale = 64;
    return d;
}

// The account page's state at build time: protection counts only from the committed row.
bool isProtected(const ParSet& set)
{
    const auto* on = set.paramAs<PBool>(PARAM_PASSWORD_PROTECTIONON_ANY);
    return on != nullptr && on->value(kindLive);
}
bool isExcluded(const ParSet& set, int viewer)
{
    const auto* native = set.paramAs<PBool>(PARAM_PASSWORD_PROTECTIONON_EXCLUDE_NATIVE);
    return viewer == 0 && native != nullptr && native->value(kindLive);
}
bool loginShown(const ParSet& set, int g)
{
    return isProtected(set) && !isExcluded(set, g) && !set.loggedIn[static_cast<std::size_t>(g)];
}
bool logoutShown(const ParSet& set, int g)
{
    return isProtected(set) && !isExcluded(set, g) && set.loggedIn[static_cast<std::size_t>(g)];
}

void showWhenProtected(ParSet& set, Param& row, const RowDecl&)
{
    row.setShownAndActive(isProtected(set));
}
void showWhenUnprotected(ParSet& set, Param& row, const RowDecl&)
{
    row.setShownAndActive(!isProtected(set));
}
void showForLogin(ParSet& set, Param& row, const RowDecl& decl)
{
    row.setShownAndActive(loginShown(set, decl.entry));
}
void showForLogout(ParSet& set, Param& row, const RowDecl& decl)
{
    row.setShownAndActive(logoutShown(set, decl.entry));
}

void loginPage(PageTable& t)
{
    t.beginPage("Log-in");
    t.setSection(sectionUserRights);
    // The whole page needs the administrator right (bit 1).
    t.setAccess(100, 1);
    // The settings in force, which the account edits of the User accounts page become: shown
    // there, so no menu lists this page of its own.
    t.subLevel(ID_OPEN_LOGIN, 1, nullptr, ParamItemList("Log in")).inMenu = false;
    {
        RowDecl& d = login(t, R::Bool, PARAM_PASSWORD_PROTECTIONON_ANY, ParamItemList("Password protection|"));
        d.adjust.notEnabled = true;
        d.adjust.width = 200;
    }
    {
        RowDecl& d = login(t, R::Bool, NOSAVEPARAM_PASSWORD_PROTECTIONON_ANY, ParamItemList("Password protection|"));
        d.adjust.width = 200;
    }
    {
        RowDecl& d = login(t, R::Bool, PARAM_PASSWORD_PROTECTIONON_EXCLUDE_NATIVE, ParamItemList(onlyWebText));
        d.adjust.notEnabled = true;
    }
    login(t, R::Bool, NOSAVEPARAM_PASSWORD_PROTECTIONON_EXCLUDE_NATIVE, ParamItemList(onlyWebText));

    // The committed rows: saved as their declarations say, never edited.
    for (int n = 0; n < accountEntries; ++n) {
        t.setEntry(n);
        {
            RowDecl& d = login(t, R::Bool, PARAM_PASSWORD_PROTECTIONON_0 + n, ParamItemList("Active|"));
            d.level = 2; // a lamp
            d.adjust.notEnabled = true;
        }
        {
            RowDecl& d = login(t, R::String, PARAM_PASSWORD_USERNAME_0 + n, ParamItemList("User name|%s"));
            d.adjust.notEnabled = true;
        }
        {
            RowDecl& d = login(
                t, R::String, PARAM_PASSWORD_STRING_0 + n, ParamItemList(n == 0 ? "Admin Password|--" : "Password|--"));
            d.adjust.notEnabled = true;
            d.adjust.password = true;
            d.adjust.saltSource = PARAM_PASSWORD_USERNAME_0 + n;
        }
        {
            RowDecl& d = levelRow(t, PARAM_PASSWORD_PROTECTION_MASK_ADMIN_0 + n, "Admin|%s");
            d.adjust.notEnabled = true;
        }
        {
            RowDecl& d = levelRow(t, PARAM_PASSWORD_PROTECTION_MASK_QUICK_0 + n, "Settings|%s");
            d.adjust.notEnabled = true;
        }
    }
    t.setEntry(-1);
    {
        RowDecl& d = login(t, R::ListManager, PARAM_LISTMANAGER_Login, ParamItemList("User account setup|"));
        d.list = ListKind::UserAccounts;
        d.listFixed = 1;
        d.listMaximum = accountEntries;
        d.scale = 127;
    }

    // The pending rows: edited, never saved. Account 0's enable, name and levels stay fixed.
    for (int n = 0; n < accountEntries; ++n) {
        t.setEntry(n);
        const bool editable = n >= 1;
        {
            RowDecl& d = login(t, R::Bool, NOSAVEPARAM_PASSWORD_PROTECTIONON_0 + n, ParamItemList("Enabled|"));
            d.adjust.notEnabled = !editable;
        }
        {
            RowDecl& d = login(t, R::String, NOSAVEPARAM_PASSWORD_USERNAME_0 + n, ParamItemList("User name|%s"));
            d.adjust.notEnabled = !editable;
        }
        {
            RowDecl& d = login(t, R::String, NOSAVEPARAM_PASSWORD_STRING_0 + n, ParamItemList("New Password|%s"));
            d.adjust.password = true;
            d.adjust.saltSource = NOSAVEPARAM_PASSWORD_USERNAME_0 + n;
        }
        {
            RowDecl& d
                = login(t, R::String, NOSAVEPARAM_PASSWORD2_STRING_0 + n, ParamItemList("New Password (again)|%s"));
            d.adjust.password = true;
            d.adjust.saltSource = NOSAVEPARAM_PASSWORD_USERNAME_0 + n;
        }
        t.heading(ID_OPEN_PASSWORD_PROTECTION_MASKS_0 + n, "User rights", 1);
        {
            RowDecl& d = levelRow(t, NOSAVEPARAM_PASSWORD_PROTECTION_MASK_ADMIN_0 + n, "Admin|%s");
            d.adjust.notEnabled = !editable;
        }
        {
            RowDecl& d = levelRow(t, NOSAVEPARAM_PASSWORD_PROTECTION_MASK_QUICK_0 + n, "Settings|%s");
            d.adjust.notEnabled = !editable;
        }
    }
    t.setEntry(-1);

    t.access(NOSAVEPARAM_PASSWORD_PROTECTIONON_ANY, 4, 1);
    // The count is edited on the User accounts page, beside the accounts it shows.
    t.access(PARAM_LISTMANAGER_Login, 4, 1);
    t.access(NOSAVEPARAM_PASSWORD_PROTECTIONON_EXCLUDE_NATIVE, 4, 1);

    // The protection switches are usable always; the rest only while protection is (to be) on.
    t.rule(PARAM_PASSWORD_PROTECTIONON_ANY, UsableRule::always());
    t.rule(NOSAVEPARAM_PASSWORD_PROTECTIONON_ANY, UsableRule::always(), SyncExtra::ProtectionMark);
    t.rule(PARAM_PASSWORD_PROTECTIONON_EXCLUDE_NATIVE, UsableRule::whenOn(PARAM_PASSWORD_PROTECTIONON_ANY));
    t.rule(NOSAVEPARAM_PASSWORD_PROTECTIONON_EXCLUDE_NATIVE, UsableRule::whenOn(NOSAVEPARAM_PASSWORD_PROTECTIONON_ANY));
    t.rule(PARAM_LISTMANAGER_Login, UsableRule::whenOn(NOSAVEPARAM_PASSWORD_PROTECTIONON_ANY));
    for (int n = 0; n < accountEntries; ++n) {
        const std::int32_t committed = PARAM_PASSWORD_PROTECTIONON_0 + n;
        t.rule(committed, UsableRule::whenOn(NOSAVEPARAM_PASSWORD_PROTECTIONON_ANY));
        for (const std::int32_t base : {PARAM_PASSWORD_USERNAME_0, PARAM_PASSWORD_STRING_0,
                 PARAM_PASSWORD_PROTECTION_MASK_ADMIN_0, PARAM_PASSWORD_PROTECTION_MASK_QUICK_0}) {
            t.rule(base + n, UsableRule::whenOn(committed));
        }
        const std::int32_t pending = NOSAVEPARAM_PASSWORD_PROTECTIONON_0 + n;
        t.rule(pending, UsableRule::whenOn(NOSAVEPARAM_PASSWORD_PROTECTIONON_ANY), SyncExtra::AccountMark);
        for (const std::int32_t base :
            {NOSAVEPARAM_PASSWORD_USERNAME_0, NOSAVEPARAM_PASSWORD_STRING_0, NOSAVEPARAM_PASSWORD2_STRING_0,
                NOSAVEPARAM_PASSWORD_PROTECTION_MASK_ADMIN_0, NOSAVEPARAM_PASSWORD_PROTECTION_MASK_QUICK_0}) {
            t.rule(base + n, UsableRule::whenOn(pending), SyncExtra::AccountMark);
        }
        t.rule(ID_OPEN_PASSWORD_PROTECTION_MASKS_0 + n, UsableRule::whenOn(pending));
    }
}

void accountPage(PageTable& t)
{
    t.beginPage("Account");
    t.setSection(sectionUserRights);
    // A viewer's own log-in block is listed with bit 2, which every viewer has; the account
    // sections and the application of edits need the administrator right (bit 1).
    t.setAccess(0, 2);
    {
        RowDecl& d = t.subLevel(ID_OPEN_ACCOUNT, 1, nullptr, ParamItemList("Account"));
        d.afterAdd = showWhenProtected;
        d.extra = SyncExtra::AccountVisibility;
    }
    {
        RowDecl& d = t.heading(ID_OPEN_PASSWORD_INFO, "Account", 1);
        d.afterAdd = showWhenUnprotected;
        d.usable = UsableRule::always();
        d.extra = SyncExtra::AccountVisibility;
    }
    {
        RowDecl& d = t.value(R::DisplayText, ID_OPEN_ACCOUNT_TEXT, "", "",
            ParamItemList("No user accounts have been set up. You have full access to all the settings.|"));
        d.capacity = 0;
        d.initial = std::string();
        d.afterAdd = showWhenUnprotected;
        d.usable = UsableRule::always();
        d.extra = SyncExtra::AccountVisibility;
    }
    // One log-in block per viewer; each row of it is seen by its own viewer only.
    for (int g = 0; g < viewerCount; ++g) {
        t.setEntry(g);
        auto own = [g](RowDecl& d) -> RowDecl& {
            d.adjust.ownerViewer = g;
            return d;
        };
        {
            RowDecl& d = own(t.heading(ID_OPEN_PASSWORD_LOGIN1_0 + g, "Log in", 1));
            d.afterAdd = showForLogin;
            d.usable = UsableRule::whenOn(PARAM_PASSWORD_PROTECTIONON_ANY);
            d.extra = SyncExtra::AccountVisibility;
        }
        {
            RowDecl& d = own(t.heading(ID_OPEN_PASSWORD_LOGOUT1_0 + g, "Logged in", 1));
            d.afterAdd = showForLogout;
            d.usable = UsableRule::whenOn(PARAM_PASSWORD_PROTECTIONON_ANY);
            d.extra = SyncExtra::AccountVisibility;
        }
        // The operator's own entries take typing whatever the protection: they authorise an apply
        // (switching protection on included) as well as a log-in.
        {
            RowDecl& d = own(login(t, R::String, NOSAVEPARAM_USERNAME2_0 + g, ParamItemList("User name|%s")));
            d.usable = UsableRule::always();
            d.extra = SyncExtra::TypedCredentials;
        }
        {
            RowDecl& d = own(login(t, R::String, NOSAVEPARAM_PASSWORD2_0 + g, ParamItemList("Password|%s")));
            d.adjust.password = true;
            d.adjust.saltSource = NOSAVEPARAM_USERNAME2_0 + g;
            d.usable = UsableRule::always();
            d.extra = SyncExtra::TypedCredentials;
        }
        {
            RowDecl& d = own(t.value(R::Button, NOSAVEPARAM_PASSWORD_LOGIN2_0 + g, "", "", ParamItemList("Log in|")));
            d.action = ButtonAction::LogIn;
            d.afterAdd = showForLogin;
            d.usable = UsableRule::special(Condition::LoginTyped);
            d.extra = SyncExtra::AccountVisibility;
        }
        {
            RowDecl& d = own(login(t, R::String, NOPARAM_LoggedInAs_0 + g, ParamItemList("Logged in as|%s")));
            d.adjust.notEnabled = true;
            d.afterAdd = showForLogout;
            d.usable = UsableRule::special(Condition::LoggedIn);
            d.extra = SyncExtra::AccountVisibility;
        }
        {
            RowDecl& d = own(t.value(R::Button, NOSAVEPARAM_PASSWORD_LOGOUT2_0 + g, "", "", ParamItemList("Log out|")));
            d.action = ButtonAction::LogOut;
            d.afterAdd = showForLogout;
            d.usable = UsableRule::special(Condition::LoggedIn);
            d.extra = SyncExtra::AccountVisibility;
        }
        {
            RowDecl& d = own(t.value(R::DisplayText, NOSAVEPARAM_RIGHTS_ISSUE_0 + g, "", "",
                ParamItemList("The entered user does not have the required rights to apply these changes.|")));
            d.capacity = 0;
            d.initial = std::string();
            d.adjust.inactive = true;
            d.usable = UsableRule::always();
        }
        {
            // Why the viewer's log-in ended when the viewer did not end it; its text is set by the
            // log-in operations, and it is shown while it holds one.
            RowDecl& d = own(t.value(R::DisplayText, NOPARAM_LoginNotice_0 + g, "", "", ParamItemList("|%s")));
            d.capacity = 320;
            d.initial = std::string();
            d.afterAdd = [](ParSet&, Param& row, const RowDecl&) { row.setShownAndActive(false); };
            d.usable = UsableRule::always();
        }
        t.access(NOPARAM_LoginNotice_0 + g, 100, 2);
        for (const std::int32_t id : {NOSAVEPARAM_USERNAME2_0 + g, NOSAVEPARAM_PASSWORD2_0 + g,
                 NOSAVEPARAM_PASSWORD_LOGIN2_0 + g, NOPARAM_LoggedInAs_0 + g, NOSAVEPARAM_PASSWORD_LOGOUT2_0 + g}) {
            t.access(id, 4, 2);
        }
        t.access(NOSAVEPARAM_RIGHTS_ISSUE_0 + g, 100, 2);
    }
    t.setEntry(-1);
    t.access(ID_OPEN_ACCOUNT_TEXT, 100, 2);
    t.setUsable(UsableRule::always());
    t.setAccess(4, 1);
    // One page for the accounts: the protection switches, the count with every account in use,
    // then the apply, which the operator's own user name and password authorise.
    t.subLevel(ID_SUBLEVEL_PASSWORD_ACCOUNTS, 1, nullptr, ParamItemList("User accounts"));
    t.lineBreak(false, true, 2).access = {0, 1};
    t.heading(ID_OPEN_PASSWORD_ACCOUNTS_MORE, "Password protection", 2);
    t.access(ID_OPEN_PASSWORD_ACCOUNTS_MORE, 100, 1);
    t.add(R::Copy, NOSAVEPARAM_PASSWORD_PROTECTIONON_ANY).items = ParamItemList("|");
    t.add(R::Copy, NOSAVEPARAM_PASSWORD_PROTECTIONON_EXCLUDE_NATIVE).items = ParamItemList("|");
    t.heading(ID_OPEN_PASSWORD_LOGIN2A, "Modify user accounts", 2).access = {0, 1};
    // The number of accounts with its Add and Remove, beside the edits it shows and hides: an
    // administrator adds an account where the accounts are edited.
    t.add(R::Copy, PARAM_LISTMANAGER_Login).items = ParamItemList("|");
    t.lineBreak(false, false, 0);
    for (int j = 0; j < accountEntries; ++j) {
        t.setEntry(j);
        // The second half of the accounts needs a view level of its own to be shown at its level.
        t.setAccess(j < accountEntries / 2 ? 4 : 100, 1);
        for (const std::int32_t first : {NOSAVEPARAM_PASSWORD_PROTECTIONON_0, NOSAVEPARAM_PASSWORD_USERNAME_0,
                 NOSAVEPARAM_PASSWORD_STRING_0, NOSAVEPARAM_PASSWORD2_STRING_0,
                 NOSAVEPARAM_PASSWORD_PROTECTION_MASK_ADMIN_0, NOSAVEPARAM_PASSWORD_PROTECTION_MASK_QUICK_0}) {
            t.add(R::Copy, first + j).items = ParamItemList("|");
        }
        t.setEntry(-1);
        t.lineBreak(false, false, 0);
    }
    t.setAccess(4, 1);
    t.heading(ID_OPEN_PASSWORD_ACCOUNTS_ACTIVATE, "Apply changes", 2);
    t.access(ID_OPEN_PASSWORD_ACCOUNTS_ACTIVATE, 100, 1);
    {
        RowDecl& d
            = t.value(R::Button, NOSAVEPARAM_PASSWORD_ACTIVATE, "", "", ParamItemList("Apply changes (BE CAREFUL!)|"));
        d.action = ButtonAction::ApplyAccountChanges;
        d.adjust.width = 200;
        d.usable = UsableRule::special(Condition::AccountEditsPending);
    }
}

} // namespace

void PageDeclarations::accessPages(PageTable& t)
{
    loginPage(t);
    accountPage(t);
}
