#pragma once

#include "params/AccountRows.h"

#include <atomic>

namespace webtest {

// Account rows that show nothing; they count only how often the typed entries were emptied (a
// refused log-in empties them unchecked, a checked wrong one leaves them).
struct QuietAccountRows : AccountRows {
    void setNameEntryMark(int, bool) override { }
    void setPasswordEntryMark(int, bool) override { }
    void clearEntries(int) override { ++cleared; }
    void showLoggedInAs(int, std::string_view) override { }
    void setRightsNotice(int, bool) override { }
    void showLoginNotice(int, std::string_view) override { }
    void setAccountNameMark(int, bool) override { }
    void setAccountPasswordMarks(int, bool) override { }
    void showAccounts(const LoginState&) override { }
    void publishRights(int, std::int32_t, std::int32_t, bool) override { }

    std::atomic<int> cleared{0};
};

} // namespace webtest
