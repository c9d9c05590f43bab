/*
 * Moves log-in state between the page's rows and the account records behind them. Committed rows
 * and their pending twins are compared pair by pair to tell whether an edit is open, while one
 * account's pending rows are checked as they change and its error marks worked out again. The
 * other calls push results into single rows, such as marks, notices, emptied log-in entries and
 * the name shown to a viewer, holding the rows mutex from the lookup to the change. Refreshing the
 * accounts and publishing a viewer's rights are handed on to the row set.
 */
#include "pages/AccountPageRows.h"

#include "pages/CommonBase.h"
#include "pages/PageRows.h"
#include "pages/PageSources.h"
#include "pages/RowValues.h"
#include "params/PBool.h"
#include "params/PDisplayText.h"
#include "params/PString.h"
#include "tables/ParamIds.h"

#include <string>

// Stops at the first difference: the two page-wide switches, then the accounts one by one. It
// takes no lock of its own, and the rows compared by value must exist, because they are
// dereferenced directly.
bool AccountPageRows::editsPending() const
{
    auto differ = [this](std::int32_t a, std::int32_t b) {
        return !RowValues::holds(RowValues::of(*rows_.rowById(a)), RowValues::of(*rows_.rowById(b)));
    };
    if (differ(PARAM_PASSWORD_PROTECTIONON_ANY, NOSAVEPARAM_PASSWORD_PROTECTIONON_ANY)
        || differ(PARAM_PASSWORD_PROTECTIONON_EXCLUDE_NATIVE, NOSAVEPARAM_PASSWORD_PROTECTIONON_EXCLUDE_NATIVE)) {
        return true;
    }
    for (std::int32_t n = 0; n < PageRows::accountEntries; ++n) {
        // Only the first 32 bytes of a name count, the same cut checkEdit uses to find duplicates,
        // so names that differ only after that are equal here.
        const std::string committedName = RowValues::textOf(rows_.rowById(PARAM_PASSWORD_USERNAME_0 + n)).substr(0, 32);
        const std::string pendingName
            = RowValues::textOf(rows_.rowById(NOSAVEPARAM_PASSWORD_USERNAME_0 + n)).substr(0, 32);
        // Typed password text counts as pending by itself, without a look at the password in
        // force: retyping the current one still returns true, although checkEdit does not take
        // that for another change.
        if (committedName != pendingName
            || differ(PARAM_PASSWORD_PROTECTIONON_0 + n, NOSAVEPARAM_PASSWORD_PROTECTIONON_0 + n)
            || differ(PARAM_PASSWORD_PROTECTION_MASK_ADMIN_0 + n, NOSAVEPARAM_PASSWORD_PROTECTION_MASK_ADMIN_0 + n)
            || differ(PARAM_PASSWORD_PROTECTION_MASK_QUICK_0 + n, NOSAVEPARAM_PASSWORD_PROTECTION_MASK_QUICK_0 + n)
            || !RowValues::textOf(rows_.rowById(NOSAVEPARAM_PASSWORD_STRING_0 + n)).empty()
            || !RowValues::textOf(rows_.rowById(NOSAVEPARAM_PASSWORD2_STRING_0 + n)).empty()) {
            return true;
        }
    }
    return false;
}

