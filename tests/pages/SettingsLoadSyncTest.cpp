// A settings file loaded at start reaches the records the running program reads: every decoder
// setting, the RDS encoder's settings and the user accounts; and loads and walks for different
// viewers on different threads keep out of each other's way.

#include "SettingsFileHelpers.h"

#include "params/PBool.h"
#include "params/PEnum.h"
#include "params/PFloat.h"
#include "params/PHex.h"
#include "params/PInt.h"
#include "params/PListManager.h"
#include "params/PString.h"
#include "params/PasswordDigest.h"
#include "params/SettingsStore.h"
#include "params/SystemFileOperations.h"
#include "settings/DecoderSettingTable.h"
#include "tables/ParamIds.h"
#include "tests/support/SettingsLoadCalls.h"
#include "tests/support/TemporaryFolder.h"
#include "web/AccountManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <sstream>
#include <thread>

namespace {

using pagestest::digest;
using pagestest::numberText;
using pagestest::PageRig;
using pagestest::storeFor;
using pagestest::withDevicesAndAdapters;

// What the application does once a whole settings file was applied to the rows: the rows into the
// records (then the settings transfer), the committed account halves into the pending ones, the
// records back into the rows, and every viewer's log-in evaluated again.
void afterLoadWithLogins(PageRig& rig, AccountManager* accounts)
{
    ASSERT_TRUE(rig.set->syncWithModel());
    rig.common.commitLoadedValues();
    ASSERT_TRUE(rig.set->syncValuesAsInternalUser());
    for (int g = 0; accounts != nullptr && g < ParSet::viewerCount; ++g) {
        accounts->submitLogin(g);
    }
}

// A valid settings text for a decoder setting's row that differs from its default.
std::string slotEditedText(Param& row, int slot)
{
    if (auto* flag = dynamic_cast<PBool*>(&row)) {
        return flag->value(0) ? "0" : "1";
    }
    if (auto* choice = dynamic_cast<PEnum*>(&row)) {
        const OptionTable options = choice->options();
        for (std::size_t i = options.size(); i-- > 0;) {
            if (options[i].value != choice->value(0)) {
                return options[i].name;
            }
        }
        return {};
    }
    if (auto* whole = dynamic_cast<PInt*>(&row)) {
        std::int64_t v = whole->minimum + (whole->maximum - whole->minimum) / 2 + slot;
        return std::to_string(v == whole->value(0) ? v + 1 : v);
    }
    if (auto* fraction = dynamic_cast<PFloat*>(&row)) {
        return numberText(fraction->minimum + (0.375 + 0.01 * slot) * (fraction->maximum - fraction->minimum));
    }
    if (auto* text = dynamic_cast<PString*>(&row)) {
        std::string value = "t" + row.shortKey() + "/x";
        value.resize(std::min<std::size_t>(value.size(), static_cast<std::size_t>(text->maxLength)));
        return value;
    }
    return {};
}

} // namespace

