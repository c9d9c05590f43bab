#pragma once

#include "params/LoginState.h"

#include <cstdint>
#include <string_view>

// What the log-in operations change on the pages: the error marks and values of the entry and
// account rows, the rights notice, and each viewer's rights, which the row synchronisation
// applies to every row. Implemented by the parameter pages (the row set); used by the web
// interface's account operations, which sit above the pages.
class AccountRows {
public:
    virtual ~AccountRows() = default;
    virtual void setNameEntryMark(int viewer, bool mark) = 0; // "unknown user name"
    virtual void setPasswordEntryMark(int viewer, bool mark) = 0; // "wrong password"
    virtual void clearEntries(int viewer) = 0; // both typed entries show ""
    virtual void showLoggedInAs(int viewer, std::string_view name) = 0;
    virtual void setRightsNotice(int viewer, bool active) = 0;
    // Why the viewer's log-in ended without the viewer ending it (a further view of its account
    // logged in, an administrator's apply), shown to that viewer alone until it logs in or out
    // again; an empty text takes the notice away.
    virtual void showLoginNotice(int viewer, std::string_view text) = 0;
    virtual void setAccountNameMark(int account, bool mark) = 0; // duplicate pending name
    virtual void setAccountPasswordMarks(int account, bool mark) = 0; // pending password and its repetition
    // Every account row takes its member's value again, effective and pending.
    virtual void showAccounts(const LoginState& state) = 0;
    // Stores a viewer's rights and re-runs the row synchronisation.
    virtual void publishRights(int viewer, std::int32_t viewRights, std::int32_t editRights, bool loggedIn) = 0;
};