// Past the range check every path sets all three marks anew, so a mark from setAccountNameMark or
// setAccountPasswordMarks lasts only until the account's next check.
void AccountPageRows::checkEdit(int n)
{
    if (n < 0 || n >= PageRows::accountEntries) {
        return;
    }
    std::lock_guard lock(rows_.rowsMutex());
    auto row = [this, n](std::int32_t base) { return rows_.rowById(base + n); };
    Param* name = row(NOSAVEPARAM_PASSWORD_USERNAME_0);
    Param* password = row(NOSAVEPARAM_PASSWORD_STRING_0);
    Param* repetition = row(NOSAVEPARAM_PASSWORD2_STRING_0);
    const bool enabled = RowValues::valueOf(row(NOSAVEPARAM_PASSWORD_PROTECTIONON_0));
    // With protection or this account switched off, old marks are taken away. Returning here also
    // keeps the immediate enabling at the end from running for an account whose pending switch is
    // off.
    if (!RowValues::valueOf(rows_.rowById(NOSAVEPARAM_PASSWORD_PROTECTIONON_ANY)) || !enabled) {
        RowValues::setWarning(name, false);
        RowValues::setWarning(password, false);
        RowValues::setWarning(repetition, false);
        return;
    }
    // An enabled account needs a name of its own. Account 0 is only checked for a name at all;
    // the others are compared with every enabled account, account 0 included.
    const std::string pendingName = RowValues::textOf(name).substr(0, 32);
    // An empty name starts as an error, which also ends the loop before its first pass. Otherwise,
    // if account 2 and the enabled account 0 are both pending as "Ann", k = 0 marks account 2,
    // while a check of account 0 skips the loop and leaves it unmarked.
    bool duplicate = pendingName.empty();
    for (std::int32_t k = 0; n != 0 && k < PageRows::accountEntries && !duplicate; ++k) {
        duplicate = k != n && RowValues::valueOf(rows_.rowById(NOSAVEPARAM_PASSWORD_PROTECTIONON_0 + k))
            && RowValues::textOf(rows_.rowById(NOSAVEPARAM_PASSWORD_USERNAME_0 + k)).substr(0, 32) == pendingName;
    }
    RowValues::setWarning(name, duplicate);
    // A repetition that differs from the new password: nothing is marked before it is typed.
    const std::string newPassword = RowValues::textOf(password).substr(0, 64);
    const std::string again = RowValues::textOf(repetition).substr(0, 64);
    // With "abc" as the new password, an empty repetition marks nothing, "ab" marks both rows and
    // "abc" clears both again.
    const bool mismatch = !again.empty() && again != newPassword;
    RowValues::setWarning(password, mismatch);
    RowValues::setWarning(repetition, mismatch);

    // An account that already has a password and nothing else pending is enabled at once.
    UserAccount& account = rows_.sources().common->login.accounts[static_cast<std::size_t>(n)];
    const std::string committedPassword = RowValues::textOf(row(PARAM_PASSWORD_STRING_0));
    // The enabled switch is left out, since it is the one change that may go through alone. A
    // typed password equal to the one in force is no other change. The admin and quick masks are
    // compared through their row pairs, the six remaining rights through the record.
    const bool otherChange
        = RowValues::textOf(row(PARAM_PASSWORD_USERNAME_0)).substr(0, 33) != RowValues::textOf(name).substr(0, 33)
        || (!newPassword.empty() && newPassword != committedPassword.substr(0, 64))
        || RowValues::numberOf(row(PARAM_PASSWORD_PROTECTION_MASK_ADMIN_0))
            != RowValues::numberOf(row(NOSAVEPARAM_PASSWORD_PROTECTION_MASK_ADMIN_0))
        || RowValues::numberOf(row(PARAM_PASSWORD_PROTECTION_MASK_QUICK_0))
            != RowValues::numberOf(row(NOSAVEPARAM_PASSWORD_PROTECTION_MASK_QUICK_0))
        || account.PROCESSING.changed() || account.PRESETS.changed() || account.FM.changed() || account.IO.changed()
        || account.WEB.changed() || account.CPU.changed();
    // Without a password in force the switch stays pending.
    if (!otherChange && !committedPassword.empty()) {
        account.enabled.newValue = true;
        account.enabled.commit();
        // The committed row has to follow the record, or editsPending would still find this pair
        // different; the pending row is already on at this point.
        if (auto* committed = rows_.rowAs<PBool>(PARAM_PASSWORD_PROTECTIONON_0 + n)) {
            committed->setValue(true);
        }
    }
}

