// The pages' buttons as the program runs them, over the program's own row set: what a viewer
// typed reaches the log-in, a refused apply says why among the operator messages, and the
// stream-key buttons reach the decoder's operations.

#include "web/LoginButtons.h"

#include "params/PString.h"
#include "params/PasswordDigest.h"
#include "tables/ParamIds.h"
#include "web/AccountManager.h"

#include "tests/pages/PageRig.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using pagestest::PageRig;

struct RecordingKeys final : LoginButtons::StreamKeys {
    void hashStreamPassword(std::int32_t viewer) override { presses.push_back("hash " + std::to_string(viewer)); }
    void activateStreamKey(std::int32_t viewer) override { presses.push_back("key " + std::to_string(viewer)); }
    std::vector<std::string> presses;
};

// Protection on, with the administrator account in force.
void protect(LoginState& login)
{
    login.protectionOn.setBoth(true);
    UserAccount& admin = login.accounts[0];
    admin.enabled.setBoth(true);
    admin.userName.setBoth("Admin");
    admin.password.setBoth(PasswordDigest::compute("Admin", "adminpw"));
}

void type(PageRig& rig, int viewer, const std::string& name, const std::string& password)
{
    rig.row<PString>(NOSAVEPARAM_USERNAME2_0 + viewer)->setValue(name);
    rig.row<PString>(NOSAVEPARAM_PASSWORD2_0 + viewer)->setValue(PasswordDigest::compute(name, password));
}

bool messageShown(StatusMessageQueue& messages, const std::string& text)
{
    for (const StatusMessage& m : messages.ringCopy()) {
        if (std::strstr(m.text, text.c_str()) != nullptr)
            return true;
    }
    return false;
}

} // namespace

TEST(LoginButtonsTest, TypedEntriesLogInAndOutAndARefusedApplySaysWhy)
{
    PageRig rig([](PageRig& r, PageSources&) { protect(r.common.login); });
    AccountManager accounts(rig.common.login, rig.set->accounts());
    LoginButtons buttons(rig.common.login, &rig.instance.statusMessages, nullptr);
    constexpr int viewer = 3;
    type(rig, viewer, "Admin", "adminpw");

    // Pressed before the account manager is attached: nothing happens, nothing breaks.
    buttons.logIn(viewer);
    buttons.applyAccountChanges(viewer);
    buttons.hashStreamPassword(viewer);
    EXPECT_FALSE(rig.set->loggedIn[viewer]);

    buttons.attach(accounts, *rig.set);
    buttons.logIn(viewer);
    EXPECT_TRUE(rig.set->loggedIn[viewer]) << "the typed entries reached the log-in";
    EXPECT_FALSE(rig.set->loggedIn[viewer + 1]);
    buttons.logOut(viewer);
    EXPECT_FALSE(rig.set->loggedIn[viewer]);

    // An apply authorised by a wrong password is refused, and the operator sees why.
    rig.common.login.accounts[1].QUICK.newValue = 1;
    // The typed entries as the rows' walk hands them to the log-in record before the press.
    rig.common.login.loginName[viewer].setNew("Admin");
    rig.common.login.loginPassword[viewer].setNew(PasswordDigest::compute("Admin", "wrong"));
    buttons.applyAccountChanges(viewer);
    const std::string reason = accounts.refusalReason(viewer);
    ASSERT_FALSE(reason.empty());
    EXPECT_TRUE(messageShown(rig.instance.statusMessages, reason)) << reason;
}

TEST(LoginButtonsTest, TheStreamKeyButtonsReachTheDecodersOperationsWhenThereAreAny)
{
    PageRig rig;
    AccountManager accounts(rig.common.login, rig.set->accounts());
    RecordingKeys keys;
    LoginButtons buttons(rig.common.login, nullptr, &keys);
    buttons.attach(accounts, *rig.set);
    buttons.hashStreamPassword(2);
    buttons.activateStreamKey(5);
    EXPECT_EQ(keys.presses, (std::vector<std::string>{"hash 2", "key 5"}));

    LoginButtons without(rig.common.login, nullptr, nullptr);
    without.attach(accounts, *rig.set);
    without.hashStreamPassword(2); // nothing to reach: nothing happens
    without.activateStreamKey(2);
    EXPECT_EQ(keys.presses.size(), 2u);
}
