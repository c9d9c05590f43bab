/*
 * Brings account records into a defined state through their committed and pending halves: one
 * account back to its defaults, or every account's pending edits back to what a settings load left
 * committed.
 */
#include "pages/CommonBase.h"

#include <algorithm>

namespace {

constexpr int edit = 3; // view and edit rights
constexpr int view = 1;

} // namespace

CommonBase::CommonBase() = default;

CommonBase::~CommonBase() = default;

void CommonBase::resetAccount(int n)
{
    if (n < 0 || n >= accountCount) {
        return;
    }
    UserAccount& a = login.accounts[static_cast<std::size_t>(n)];
    const bool admin = n == 0;
    // Both halves go off first, then the pending one is set alone: account 0 ends with off in
    // force and on proposed, the others with off in both.
    a.enabled.setBoth(false);
    a.enabled.newValue = admin;
    a.userName.setBoth(admin ? "Admin" : "");
    a.password.newValue.fill('\0');
    a.password.oldValue.fill('\0');
    a.passwordConfirmation.fill('\0');
    a.ADMIN.setBoth(admin ? edit : 0);
    a.QUICK.setBoth(edit);
    a.PROCESSING.setBoth(edit);
    a.PRESETS.setBoth(edit);
    a.FM.setBoth(edit);
    a.IO.setBoth(admin ? edit : view);
    a.WEB.setBoth(admin ? edit : view);
    a.CPU.setBoth(admin ? edit : view);
}

void CommonBase::commitLoadedValues()
{
    login.protectionOn.revert();
    login.protectionExcludeNative.revert();
    for (std::size_t i = 0; i < login.accounts.size(); ++i) {
        UserAccount& a = login.accounts[i];
        a.userName.revert();
        for (auto* mask : {&a.ADMIN, &a.QUICK, &a.PROCESSING, &a.PRESETS, &a.FM, &a.IO, &a.WEB, &a.CPU}) {
            mask->revert();
        }
        if (i != 0) {
            a.enabled.revert();
        }
        // Only the pending password is emptied; oldValue keeps what was loaded.
        a.password.newValue.fill('\0');
        a.passwordConfirmation.fill('\0');
    }
}