void AccountPageRows::setNameEntryMark(int viewer, bool mark)
{
    std::lock_guard lock(rows_.rowsMutex());
    RowValues::setWarning(rows_.rowById(NOSAVEPARAM_USERNAME2_0 + viewer), mark);
}

void AccountPageRows::setPasswordEntryMark(int viewer, bool mark)
{
    std::lock_guard lock(rows_.rowsMutex());
    RowValues::setWarning(rows_.rowById(NOSAVEPARAM_PASSWORD2_0 + viewer), mark);
}

void AccountPageRows::clearEntries(int viewer)
{
    if (viewer < 0 || viewer >= PageRows::viewerCount) {
        return;
    }
    std::lock_guard lock(rows_.rowsMutex());
    // The name first: its change empties the password salted with it.
    for (const std::int32_t id : {NOSAVEPARAM_USERNAME2_0 + viewer, NOSAVEPARAM_PASSWORD2_0 + viewer}) {
        if (auto* entry = rows_.rowAs<PString>(id)) {
            entry->setValue("");
            // Reset after the value is set, so the emptied entry ends up as not edited.
            entry->edited.store(false, std::memory_order_relaxed);
        }
    }
}

void AccountPageRows::showLoggedInAs(int viewer, std::string_view name)
{
    if (viewer < 0 || viewer >= PageRows::viewerCount) {
        return;
    }
    std::lock_guard lock(rows_.rowsMutex());
    if (auto* shown = rows_.rowAs<PString>(NOPARAM_LoggedInAs_0 + viewer)) {
        shown->setValue(name);
    }
}

void AccountPageRows::setRightsNotice(int viewer, bool active)
{
    if (viewer < 0 || viewer >= PageRows::viewerCount) {
        return;
    }
    std::lock_guard lock(rows_.rowsMutex());
    if (Param* notice = rows_.rowById(NOSAVEPARAM_RIGHTS_ISSUE_0 + viewer)) {
        notice->setActive(active);
    }
}

void AccountPageRows::showLoginNotice(int viewer, std::string_view text)
{
    if (viewer < 0 || viewer >= PageRows::viewerCount) {
        return;
    }
    std::lock_guard lock(rows_.rowsMutex());
    if (auto* notice = rows_.rowAs<PDisplayText>(NOPARAM_LoginNotice_0 + viewer)) {
        notice->setValue(text);
        // An empty text also takes the notice off the page, so hiding it needs no call of its own.
        notice->setShownAndActive(!text.empty());
    }
}

void AccountPageRows::setAccountNameMark(int account, bool mark)
{
    if (account < 0 || account >= PageRows::accountEntries) {
        return;
    }
    std::lock_guard lock(rows_.rowsMutex());
    RowValues::setWarning(rows_.rowById(NOSAVEPARAM_PASSWORD_USERNAME_0 + account), mark);
}

void AccountPageRows::setAccountPasswordMarks(int account, bool mark)
{
    if (account < 0 || account >= PageRows::accountEntries) {
        return;
    }
    std::lock_guard lock(rows_.rowsMutex());
    RowValues::setWarning(rows_.rowById(NOSAVEPARAM_PASSWORD_STRING_0 + account), mark);
    RowValues::setWarning(rows_.rowById(NOSAVEPARAM_PASSWORD2_STRING_0 + account), mark);
}

// The argument is not read; call this after the records have changed, since the rows take their
// values from there.
void AccountPageRows::showAccounts(const LoginState&)
{
    // The rows read the records the operations changed (the parameter root's LoginState): every
    // bound row of the log-in page takes its record's value again, committed and pending.
    rows_.showRecords("Log-in");
}

void AccountPageRows::publishRights(int viewer, std::int32_t viewRights, std::int32_t editRights, bool loggedIn)
{
    rows_.publishRights(viewer, viewRights, editRights, loggedIn);
}
