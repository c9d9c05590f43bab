#pragma once

#include "pages/PageActions.h"

#include <cstdint>

class AccountManager;
class PageRows;
class StatusMessageQueue;
struct LoginState;

// The operations behind the pages' buttons as the program runs them: log-in, log-out and the
// account edits through the account manager; the stream-key buttons through the program's own
// operations, when it has them. The row set is built with these as its actions before the account
// manager can exist (the manager edits the row set's account rows), so the manager and the rows
// are attached afterwards; a press before that does nothing.
class LoginButtons final : public PageActions {
public:
    // The stream-key buttons, which belong to the decoder.
    class StreamKeys {
    public:
        virtual void hashStreamPassword(std::int32_t viewer) = 0;
        virtual void activateStreamKey(std::int32_t viewer) = 0;

    protected:
        ~StreamKeys() = default;
    };

    // `messages` (may be null) shows why an apply was refused; `keys` (may be null) runs the
    // stream-key buttons. Both and `login` outlive the buttons.
    LoginButtons(LoginState& login, StatusMessageQueue* messages, StreamKeys* keys) noexcept;

    // Once the rows and the account manager exist; both outlive the buttons.
    void attach(AccountManager& accounts, const PageRows& rows) noexcept;

    void hashStreamPassword(std::int32_t viewer) override;
    void activateStreamKey(std::int32_t viewer) override;
    // The typed user name and password into the log-in record, then the log-in evaluated. Runs
    // with the rows mutex held, after the rows reached their records.
    void logIn(std::int32_t viewer) override;
    void logOut(std::int32_t viewer) override;
    // A refused apply says why among the operator messages, which every page shows.
    void applyAccountChanges(std::int32_t viewer) override;

private:
    LoginState& login_;
    StatusMessageQueue* messages_;
    StreamKeys* keys_;
    AccountManager* accounts_ = nullptr;
    const PageRows* rows_ = nullptr;
};
