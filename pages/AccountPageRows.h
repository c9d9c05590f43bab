#pragma once

#include "params/AccountRows.h"

class PageRows;

// The log-in page's rows as the web interface's account operations change them (AccountRows): the
// error marks and values of the entry and account rows, the rights notice, and the checks of an
// account while it is being edited, which the walks run as the account list's group rule and
// usable state. Each call takes the rows mutex; a viewer's rights go to the row set.
class AccountPageRows : public AccountRows {
public:
    explicit AccountPageRows(PageRows& rows) noexcept
        : rows_(rows)
    {
    }
    AccountPageRows(const AccountPageRows&) = delete;
    AccountPageRows& operator=(const AccountPageRows&) = delete;

    // Checks the pending edit of one account (0 to 9) while it is being typed: marks an empty or
    // duplicate user name and a new password whose repetition differs, and puts the enabled flag
    // of an account that already has a password in force at once when nothing else is pending.
    void checkEdit(int account);
    // Whether a pending account row differs from the account in force, or a password is typed.
    bool editsPending() const;

    void setNameEntryMark(int viewer, bool mark) override;
    void setPasswordEntryMark(int viewer, bool mark) override;
    void clearEntries(int viewer) override;
    void showLoggedInAs(int viewer, std::string_view name) override;
    void setRightsNotice(int viewer, bool active) override;
    void showLoginNotice(int viewer, std::string_view text) override;
    void setAccountNameMark(int account, bool mark) override;
    void setAccountPasswordMarks(int account, bool mark) override;
    void showAccounts(const LoginState& state) override;
    // The row set's publishRights.
    void publishRights(int viewer, std::int32_t viewRights, std::int32_t editRights, bool loggedIn) override;

private:
    PageRows& rows_;
};
