// The log-in page (password protection and the ten accounts, each setting as a committed row that
// is saved and a pending row that is edited) and the account page (each viewer's log-in block and
// the application of pending account edits).

#include "pages/CommonBase.h"
#include "pages/PageTable.h"
#include "pages/ParSet.h"
#include "params/PBool.h"
#include "tables/OptionTables.h"
#include "tables/ParamIds.h"

namespace {

using R = RowClass;

constexpr int accountEntries = ParSet::accountEntries;
constexpr int viewerCount = ParSet::viewerCount;

const UserAccount& account(const PageData& data, int n)
{
    return data.sources.common->login.accounts[static_cast<std::size_t>(n)];
}
UserAccount& account(PageData& data, int n)
{
    return data.sources.common->login.accounts[static_cast<std::size_t>(n)];
}

template <std::size_t N> std::string textOf(const std::array<char, N>& field)
{
    return std::string(field.data(), strnlen(field.data(), N - 1));
}
template <std::size_t N> void setTextOf(std::array<char, N>& field, const RowValue& v)
{
    const std::string& text = std::get<std::string>(v);
    field.fill('\0');
    text.copy(field.data(), N - 1);
}

// The committed (oldValue) or pending (newValue) half of an account pair.
template <bool Pending, OldNew<bool> UserAccount::*Pair> RowValue accountFlag(const PageData& data, int n)
{
    const OldNew<bool>& p = account(data, n).*Pair;
    return Pending ? p.newValue : p.oldValue;
}
template <bool Pending, OldNew<bool> UserAccount::*Pair> void setAccountFlag(PageData& data, int n, const RowValue& v)
{
    OldNew<bool>& p = account(data, n).*Pair;
    (Pending ? p.newValue : p.oldValue) = std::get<bool>(v);
}
template <bool Pending, OldNew<int> UserAccount::*Pair> RowValue accountLevel(const PageData& data, int n)
{
    const OldNew<int>& p = account(data, n).*Pair;
    return static_cast<std::int64_t>(Pending ? p.newValue : p.oldValue);
}
template <bool Pending, OldNew<int> UserAccount::*Pair> void setAccountLevel(PageData& data, int n, const RowValue& v)
{
    OldNew<int>& p = account(data, n).*Pair;
    (Pending ? p.newValue : p.oldValue) = static_cast<int>(std::get<std::int64_t>(v));
}
template <bool Pending> RowValue accountName(const PageData& data, int n)
{
    const auto& pair = account(data, n).userName;
    return textOf(Pending ? pair.newValue : pair.oldValue);
}
template <bool Pending> void setAccountName(PageData& data, int n, const RowValue& v)
{
    auto& pair = account(data, n).userName;
    setTextOf(Pending ? pair.newValue : pair.oldValue, v);
}
template <bool Pending> RowValue accountPassword(const PageData& data, int n)
{
    const auto& pair = account(data, n).password;
    return textOf(Pending ? pair.newValue : pair.oldValue);
}
template <bool Pending> void setAccountPassword(PageData& data, int n, const RowValue& v)
{
    auto& pair = account(data, n).password;
    setTextOf(Pending ? pair.newValue : pair.oldValue, v);
}
template <bool Pending, OldNew<bool> LoginState::*Pair> RowValue protection(const PageData& data, int)
{
    const OldNew<bool>& p = data.sources.common->login.*Pair;
    return Pending ? p.newValue : p.oldValue;
}
template <bool Pending, OldNew<bool> LoginState::*Pair> void setProtection(PageData& data, int, const RowValue& v)
{
    OldNew<bool>& p = data.sources.common->login.*Pair;
    (Pending ? p.newValue : p.oldValue) = std::get<bool>(v);
}

// The row synchronisation's rule and extra step of a declared row.
void rule(PageTable& t, std::int32_t id, UsableRule usable, SyncExtra extra = SyncExtra::None)
{
    RowDecl& d = t.declared(id);
    d.usable = usable;
    if (extra != SyncExtra::None) {
        d.extra = extra;
    }
}

std::string numbered(const char* format, int n)
{
    return ParSet::formatInt(format, n);
}

RowDecl& levelRow(PageTable& t, std::int32_t id, const char* keyFormat, const char* nameFormat, const char* item,
    OptionTable options, int n)
{
    RowDecl& d = t.value(R::Enum, id, numbered(keyFormat, n).c_str(), numbered(nameFormat, n), ParamItemList(item));
    d.options = options;
    d.optionCount = static_cast<std::int32_t>(options.size());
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
    t.subLevel(ID_OPEN_LOGIN, 1, nullptr, ParamItemList("Log in"));
    {
        RowDecl& d = t.value(R::Bool, PARAM_PASSWORD_PROTECTIONON_ANY, "PASSon", "Password protection on",
            ParamItemList("Password protection|"));
        d.bind = {protection<false, &LoginState::protectionOn>, setProtection<false, &LoginState::protectionOn>};
        d.adjust.notEnabled = true;
        d.adjust.width = 200;
    }
    {
        RowDecl& d = t.value(R::Bool, NOSAVEPARAM_PASSWORD_PROTECTIONON_ANY, "NASSon", "New Password protection on",
            ParamItemList("Password protection|"));
        d.bind = {protection<true, &LoginState::protectionOn>, setProtection<true, &LoginState::protectionOn>};
        d.adjust.notPersistent = true;
        d.adjust.width = 200;
    }
    {
        RowDecl& d = t.value(R::Bool, PARAM_PASSWORD_PROTECTIONON_EXCLUDE_NATIVE, "PASSonEN",
            "Password protection exclude native", ParamItemList("Only for web interface|"));
        d.bind = {protection<false, &LoginState::protectionExcludeNative>,
            setProtection<false, &LoginState::protectionExcludeNative>};
        d.adjust.notEnabled = true;
    }
    {
        RowDecl& d = t.value(R::Bool, NOSAVEPARAM_PASSWORD_PROTECTIONON_EXCLUDE_NATIVE, "NASSonEN",
            "New password protection exclude native", ParamItemList("Only for web interface|"));
        d.bind = {protection<true, &LoginState::protectionExcludeNative>,
            setProtection<true, &LoginState::protectionExcludeNative>};
        d.adjust.notPersistent = true;
    }

    // The committed rows: saved, never edited. Account 0 is the fixed administrator account: only
    // its password is saved.
    for (int n = 0; n < accountEntries; ++n) {
        t.setEntry(n);
        const bool saved = n >= 1;
        {
            RowDecl& d = t.value(R::Bool, PARAM_PASSWORD_PROTECTIONON_0 + n, numbered("PASSon%2d", n).c_str(),
                numbered("Password protection on %d", n), ParamItemList("Active|"));
            d.level = 2; // a lamp
            d.bind = {accountFlag<false, &UserAccount::enabled>, setAccountFlag<false, &UserAccount::enabled>};
            d.adjust.notEnabled = true;
            d.adjust.persistent = saved;
            d.adjust.notPersistent = !saved;
        }
        {
            RowDecl& d = t.value(R::String, PARAM_PASSWORD_USERNAME_0 + n, numbered("PASSUS%2d", n).c_str(),
                numbered("User name %d", n), ParamItemList("User name|%s"));
            d.capacity = 32;
            d.bind = {accountName<false>, setAccountName<false>};
            d.adjust.notEnabled = true;
            d.adjust.notPersistent = !saved;
        }
        {
            RowDecl& d = t.value(R::String, PARAM_PASSWORD_STRING_0 + n, numbered("PASSWO%2d", n).c_str(),
                numbered("Password %d", n), ParamItemList(n == 0 ? "Admin Password|--" : "Password|--"));
            d.capacity = 64;
            d.bind = {accountPassword<false>, setAccountPassword<false>};
            d.adjust.notEnabled = true;
            d.adjust.password = true;
            d.adjust.saltSource = PARAM_PASSWORD_USERNAME_0 + n;
        }
        {
            RowDecl& d = levelRow(t, PARAM_PASSWORD_PROTECTION_MASK_ADMIN_0 + n, "PASSuA%2d", "Access: Admin %d",
                "Admin|%s", adminAccessLevelOptions, n);
            d.bind = {accountLevel<false, &UserAccount::ADMIN>, setAccountLevel<false, &UserAccount::ADMIN>};
            d.adjust.notEnabled = true;
            d.adjust.notPersistent = !saved;
        }
        {
            RowDecl& d = levelRow(t, PARAM_PASSWORD_PROTECTION_MASK_QUICK_0 + n, "PASSuQ%2d", "Access: Settings %d",
                "Settings|%s", settingsAccessLevelOptions, n);
            d.bind = {accountLevel<false, &UserAccount::QUICK>, setAccountLevel<false, &UserAccount::QUICK>};
            d.adjust.notEnabled = true;
            d.adjust.notPersistent = !saved;
        }
    }
    t.setEntry(-1);
    {
        RowDecl& d = t.value(R::ListManager, PARAM_LISTMANAGER_Login, "NASSonN", "Number of active passwords",
            ParamItemList("User account setup|"));
        d.list = ListKind::UserAccounts;
        d.listFixed = 1;
        d.listMaximum = accountEntries;
        d.scale = 127;
        d.bind.get = [](const PageData& data, int) -> RowValue {
            return static_cast<std::int64_t>(data.sources.common->login.accountsOffered);
        };
        d.bind.set = [](PageData& data, int, const RowValue& v) {
            data.sources.common->login.accountsOffered = static_cast<std::int32_t>(std::get<std::int64_t>(v));
        };
    }

    // The pending rows: edited, never saved. Account 0's enable, name and levels stay fixed.
    for (int n = 0; n < accountEntries; ++n) {
        t.setEntry(n);
        const bool editable = n >= 1;
        {
            RowDecl& d = t.value(R::Bool, NOSAVEPARAM_PASSWORD_PROTECTIONON_0 + n, numbered("NASSon%2d", n).c_str(),
                numbered("New password protection on %d", n), ParamItemList("Enabled|"));
            d.bind = {accountFlag<true, &UserAccount::enabled>, setAccountFlag<true, &UserAccount::enabled>};
            d.adjust.notPersistent = true;
            d.adjust.notEnabled = !editable;
        }
        {
            RowDecl& d = t.value(R::String, NOSAVEPARAM_PASSWORD_USERNAME_0 + n, numbered("NASSUS%2d", n).c_str(),
                numbered("User name %d", n), ParamItemList("User name|%s"));
            d.capacity = 32;
            d.bind = {accountName<true>, setAccountName<true>};
            d.adjust.notPersistent = true;
            d.adjust.notEnabled = !editable;
        }
        {
            RowDecl& d = t.value(R::String, NOSAVEPARAM_PASSWORD_STRING_0 + n, numbered("NASSWO%2d", n).c_str(),
                numbered("New password %d", n), ParamItemList("New Password|%s"));
            d.capacity = 64;
            d.bind = {accountPassword<true>, setAccountPassword<true>};
            d.adjust.notPersistent = true;
            d.adjust.password = true;
            d.adjust.saltSource = NOSAVEPARAM_PASSWORD_USERNAME_0 + n;
        }
        {
            RowDecl& d = t.value(R::String, NOSAVEPARAM_PASSWORD2_STRING_0 + n, numbered("N2SSWO%2d", n).c_str(),
                numbered("New password again %d", n), ParamItemList("New Password (again)|%s"));
            d.capacity = 64;
            d.bind = {
                [](const PageData& data, int n) -> RowValue { return textOf(account(data, n).passwordConfirmation); },
                [](PageData& data, int n, const RowValue& v) { setTextOf(account(data, n).passwordConfirmation, v); }};
            d.adjust.notPersistent = true;
            d.adjust.password = true;
            d.adjust.saltSource = NOSAVEPARAM_PASSWORD_USERNAME_0 + n;
        }
        t.heading(ID_OPEN_PASSWORD_PROTECTION_MASKS_0 + n, "User rights", 1);
        {
            RowDecl& d = levelRow(t, NOSAVEPARAM_PASSWORD_PROTECTION_MASK_ADMIN_0 + n, "NASSuA%2d",
                "New Access: Admin %d", "Admin|%s", adminAccessLevelOptions, n);
            d.bind = {accountLevel<true, &UserAccount::ADMIN>, setAccountLevel<true, &UserAccount::ADMIN>};
            d.adjust.notPersistent = true;
            d.adjust.notEnabled = !editable;
        }
        {
            RowDecl& d = levelRow(t, NOSAVEPARAM_PASSWORD_PROTECTION_MASK_QUICK_0 + n, "NASSuQ%2d",
                "New Access: Settings %d", "Settings|%s", settingsAccessLevelOptions, n);
            d.bind = {accountLevel<true, &UserAccount::QUICK>, setAccountLevel<true, &UserAccount::QUICK>};
            d.adjust.notPersistent = true;
            d.adjust.notEnabled = !editable;
        }
    }
    t.setEntry(-1);

    t.access(NOSAVEPARAM_PASSWORD_PROTECTIONON_ANY, 4, 1);
    t.access(NOSAVEPARAM_PASSWORD_PROTECTIONON_EXCLUDE_NATIVE, 4, 1);

    // The protection switches are usable always; the rest only while protection is (to be) on.
    rule(t, PARAM_PASSWORD_PROTECTIONON_ANY, UsableRule::always());
    rule(t, NOSAVEPARAM_PASSWORD_PROTECTIONON_ANY, UsableRule::always(), SyncExtra::ProtectionMark);
    rule(t, PARAM_PASSWORD_PROTECTIONON_EXCLUDE_NATIVE, UsableRule::whenOn(PARAM_PASSWORD_PROTECTIONON_ANY));
    rule(
        t, NOSAVEPARAM_PASSWORD_PROTECTIONON_EXCLUDE_NATIVE, UsableRule::whenOn(NOSAVEPARAM_PASSWORD_PROTECTIONON_ANY));
    rule(t, PARAM_LISTMANAGER_Login, UsableRule::whenOn(NOSAVEPARAM_PASSWORD_PROTECTIONON_ANY));
    for (int n = 0; n < accountEntries; ++n) {
        const std::int32_t committed = PARAM_PASSWORD_PROTECTIONON_0 + n;
        rule(t, committed, UsableRule::whenOn(NOSAVEPARAM_PASSWORD_PROTECTIONON_ANY));
        for (const std::int32_t base : {PARAM_PASSWORD_USERNAME_0, PARAM_PASSWORD_STRING_0,
                 PARAM_PASSWORD_PROTECTION_MASK_ADMIN_0, PARAM_PASSWORD_PROTECTION_MASK_QUICK_0}) {
            rule(t, base + n, UsableRule::whenOn(committed));
        }
        const std::int32_t pending = NOSAVEPARAM_PASSWORD_PROTECTIONON_0 + n;
        rule(t, pending, UsableRule::whenOn(NOSAVEPARAM_PASSWORD_PROTECTIONON_ANY), SyncExtra::AccountMark);
        for (const std::int32_t base :
            {NOSAVEPARAM_PASSWORD_USERNAME_0, NOSAVEPARAM_PASSWORD_STRING_0, NOSAVEPARAM_PASSWORD2_STRING_0,
                NOSAVEPARAM_PASSWORD_PROTECTION_MASK_ADMIN_0, NOSAVEPARAM_PASSWORD_PROTECTION_MASK_QUICK_0}) {
            rule(t, base + n, UsableRule::whenOn(pending), SyncExtra::AccountMark);
        }
        rule(t, ID_OPEN_PASSWORD_PROTECTION_MASKS_0 + n, UsableRule::whenOn(pending));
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
            RowDecl& d = own(t.heading(ID_OPEN_PASSWORD_LOGIN1_0 + g, "Account", 1));
            d.afterAdd = showForLogin;
            d.usable = UsableRule::whenOn(PARAM_PASSWORD_PROTECTIONON_ANY);
            d.extra = SyncExtra::AccountVisibility;
        }
        {
            RowDecl& d = own(t.heading(ID_OPEN_PASSWORD_LOGOUT1_0 + g, "Account", 1));
            d.afterAdd = showForLogout;
            d.usable = UsableRule::whenOn(PARAM_PASSWORD_PROTECTIONON_ANY);
            d.extra = SyncExtra::AccountVisibility;
        }
        {
            RowDecl& d = own(t.value(R::String, NOSAVEPARAM_USERNAME2_0 + g, "", "", ParamItemList("User name|%s")));
            d.capacity = 32;
            d.bind = {[](const PageData& data, int g) -> RowValue {
                          return textOf(data.sources.common->login.loginName[static_cast<std::size_t>(g)].newValue);
                      },
                [](PageData& data, int g, const RowValue& v) {
                    setTextOf(data.sources.common->login.loginName[static_cast<std::size_t>(g)].newValue, v);
                }};
            d.adjust.notPersistent = true;
            d.usable = UsableRule::whenEitherOn(PARAM_PASSWORD_PROTECTIONON_ANY, NOSAVEPARAM_PASSWORD_PROTECTIONON_ANY);
            d.extra = SyncExtra::TypedCredentials;
        }
        {
            RowDecl& d = own(t.value(R::String, NOSAVEPARAM_PASSWORD2_0 + g, "", "", ParamItemList("Password|%s")));
            d.capacity = 64;
            d.bind = {[](const PageData& data, int g) -> RowValue {
                          return textOf(data.sources.common->login.loginPassword[static_cast<std::size_t>(g)].newValue);
                      },
                [](PageData& data, int g, const RowValue& v) {
                    setTextOf(data.sources.common->login.loginPassword[static_cast<std::size_t>(g)].newValue, v);
                }};
            d.adjust.notPersistent = true;
            d.adjust.password = true;
            d.adjust.saltSource = NOSAVEPARAM_USERNAME2_0 + g;
            d.usable = UsableRule::whenEitherOn(PARAM_PASSWORD_PROTECTIONON_ANY, NOSAVEPARAM_PASSWORD_PROTECTIONON_ANY);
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
            RowDecl& d = own(t.value(R::String, NOPARAM_LoggedInAs_0 + g, "", "", ParamItemList("Logged in as|%s")));
            d.capacity = 64;
            d.bind.get = [](const PageData& data, int g) -> RowValue {
                return textOf(data.sources.common->login.loggedInAs[static_cast<std::size_t>(g)]);
            };
            d.adjust.notPersistent = true;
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
    t.subLevel(ID_SUBLEVEL_PASSWORD_LOGIN, 1, nullptr, ParamItemList("User accounts"));
    t.heading(ID_SUBLEVEL_PASSWORD_LOGIN_USERACCOUNTS, "User accounts", 1);
    t.subLevel(ID_SUBLEVEL_PASSWORD_ACCOUNTS, 2, nullptr, ParamItemList("User accounts"));
    t.heading(ID_OPEN_PASSWORD_ACCOUNTS_MORE, "Password protection", 1);
    t.heading(ID_OPEN_PASSWORD_ACCOUNTS_ACTIVATE, "Apply changes", 1);
    t.lineBreak(false, true, 14).access = {0, 1};
    t.heading(ID_OPEN_PASSWORD_LOGIN2A, "Modify user accounts", 14).access = {0, 1};
    for (const std::int32_t id :
        {ID_SUBLEVEL_PASSWORD_LOGIN_USERACCOUNTS, ID_OPEN_PASSWORD_ACCOUNTS_MORE, ID_OPEN_PASSWORD_ACCOUNTS_ACTIVATE}) {
        t.access(id, 100, 1);
    }
    t.add(R::Copy, NOSAVEPARAM_PASSWORD_PROTECTIONON_ANY).items = ParamItemList("|");
    t.add(R::Copy, NOSAVEPARAM_PASSWORD_PROTECTIONON_EXCLUDE_NATIVE).items = ParamItemList("|");
    {
        RowDecl& d
            = t.value(R::Button, NOSAVEPARAM_PASSWORD_ACTIVATE, "", "", ParamItemList("Apply changes (BE CAREFUL!)|"));
        d.action = ButtonAction::ApplyAccountChanges;
        d.adjust.width = 500;
        d.usable = UsableRule::special(Condition::AccountEditsPending);
    }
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
}

} // namespace

void PageDeclarations::accessPages(PageTable& t)
{
    loginPage(t);
    accountPage(t);
}