TEST(SettingsLoadSyncTest, AFileReachesEveryDecoderSettingTheEncoderAndTheAccounts)
{
    zoztest::TemporaryFolder folder;
    const std::string file = folder / "decoder.ini";

    // The file: every saved decoder setting edited, RDS settings and accounts set, as the
    // program saves them.
    {
        PageRig author(withDevicesAndAdapters);
        for (const RowDecl& d : author.set->table().rows()) {
            // Rows that are no decoder setting may have no identifier to look up.
            if (d.setting.as<DecoderSettings>() == nullptr) {
                continue;
            }
            Param* row = author.row(d.id);
            ASSERT_NE(row, nullptr) << d.id;
            if (row->isSavedAtLevel(-1)) {
                const std::string text = slotEditedText(*row, d.setting.as<DecoderSettings>()->slot);
                ASSERT_FALSE(text.empty()) << d.id;
                ASSERT_TRUE(row->setValueText(text, 0)) << d.id << " " << text;
            }
        }
        author.row<PString>(PARAM_WebServer_Whitelist)->setValue("10.0.0.0/8");
        author.row<PHex>(PARAM_FM_RDS_PI)->setValue(0xC201);
        author.row<PString>(NOSAVEPARAM_RdsPS)->setValue("MY RADIO");
        author.row<PEnum>(PARAM_FM_RDS_AltFreq1 + 2)->setValue(47);
        author.row<PBool>(PARAM_UECP_EonOn_S000 + 2)->setValue(true);
        author.row<PString>(PARAM_UECP_EonPsnAf_S000 + 2)->setValue("4 91.1 92.2");
        author.row<PBool>(PARAM_FM_RDS_ECC_ON)->setValue(true);
        author.row<PHex>(PARAM_FM_RDS_ECC)->setValue(0xE0);
        author.row<PBool>(PARAM_FM_RDS_PIN_ON)->setValue(true);
        author.row<PEnum>(PARAM_FM_RDS_PIN_DAY)->setValue(15);
        author.row<PEnum>(PARAM_FM_RDS_PIN_HOUR)->setValue(8);
        author.row<PEnum>(PARAM_FM_RDS_PIN_MINUTE)->setValue(30);
        // Protection on; the administrator's password; "ops" in force; "gone" revoked in place.
        author.row<PBool>(PARAM_PASSWORD_PROTECTIONON_ANY)->setValue(true);
        author.row<PString>(PARAM_PASSWORD_STRING_0)->setValue(digest("Admin", "admin secret"));
        const struct {
            int n;
            const char* name;
            bool enabled;
            int admin;
            int quick;
        } accounts[] = {{1, "ops", true, 3, 1}, {2, "gone", false, 3, 3}};
        for (const auto& a : accounts) {
            author.row<PBool>(PARAM_PASSWORD_PROTECTIONON_0 + a.n)->setValue(a.enabled);
            author.row<PString>(PARAM_PASSWORD_USERNAME_0 + a.n)->setValue(a.name);
            author.row<PString>(PARAM_PASSWORD_STRING_0 + a.n)->setValue(digest(a.name, "pw " + std::string(a.name)));
            author.row<PEnum>(PARAM_PASSWORD_PROTECTION_MASK_ADMIN_0 + a.n)->setValue(a.admin);
            author.row<PEnum>(PARAM_PASSWORD_PROTECTION_MASK_QUICK_0 + a.n)->setValue(a.quick);
        }
        author.row<PListManager>(PARAM_LISTMANAGER_Login)->setValue(3);
        storeFor(author)->saveSettings(file.c_str());
    }

    PageRig rig(withDevicesAndAdapters);
    AccountManager accounts(rig.common.login, rig.set->accounts());
    zoztest::SettingsLoadCalls loads;
    loads.call = [&] { afterLoadWithLogins(rig, &accounts); };
    auto store = storeFor(rig, &loads);
    store->loadSettings(file.c_str());

    // Every decoder setting row: the value the file holds, read by the setting's own declaration,
    // is the value in the record. Choices of a table known only at run time are read by the name
    // of the option the file names.
    IniMap map;
    ASSERT_TRUE(readIniFile(file, map));
    DecoderSettings expected;
    int checked = 0;
    for (const RowDecl& d : rig.set->table().rows()) {
        const auto* ref = d.setting.as<DecoderSettings>();
        if (ref == nullptr) {
            continue;
        }
        const DecoderSettingDecl& s = *ref->decl;
        const int slot = ref->slot;
        const Param& row = *rig.row(d.id);
        const std::string name = Settings::longNameOf(s, slot) + " (" + std::to_string(d.id) + ")";
        if (row.isSavedAtLevel(-1)) {
            std::string text = map.at(row.sectionText()).at(row.keyText(0));
            unescapeIniValue(text);
            if (Settings::parseText(s, expected, slot, text) == SetOutcome::Refused) {
                const auto* choice = dynamic_cast<const PEnum*>(&row);
                ASSERT_NE(choice, nullptr) << name << ": " << text;
                bool found = false;
                for (const OptionEntry& option : choice->options()) {
                    if (option.name == text) {
                        Settings::setNumber(s, expected, slot, option.value);
                        found = true;
                    }
                }
                ASSERT_TRUE(found) << name << ": " << text;
            }
            ++checked;
        }
        if (s.type == SettingType::Text) {
            EXPECT_EQ(Settings::text(s, rig.decoder, slot), Settings::text(s, expected, slot)) << name;
        } else {
            EXPECT_EQ(Settings::number(s, rig.decoder, slot), Settings::number(s, expected, slot)) << name;
            if (row.isSavedAtLevel(-1)) {
                EXPECT_NE(Settings::number(s, rig.decoder, slot), Settings::defaultNumber(s)) << name;
            }
        }
    }
    int saved = 0;
    for (const DecoderSettingDecl& s : DecoderSettingTable::all()) {
        saved += s.persistent && s.section != nullptr && s.id >= 0 ? s.slots : 0;
    }
    EXPECT_EQ(checked, saved) << "every saved decoder setting";
    // The adapters chosen in the file are kept as their addresses.
    for (int n = 0; n < DecoderSettings::portSlots; ++n) {
        const std::string address = rig.decoder.multicastInterface[static_cast<std::size_t>(n)].data();
        EXPECT_TRUE(address == "192.168.7.3" || address == "10.1.2.3") << n << ": " << address;
    }
    EXPECT_STREQ(rig.common.web.whitelist.data(), "10.0.0.0/8");

    // The RDS settings, which the settings transfer carries into the encoder from the record.
    const RdsSettings& rds = rig.rdsSettings;
    EXPECT_EQ(rds.pi, 0xC201);
    EXPECT_STREQ(rds.psTemplate, "MY RADIO");
    EXPECT_EQ(rds.afListA[2], 47);
    EXPECT_TRUE(rds.eon[2].enabled);
    EXPECT_STREQ(rds.eon[2].afText, "4 91.1 92.2");
    EXPECT_TRUE(rds.eccOn);
    EXPECT_EQ(rds.ecc, 0xE0);
    EXPECT_TRUE(rds.pinOn);
    EXPECT_EQ(rds.pinDay * 2048 + rds.pinHour * 64 + rds.pinMinute, 15 * 2048 + 8 * 64 + 30);
    EXPECT_TRUE(rig.row<PListManager>(PARAM_LISTMANAGER_EON)->isUsed(2)) << "the loaded entry counts as in use";

    // The accounts: in force as saved, pending halves equal to them; the administrator account,
    // which has its password, in force again; the account revoked in place stays revoked.
    const LoginState& login = rig.common.login;
    EXPECT_TRUE(login.protectionOn.oldValue);
    EXPECT_TRUE(login.protectionOn.newValue);
    EXPECT_TRUE(login.accounts[0].enabled.oldValue);
    EXPECT_TRUE(login.accounts[1].enabled.oldValue);
    EXPECT_STREQ(login.accounts[1].userName.oldValue.data(), "ops");
    EXPECT_STREQ(login.accounts[1].userName.newValue.data(), "ops");
    EXPECT_EQ(std::string(login.accounts[1].password.oldValue.data()), digest("ops", "pw ops"));
    EXPECT_EQ(login.accounts[1].password.newValue[0], '\0') << "no pending password after a load";
    EXPECT_EQ(login.accounts[1].QUICK.oldValue, 1);
    EXPECT_EQ(login.accounts[1].QUICK.newValue, 1);
    EXPECT_FALSE(login.accounts[2].enabled.oldValue);
    EXPECT_FALSE(login.accounts[2].enabled.newValue);
    EXPECT_EQ(login.accountsOffered, 3);
    // Every viewer's log-in was evaluated: protected, nobody logged in, the native viewer exempt.
    EXPECT_EQ(accounts.viewRights(5), 2);
    EXPECT_EQ(accounts.viewRights(0), -1);
    EXPECT_FALSE(rig.row(PARAM_CRVL_Decoder_Port)->allowedFor.test(5));
    EXPECT_TRUE(rig.row(ID_OPEN_ACCOUNT)->shown);
    EXPECT_TRUE(rig.row(ID_OPEN_PASSWORD_LOGIN1_0 + 5)->shown);

    // The loaded accounts work.
    auto logIn = [&](int g, const char* name, const char* password) {
        rig.common.login.loginName[static_cast<std::size_t>(g)].setNew(name);
        rig.common.login.loginPassword[static_cast<std::size_t>(g)].setNew(digest(name, password));
        accounts.submitLogin(g);
        return accounts.loggedIn(g);
    };
    EXPECT_TRUE(logIn(5, "ops", "pw ops"));
    EXPECT_EQ(accounts.viewRights(5), 0x407);
    EXPECT_EQ(accounts.editRights(5), 0x403);
    EXPECT_TRUE(rig.row(PARAM_CRVL_Decoder_Port)->allowedFor.test(5));
    EXPECT_FALSE(rig.row(PARAM_CRVL_Decoder_Port)->isEnabledAtLevel(5));
    EXPECT_TRUE(logIn(6, "Admin", "admin secret"));
    EXPECT_FALSE(logIn(7, "gone", "pw gone"));
}

