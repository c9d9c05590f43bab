/*
 * Passes button presses on a page to whichever object does the work: stream-key presses go to
 * keys_, the rest to the account manager given by attach. A handler whose target is null does
 * nothing. Only logIn moves data itself, from the rows into login_.
 */
#include "web/LoginButtons.h"

#include "foundation/StatusMessageQueue.h"
#include "pages/PageRows.h"
#include "params/LoginState.h"
#include "params/PString.h"
#include "tables/ParamIds.h"
#include "web/AccountManager.h"

LoginButtons::LoginButtons(LoginState& login, StatusMessageQueue* messages, StreamKeys* keys) noexcept
    : login_(login)
    , messages_(messages)
    , keys_(keys)
{
}

void LoginButtons::attach(AccountManager& accounts, const PageRows& rows) noexcept
{
    accounts_ = &accounts;
    rows_ = &rows;
}

void LoginButtons::hashStreamPassword(std::int32_t viewer)
{
    if (keys_ != nullptr)
        keys_->hashStreamPassword(viewer);
}

void LoginButtons::activateStreamKey(std::int32_t viewer)
{
    if (keys_ != nullptr)
        keys_->activateStreamKey(viewer);
}

void LoginButtons::logIn(std::int32_t viewer)
{
    // The viewer number serves below as array index and parameter offset, hence the range check.
    // rows_ needs no null check, since attach sets it together with accounts_.
    if (accounts_ == nullptr || viewer < 0 || viewer >= PageRows::viewerCount)
        return;
    const auto g = static_cast<std::size_t>(viewer);
    // Viewer 2 reads row NOSAVEPARAM_USERNAME2_0 + 2. On null the earlier name stays and the
    // log-in is still submitted.
    if (const auto* name = rows_->rowAs<PString>(NOSAVEPARAM_USERNAME2_0 + viewer))
        login_.loginName[g].setNew(name->value(kindLive));
    if (const auto* password = rows_->rowAs<PString>(NOSAVEPARAM_PASSWORD2_0 + viewer))
        login_.loginPassword[g].setNew(password->value(kindLive));
    accounts_->submitLogin(viewer);
}

void LoginButtons::logOut(std::int32_t viewer)
{
    if (accounts_ != nullptr)
        accounts_->logout(viewer);
}

void LoginButtons::applyAccountChanges(std::int32_t viewer)
{
    if (accounts_ == nullptr)
        return;
    // Validation stands left of the && so that it runs even without a message queue.
    if (accounts_->validatePendingUserEdits(viewer) == AccountManager::ApplyResult::refused && messages_ != nullptr)
        messages_->post(3, "{}", accounts_->refusalReason(viewer));
}
