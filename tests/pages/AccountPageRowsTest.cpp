// The checks of an account while it is being edited, on the log-in page's rows.

#include "PageRig.h"

#include "params/PBool.h"
#include "params/PString.h"
#include "tables/ParamIds.h"

#include <gtest/gtest.h>

namespace {

using pagestest::PageRig;

} // namespace

// The steps share one rig and build on each other: rows typed early stay in place, so a new step
// must allow for the names and switches set before it.
TEST(AccountPageRowsTest, TheAccountCheckMarksWhatItFinds)
{
    PageRig rig;
    auto pending = [&](std::int32_t base, int n) { return rig.row(base + n); };
    // The cast result is used unchecked, so this may only be asked of rows that are text fields;
    // any other row type would give a null pointer.
    auto warned
        = [&](std::int32_t base, int n) { return dynamic_cast<ParamTextfield*>(pending(base, n))->warning.load(); };
    auto setName
        = [&](int n, const char* name) { rig.row<PString>(NOSAVEPARAM_PASSWORD_USERNAME_0 + n)->setValue(name); };
    auto enable = [&](int n, bool on) { rig.row<PBool>(NOSAVEPARAM_PASSWORD_PROTECTIONON_0 + n)->setValue(on); };

    // Accounts 2 and 5 are both on and share "ops"; 6 and 7 share "night", but 6 is off, so that
    // pair is no clash.
    enable(2, true);
    enable(5, true);
    enable(6, false);
    setName(2, "ops");
    setName(5, "ops");
    setName(6, "night");
    setName(7, "night");
    enable(7, true);
    setName(3, "Admin");
    enable(3, true);
    // Pending protection off: every check clears.
    dynamic_cast<ParamTextfield*>(pending(NOSAVEPARAM_PASSWORD_USERNAME_0, 2))->warning = true;
    // The mark was set by hand just before, so it can only be gone if the check itself removes it,
    // although 2 and 5 already share a name.
    rig.set->accounts().checkEdit(2);
    EXPECT_FALSE(warned(NOSAVEPARAM_PASSWORD_USERNAME_0, 2));

    rig.row<PBool>(NOSAVEPARAM_PASSWORD_PROTECTIONON_ANY)->setValue(true);
    for (int n = 0; n < 10; ++n) {
        rig.set->accounts().checkEdit(n);
    }
    EXPECT_TRUE(warned(NOSAVEPARAM_PASSWORD_USERNAME_0, 2));
    EXPECT_TRUE(warned(NOSAVEPARAM_PASSWORD_USERNAME_0, 5));
    EXPECT_FALSE(warned(NOSAVEPARAM_PASSWORD_USERNAME_0, 7)) << "a name shared only with a disabled account";
    EXPECT_FALSE(warned(NOSAVEPARAM_PASSWORD_USERNAME_0, 0)) << "account 0 is checked for a name only";
    EXPECT_TRUE(warned(NOSAVEPARAM_PASSWORD_USERNAME_0, 3)) << "named like account 0";
    enable(4, true);
    rig.set->accounts().checkEdit(4);
    EXPECT_TRUE(warned(NOSAVEPARAM_PASSWORD_USERNAME_0, 4)) << "an enabled account without a name";

    // The repetition: nothing before it is typed, both when it differs, neither when it matches.
    rig.row<PString>(NOSAVEPARAM_PASSWORD_STRING_0 + 2)->setValue("digest-one");
    // Only the first password field is filled here, so a half-typed change must not be marked yet.
    rig.set->accounts().checkEdit(2);
    EXPECT_FALSE(warned(NOSAVEPARAM_PASSWORD_STRING_0, 2));
    rig.row<PString>(NOSAVEPARAM_PASSWORD2_STRING_0 + 2)->setValue("digest-two");
    rig.set->accounts().checkEdit(2);
    EXPECT_TRUE(warned(NOSAVEPARAM_PASSWORD_STRING_0, 2));
    EXPECT_TRUE(warned(NOSAVEPARAM_PASSWORD2_STRING_0, 2));
    // Both marks are still set from the mismatch, so this also shows that a matching repetition
    // takes them away.
    rig.row<PString>(NOSAVEPARAM_PASSWORD2_STRING_0 + 2)->setValue("digest-one");
    rig.set->accounts().checkEdit(2);
    EXPECT_FALSE(warned(NOSAVEPARAM_PASSWORD_STRING_0, 2));
    EXPECT_FALSE(warned(NOSAVEPARAM_PASSWORD2_STRING_0, 2));

    // Enabling an account that has a password and nothing else pending puts it in force at once.
    auto committedOn = [&](int n) { return rig.row<PBool>(PARAM_PASSWORD_PROTECTIONON_0 + n)->value(kindLive); };
    // Both accounts get the same name committed and pending, which leaves the switch as the only
    // pending change; the stored password given to 8 alone then decides the outcome.
    for (const int n : {8, 9}) {
        rig.row<PString>(PARAM_PASSWORD_USERNAME_0 + n)->setValue("relief");
        setName(n, "relief");
    }
    rig.row<PString>(PARAM_PASSWORD_STRING_0 + 8)->setValue("stored-digest");
    enable(8, true);
    enable(9, true);
    rig.set->accounts().checkEdit(8);
    rig.set->accounts().checkEdit(9);
    EXPECT_TRUE(committedOn(8));
    // The commit must reach the login record too, not just the row, and no row walk is run here to
    // carry it over.
    EXPECT_TRUE(rig.common.login.accounts[8].enabled.oldValue);
    EXPECT_FALSE(committedOn(9)) << "no password: stays pending";
}