// Two threads walk for their viewers (each stores its viewer's rights and runs the access and
// state walks, and one the web request's walk too) while a third loads a settings file again and
// again. Every walk finds the rows in step, and at the end every viewer has its own rights and
// the records the file's values.
TEST(SettingsLoadSyncTest, WalksForTwoViewersAndALoadRunSideBySide)
{
    zoztest::TemporaryFolder folder;
    const std::string file = folder / "decoder.ini";
    {
        PageRig author;
        author.row<PInt>(PARAM_CRVL_Decoder_Port)->setValue(9123);
        author.row<PFloat>(PARAM_CRVL_Decoder_Delay)->setValue(2.25F);
        author.row<PHex>(PARAM_FM_RDS_PI)->setValue(0xC201);
        author.row<PString>(PARAM_PASSWORD_USERNAME_0 + 1)->setValue("ops");
        storeFor(author)->saveSettings(file.c_str());
    }
    PageRig rig;
    zoztest::SettingsLoadCalls loads;
    loads.call = [&] { afterLoadWithLogins(rig, nullptr); };
    auto store = storeFor(rig, &loads);

    constexpr int rounds = 20;
    std::atomic<int> failedWalks{0};
    std::atomic<bool> loading{true};
    std::thread viewer5([&] {
        for (int i = 0; i < rounds; ++i) {
            rig.set->publishRights(5, 0x406, 2, true);
            RequestContext context = rig.set->internalContext();
            failedWalks += rig.set->syncRowStates(context) ? 0 : 1;
        }
    });
    std::thread viewer7([&] {
        for (int i = 0; i < rounds; ++i) {
            rig.set->publishRights(7, 2, 2, false);
            failedWalks += rig.set->syncWithModel() ? 0 : 1;
        }
    });
    std::thread loader([&] {
        for (int i = 0; i < 5; ++i) {
            store->loadSettings(file.c_str());
        }
        loading = false;
    });
    viewer5.join();
    viewer7.join();
    loader.join();
    EXPECT_EQ(failedWalks.load(), 0);

    // Viewer 5 sees the settings without changing them; viewer 7 sees neither; the others all.
    const Param& port = *rig.row(PARAM_CRVL_Decoder_Port);
    EXPECT_TRUE(port.allowedFor.test(5));
    EXPECT_FALSE(port.isEnabledAtLevel(5));
    EXPECT_FALSE(port.allowedFor.test(7));
    EXPECT_TRUE(port.isEnabledAtLevel(9));
    EXPECT_TRUE(rig.row(NOSAVEPARAM_PASSWORD_LOGOUT2_0 + 5)->allowedFor.test(5));
    EXPECT_TRUE(rig.set->loggedIn[5]);
    EXPECT_FALSE(rig.set->loggedIn[7]);
    EXPECT_EQ(rig.decoder.port[0], 9123);
    EXPECT_EQ(rig.decoder.delay, 2.25F);
    EXPECT_EQ(rig.rdsSettings.pi, 0xC201);
    EXPECT_STREQ(rig.common.login.accounts[1].userName.oldValue.data(), "ops");
    EXPECT_STREQ(rig.common.login.accounts[1].userName.newValue.data(), "ops");
}
