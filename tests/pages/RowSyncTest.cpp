// The row synchronisation: every walk passes the rows of the page declarations, in step with
// them whatever they hold, and carries the rows into the records and back.

#include "PageRig.h"

#include "pages/PageActions.h"
#include "params/PBool.h"
#include "params/PBr.h"
#include "params/PDec.h"
#include "params/PDisplayText.h"
#include "params/PEnum.h"
#include "params/PFloat.h"
#include "params/PHex.h"
#include "params/PListManager.h"
#include "params/PString.h"
#include "tables/ParamIds.h"
#include "tests/support/CapturingLogSink.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using pagestest::PageRig;
using Walk = bool (ParSet::*)(RequestContext&);

struct NamedWalk {
    const char* name;
    Walk walk;
};

const NamedWalk walks[] = {
    {"access", &ParSet::syncAccess},
    {"row states", &ParSet::syncRowStates},
    {"row states after an edit", &ParSet::refreshRowStatesAfterEdit},
    {"rows to the records", &ParSet::syncWithModel},
    {"records to the rows", &ParSet::syncValuesFromModel},
};

// Forgets what the rows queued so far, as the model's consumer does.
void drainQueue(PageRig& rig)
{
    rig.model.changedParams.clear();
    for (const auto& entry : rig.set->rows()) {
        entry.param->queued = false;
    }
}

// A test flag bound to one row of a page tree of the tests' own.
bool extraFlag = false;

std::int32_t unusedIdentifier()
{
    std::set<std::int32_t> used;
    for (const RowDecl& d : pageTable().rows()) {
        used.insert(d.id);
    }
    std::int32_t id = 0;
    while (used.count(id) != 0) {
        ++id;
    }
    return id;
}

std::int32_t ipv4Number(const char* text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return static_cast<std::int32_t>(ntohl(a.s_addr));
}

std::string addressOf(const DecoderSettings& d, int port)
{
    return d.multicastInterface[static_cast<std::size_t>(port)].data();
}

} // namespace

TEST(RowSyncTest, EveryWalkPassesEveryRowOnceAndASecondPassQueuesNothing)
{
    PageRig rig;
    for (const NamedWalk& w : walks) {
        RequestContext context = rig.set->internalContext();
        EXPECT_STREQ(context.section->first, "ZPWW EGKTB");
        EXPECT_EQ(context.viewIndex, -1);
        EXPECT_EQ(context.rightsA[12], -1);
        ASSERT_TRUE((rig.set.get()->*w.walk)(context)) << w.name;
        EXPECT_EQ(context.rowCount, 1369) << w.name;
        EXPECT_EQ(context.cursor, 1369U) << w.name;
        EXPECT_EQ(context.section, &sectionUserRights) << w.name << ": the last section the declarations name";

        // Run again over rows and records that did not change: nothing is queued for the viewers.
        drainQueue(rig);
        RequestContext again = rig.set->internalContext();
        ASSERT_TRUE((rig.set.get()->*w.walk)(again));
        std::vector<std::int32_t> queued;
        for (const Param* row : rig.model.changedParams) {
            queued.push_back(row->id);
        }
        EXPECT_TRUE(queued.empty()) << w.name << " queued " << queued.size() << " rows, first " << queued.front();
    }
}

// A page's declarations gain two rows, nothing else changes: every walk still meets every row
// where it expects it, the new row included, and the rows after it still reach their records.
TEST(RowSyncTest, ARowAddedToOnePageIsWalkedByEveryModeWithNoOtherEdit)
{
    const std::int32_t newId = unusedIdentifier();
    PageTable table;
    PageDeclarations::systemPages(table);
    table.lineBreak(false, false, 0);
    {
        RowDecl& d = table.value(RowClass::Bool, newId, "TestFlag", "Test flag", ParamItemList("Test flag|%s"));
        d.bind.get = [](const PageSources&, int) -> RowValue { return extraFlag; };
        d.usable = UsableRule::whenOn(PARAM_DEM_On);
    }
    PageDeclarations::streamPages(table);
    PageDeclarations::rdsOverridePage(table);
    PageDeclarations::rdsPages(table);
    PageDeclarations::accessPages(table);
    PageDeclarations::closingRows(table);
    extraFlag = false;

    PageRig rig({}, &table);
    ASSERT_EQ(rig.set->builtRowCount(), 1371U);
    EXPECT_EQ(rig.set->rowIndexById(newId), 44);
    EXPECT_EQ(rig.set->rowIndexById(ID_SUBLEVEL_CRVL), 45) << "the stream page moved by two rows";
    for (const NamedWalk& w : walks) {
        RequestContext context = rig.set->internalContext();
        EXPECT_TRUE((rig.set.get()->*w.walk)(context)) << w.name;
        EXPECT_EQ(context.rowCount, 1371) << w.name;
    }

    // Rows to the records: rows of every later page.
    rig.row<PDec>(PARAM_CRVL_Decoder_Port)->setValue(9100);
    rig.row<PString>(PARAM_CRVL_Decoder_BackupFile)->setValue("/srv/backup.wav");
    rig.row<PHex>(PARAM_FM_RDS_PI)->setValue(0xD3C1);
    rig.row<PString>(NOSAVEPARAM_PASSWORD_USERNAME_0 + 3)->setValue("night shift");
    rig.row<PBool>(PARAM_RDS_AFB_LOCAL_875 + 17)->setValue(true);
    rig.row<PEnum>(PARAM_FM_RDS_PIN_MINUTE)->setValue(45);
    rig.row<PHex>(PARAM_UECP_EonPsnPi_S000 + 8)->setValue(0xBEEF);
    ASSERT_TRUE(rig.set->syncWithModel());
    EXPECT_EQ(rig.decoder.port[0], 9100);
    EXPECT_STREQ(rig.decoder.backupFile.data(), "/srv/backup.wav");
    EXPECT_EQ(rig.rdsSettings.pi, 0xD3C1);
    EXPECT_STREQ(rig.common.login.accounts[3].userName.newValue.data(), "night shift");
    EXPECT_TRUE(rig.rdsSettings.afBFlags[1][17]);
    EXPECT_EQ(rig.rdsSettings.pinMinute, 45);
    EXPECT_EQ(rig.rdsSettings.eon[8].pi, 0xBEEF);

    // Records to the rows: the new row and rows of every later page.
    extraFlag = true;
    rig.decoder.delay = 2.5F;
    rig.common.web.port = 8181;
    rig.rdsSettings.afBFlags[0][204] = true;
    rig.rdsSettings.eon[4].linkage = 0x1234;
    ASSERT_TRUE(rig.set->syncValuesAsInternalUser());
    EXPECT_EQ(rig.row<PHex>(PARAM_UECP_EonPsnLink_S000 + 4)->current(), 0x1234);
    EXPECT_TRUE(rig.row<PBool>(PARAM_RDS_AFB_SAME_875 + 204)->value(kindLive));
    EXPECT_TRUE(rig.row<PBool>(newId)->value(kindLive));
    EXPECT_EQ(rig.row<PFloat>(PARAM_CRVL_Decoder_Delay)->current(), 2.5F);
    EXPECT_EQ(rig.row<PDec>(PARAM_WebserverPort)->current(), 8181);

    // Usable states and rights reach it too.
    rig.row<PBool>(PARAM_DEM_On)->setValue(false);
    ASSERT_TRUE(rig.set->syncAsInternalUser());
    EXPECT_FALSE(rig.row(newId)->operable);
    rig.row<PBool>(PARAM_DEM_On)->setValue(true);
    ASSERT_TRUE(rig.set->syncAsInternalUser());
    EXPECT_TRUE(rig.row(newId)->operable);
    rig.set->publishRights(5, 2, 2, false);
    EXPECT_FALSE(rig.row(newId)->allowedFor.test(5));
    EXPECT_TRUE(rig.row(newId)->allowedFor.test(7));
}

// A row set whose rows are no longer what the declarations say (here: one row more than was built)
// is never walked: the fault is reported and no value goes anywhere.
TEST(RowSyncTest, RowsOutOfStepStopEveryWalkBeforeItTouchesAnything)
{
    PBr stray(nullptr, false, false, 0);
    PageRig rig([](PageRig& r, PageSources& sources) { sources.logger = &r.instance.logger; });
    auto capture = zoztest::attachCapture(rig.instance.logger);
    rig.row<PDec>(PARAM_CRVL_Decoder_Port)->setValue(9100);
    rig.set->addRow(&stray, static_cast<int>(rig.set->rows().size()));
    for (const NamedWalk& w : walks) {
        RequestContext context = rig.set->internalContext();
        EXPECT_FALSE((rig.set.get()->*w.walk)(context)) << w.name;
    }
    EXPECT_EQ(rig.decoder.port[0], 8854) << "nothing reached the records";
    rig.instance.logger.shutdown();
    EXPECT_EQ(capture->messagesContaining("Pages: the rows are out of step with their declarations (row count at 1370)")
                  .size(),
        std::size(walks));
}

// Which rows can be used follows the rows they depend on.
TEST(RowSyncTest, UsableStatesFollowTheRowsTheyDependOn)
{
    PageRig rig;
    auto usable = [&](std::int32_t id) { return rig.row(id)->operable.load(); };
    auto shown = [&](std::int32_t id) { return rig.row(id)->shown.load(); };
    auto active = [&](std::int32_t id) { return rig.row(id)->active.load(); };
    auto pass = [&] { ASSERT_TRUE(rig.set->syncAsInternalUser()); };
    pass();

    // The web interface off: its settings cannot be used, and low bandwidth then counts as off.
    rig.row<PBool>(PARAM_WebServer_LowBandwidth)->setValue(true);
    pass();
    EXPECT_FALSE(active(OUTPUT_FM_WAVE));
    EXPECT_FALSE(active(OUTPUT_FM_MPX));
    EXPECT_TRUE(usable(OUTPUT_FM_WAVE));
    rig.row<PBool>(PARAM_WebserverEnable)->setValue(false);
    pass();
    for (const std::int32_t id : {PARAM_WebserverPort, PARAM_WebServer_Whitelist, PARAM_WebServer_LowBandwidth}) {
        EXPECT_FALSE(usable(id)) << id;
    }
    EXPECT_TRUE(active(OUTPUT_FM_WAVE));
    EXPECT_TRUE(active(OUTPUT_FM_MPX));

    // The stream off: everything below the stream switch but the key entries and the override.
    rig.row<PBool>(PARAM_CRVL_Decoder_Enabled)->setValue(false);
    pass();
    for (const std::int32_t id : std::initializer_list<std::int32_t>{PARAM_CRVL_Decoder_PORTCOUNT,
             PARAM_CRVL_Decoder_PORTCOUNT + 3, PARAM_CRVL_Decoder_BackupPlayerOn, PARAM_CRVL_gps_stamping_enabled,
             PARAM_CRVL_FileNotifyReceivingNoStreamEnabled, PARAM_CRVL_PasswordProtectStream, OUTPUT_CRVLRECEIVER}) {
        EXPECT_FALSE(usable(id)) << id;
    }
    for (const std::int32_t id :
        {NOSAVEPARAM_CRVL_Password, NOSAVEPARAM_CRVL_Hash, PARAM_FM_RdsOverrideOn, PARAM_NOVST_TITLE_EXTRA_INFO}) {
        EXPECT_TRUE(usable(id)) << id;
    }
    EXPECT_TRUE(usable(ID_SUBLEVEL_CRVL_PHR)) << "the heading follows the switch's usable state, not its value";
    rig.row<PBool>(PARAM_CRVL_Decoder_Enabled)->setValue(true);

    // The backup player on without a file: only the file can be chosen.
    rig.row<PBool>(PARAM_CRVL_Decoder_BackupPlayerOn)->setValue(true);
    pass();
    EXPECT_TRUE(usable(PARAM_CRVL_Decoder_BackupFile));
    for (const std::int32_t id : {PARAM_CRVL_Decoder_BackupTimeout, PARAM_CRVL_Decoder_BackupReset,
             PARAM_CRVL_Decoder_BackupPlayerForced, PARAM_CRVL_Decoder_BackupPlayerSilenceHyst}) {
        EXPECT_FALSE(usable(id)) << id;
    }
    rig.row<PString>(PARAM_CRVL_Decoder_BackupFile)->setValue("/srv/backup.wav");
    pass();
    EXPECT_TRUE(usable(PARAM_CRVL_Decoder_BackupTimeout));

    // GPS with the system clock, then a serial port.
    rig.row<PBool>(PARAM_CRVL_gps_stamping_enabled)->setValue(true);
    rig.row<PEnum>(PARAM_CRVL_GpsNmeaDeviceSelection)->setValue(-2);
    pass();
    EXPECT_TRUE(usable(PARAM_CRVL_GpsSystemClockOffset));
    EXPECT_TRUE(shown(PARAM_CRVL_GpsSystemClockOffset));
    EXPECT_TRUE(active(PARAM_CRVL_GpsSystemClockOffset));
    EXPECT_FALSE(usable(PARAM_CRVL_GpsNmeaDeviceName));
    EXPECT_FALSE(shown(PARAM_CRVL_GpsNmeaDeviceName));
    EXPECT_TRUE(usable(PARAM_CRVL_GpsNmeaDeviceBaudrate));
    EXPECT_FALSE(shown(PARAM_CRVL_GpsNmeaDeviceBaudrate));
    rig.row<PEnum>(PARAM_CRVL_GpsNmeaDeviceSelection)->setValue(3);
    pass();
    EXPECT_FALSE(shown(PARAM_CRVL_GpsNmeaDeviceName));
    EXPECT_FALSE(shown(PARAM_CRVL_GpsSystemClockOffset));
    EXPECT_TRUE(shown(PARAM_CRVL_GpsNmeaDeviceBaudrate));

    // The RDS override modes: replacing opens its settings, a level of its own the level, the
    // composite modes the warning; rows that follow their usable state go inactive with it.
    rig.row<PBool>(PARAM_FM_RdsOverrideOn)->setValue(true);
    rig.row<PEnum>(PARAM_FM_RdsOverride)->setValue(2);
    pass();
    EXPECT_TRUE(usable(ID_OPEN_RDS_OVERRIDE_RDS_SETTINGS));
    EXPECT_FALSE(usable(PARAM_FM_RdsVolume));
    EXPECT_FALSE(active(PARAM_FM_RdsVolume));
    EXPECT_FALSE(usable(ID_OPEN_RDS_OVERRIDE_TEXT_ACTIVE));
    rig.row<PEnum>(PARAM_FM_RdsOverride)->setValue(5);
    pass();
    for (const std::int32_t id :
        {ID_OPEN_RDS_OVERRIDE_RDS_SETTINGS, PARAM_FM_RdsVolume, ID_OPEN_RDS_OVERRIDE_TEXT_ACTIVE}) {
        EXPECT_TRUE(usable(id)) << id;
        EXPECT_TRUE(active(id)) << id;
    }
    rig.row<PBool>(PARAM_FM_RdsOverrideOn)->setValue(false);
    pass();
    EXPECT_FALSE(usable(PARAM_FM_RdsVolume)) << "a mode counts only while its row can be used";
}

// The programme codes' rows keep their switches and values in the RDS record as they stand (the
// settings transfer combines each pair for the encoder); a switch off leaves its value alone.
TEST(RowSyncTest, ProgrammeCodesReachTheRecordWithTheirSwitches)
{
    PageRig rig;
    auto pass = [&] { ASSERT_TRUE(rig.set->syncWithModel()); };
    rig.row<PBool>(PARAM_FM_RDS_ECC_ON)->setValue(true);
    rig.row<PHex>(PARAM_FM_RDS_ECC)->setValue(0xE0);
    rig.row<PHex>(PARAM_FM_RDS_LAN)->setValue(0x0D);
    rig.row<PBool>(PARAM_FM_RDS_EWS_ON)->setValue(true);
    rig.row<PHex>(PARAM_FM_RDS_EWS)->setValue(0x42);
    pass();
    EXPECT_TRUE(rig.rdsSettings.eccOn);
    EXPECT_EQ(rig.rdsSettings.ecc, 0xE0);
    EXPECT_FALSE(rig.rdsSettings.languageOn);
    EXPECT_EQ(rig.rdsSettings.language, 0x0D);
    EXPECT_TRUE(rig.rdsSettings.ewsOn);
    EXPECT_EQ(rig.rdsSettings.ews, 0x42);
    rig.row<PBool>(PARAM_FM_RDS_ECC_ON)->setValue(false);
    pass();
    EXPECT_FALSE(rig.rdsSettings.eccOn);
    EXPECT_EQ(rig.rdsSettings.ecc, 0xE0);

    rig.row<PBool>(PARAM_FM_RDS_PIN_ON)->setValue(true);
    rig.row<PEnum>(PARAM_FM_RDS_PIN_DAY)->setValue(31);
    rig.row<PEnum>(PARAM_FM_RDS_PIN_HOUR)->setValue(23);
    rig.row<PEnum>(PARAM_FM_RDS_PIN_MINUTE)->setValue(59);
    pass();
    EXPECT_TRUE(rig.rdsSettings.pinOn);
    EXPECT_EQ(rig.rdsSettings.pinDay, 31);
    EXPECT_EQ(rig.rdsSettings.pinHour, 23);
    EXPECT_EQ(rig.rdsSettings.pinMinute, 59);
    // The record back into the rows, as after a load.
    rig.rdsSettings.pinHour = 7;
    ASSERT_TRUE(rig.set->syncValuesAsInternalUser());
    EXPECT_EQ(rig.row<PEnum>(PARAM_FM_RDS_PIN_HOUR)->value(kindLive), 7);
}

// What the encoder sends shows on the counter rows after every walk.
TEST(RowSyncTest, GroupCounterRowsShowCountsAndShares)
{
    PageRig rig;
    auto pass = [&] { ASSERT_TRUE(rig.set->syncAsInternalUser()); };
    // The group counters: counts and shares in the columns-of-four order of the rows.
    auto& statistics = rig.rds.groupEngine().groupStatistics;
    pass();
    EXPECT_EQ(rig.row<PDisplayText>(NOSAVEPARAM_RDS_COUNT_0A)->value(kindLive), "0");
    statistics[0] = 1; // 0A
    statistics[4] = 3; // 2A
    pass();
    EXPECT_EQ(rig.row<PDisplayText>(NOSAVEPARAM_RDS_COUNT_0A)->value(kindLive), "1 (25.0 %)");
    EXPECT_EQ(rig.row<PDisplayText>(NOSAVEPARAM_RDS_COUNT_0A + 2)->value(kindLive), "3 (75.0 %)");
    EXPECT_EQ(rig.row<PDisplayText>(NOSAVEPARAM_RDS_COUNT_0B + 2)->value(kindLive), "0");
}

TEST(RowSyncTest, MethodAEntriesOpenOnePastTheLastInUse)
{
    PageRig rig;
    auto entry = [&](int i) { return rig.row<PEnum>(PARAM_FM_RDS_AltFreq1 + i); };
    auto activeEntries = [&] {
        std::vector<int> open;
        for (int i = 0; i < 25; ++i) {
            if (entry(i)->active) {
                open.push_back(i);
            }
        }
        return open;
    };
    ASSERT_TRUE(rig.set->syncAsInternalUser());
    EXPECT_EQ(activeEntries(), (std::vector<int>{0}));
    entry(0)->setValue(36); // 91.1 MHz
    entry(3)->setValue(47);
    ASSERT_TRUE(rig.set->syncAsInternalUser());
    EXPECT_EQ(activeEntries(), (std::vector<int>{0, 1, 2, 3, 4}));
    for (int i = 0; i < 25; ++i) {
        entry(i)->setValue(1 + i);
    }
    ASSERT_TRUE(rig.set->syncAsInternalUser());
    EXPECT_EQ(activeEntries().size(), 25U);
    // Method B with lists: no method-A entry, the fifteen list rows instead.
    rig.rdsSettings.afMethod = 2;
    ASSERT_TRUE(rig.set->syncAsInternalUser());
    EXPECT_TRUE(activeEntries().empty());
    EXPECT_FALSE(rig.row(PARAM_FM_RDS_AltFreq1)->operable);
    EXPECT_TRUE(rig.row(NOSAVEPARAM_Rds_AFBMULTIPLE_STRING_SAME_0 + 4)->active);
    EXPECT_TRUE(rig.row(NOSAVEPARAM_Rds_AFBMULTIPLE_STRING_SAME_0 + 4)->operable);
}

// The group counter rows show their own group type's counter, also after a load, where the rows
// of a block read in columns of four.
TEST(RowSyncTest, GroupCounterRowsShowTheirOwnCountersAfterALoad)
{
    PageRig rig;
    auto& statistics = rig.rds.groupEngine().groupStatistics;
    std::int64_t total = 0;
    for (int code = 0; code < 32; ++code) {
        statistics[code] = static_cast<std::uint64_t>(10 * code + 1);
        total += 10 * code + 1;
    }
    ASSERT_TRUE(rig.set->syncValuesAsInternalUser());
    for (int type = 0; type < 16; ++type) {
        for (int version = 0; version < 2; ++version) {
            const int code = 2 * type + version;
            const std::int32_t id = (version == 0 ? NOSAVEPARAM_RDS_COUNT_0A : NOSAVEPARAM_RDS_COUNT_0B) + type;
            char expected[32];
            std::snprintf(expected, sizeof expected, "%d (%.1f %%)", 10 * code + 1,
                static_cast<double>(static_cast<float>(10 * code + 1) * 100.0F / static_cast<float>(total)));
            EXPECT_EQ(rig.row<PDisplayText>(id)->value(kindLive), expected)
                << "type " << type << " version " << version;
        }
    }
}

// The record holds the TA in force, which the settings transfer hands to the encoder: the TA row
// with TP only, so that switching TP off ends a running announcement.
TEST(RowSyncTest, TpOffEndsARunningTrafficAnnouncement)
{
    PageRig rig;
    rig.row<PBool>(PARAM_FM_RDS_TA)->setValue(true);
    ASSERT_TRUE(rig.set->syncWithModel());
    EXPECT_FALSE(rig.rdsSettings.ta) << "no TA without TP";
    rig.row<PBool>(PARAM_FM_RDS_TP)->setValue(true);
    ASSERT_TRUE(rig.set->syncWithModel());
    EXPECT_TRUE(rig.rdsSettings.ta);
    rig.row<PBool>(PARAM_FM_RDS_TP)->setValue(false);
    ASSERT_TRUE(rig.set->syncWithModel());
    EXPECT_FALSE(rig.rdsSettings.ta);
    EXPECT_FALSE(rig.rdsSettings.tp);
    ASSERT_TRUE(rig.set->syncValuesAsInternalUser());
    EXPECT_FALSE(rig.row<PBool>(PARAM_FM_RDS_TA)->value(kindLive)) << "the row shows the TA in force";
}

// A port's adapter is kept as its address: found by the address the choice stands for, by name
// only when that address has gone; "Automatic" and an adapter that is no more leave it empty.
TEST(RowSyncTest, AnAdapterChoiceResolvesToTheAdaptersAddress)
{
    PageRig rig([](PageRig&, PageSources& sources) {
        sources.adapters = {{"eth0", "192.168.1.20"}, {"eth0", "10.0.0.7"}, {"wlan0", ""}, {"lan2", "172.16.0.1"}};
    });
    auto* nic = rig.row<PEnum>(PARAM_CRVL_Decoder_PORTCOUNT + 14 + 2); // port 2
    ASSERT_NE(nic, nullptr);
    auto pass = [&] { ASSERT_TRUE(rig.set->syncAsInternalUser()); };

    ASSERT_TRUE(nic->setValue(ipv4Number("10.0.0.7")));
    pass();
    EXPECT_EQ(addressOf(rig.decoder, 2), "10.0.0.7") << "the second address of eth0, not its first";
    ASSERT_TRUE(nic->setValue(ipv4Number("172.16.0.1")));
    ASSERT_TRUE(rig.set->syncWithModel());
    EXPECT_EQ(addressOf(rig.decoder, 2), "172.16.0.1");
    EXPECT_EQ(rig.decoder.multicastNic[2], ipv4Number("172.16.0.1"));
    // Unchanged: left as it stands.
    rig.decoder.multicastInterface[2] = {"1.2.3.4"};
    pass();
    EXPECT_EQ(addressOf(rig.decoder, 2), "1.2.3.4");
    ASSERT_TRUE(nic->setValue(0));
    pass();
    EXPECT_EQ(addressOf(rig.decoder, 2), "") << "Automatic";
    // An adapter saved in the settings file that is not there now.
    ASSERT_TRUE(nic->setValueText("9.9.9.9 adapter", 0));
    pass();
    EXPECT_EQ(addressOf(rig.decoder, 2), "");
    EXPECT_EQ(addressOf(rig.decoder, 0), "") << "other ports untouched";
}

// The active key reaches the running decoder only through its record (the settings transfer passes
// it on): the row writes it there once it changed, cut to its 32 characters, and a key the record
// got by other means (a button, a load) is not overwritten by a row that was not edited.
TEST(RowSyncTest, AChangedActiveKeyReachesItsRecordOnly)
{
    PageRig rig;
    const std::string key = "00112233445566778899AABBCCDDEEFF";
    rig.row<PString>(PARAM_CRVL_Key)->setValue(key + "00");
    ASSERT_TRUE(rig.set->syncWithModel());
    EXPECT_EQ(std::string(rig.decoder.activeKey.data()), key);
    const std::string installed = "FFEEDDCCBBAA99887766554433221100";
    std::copy(installed.begin(), installed.end(), rig.decoder.activeKey.begin());
    ASSERT_TRUE(rig.set->syncWithModel());
    EXPECT_EQ(std::string(rig.decoder.activeKey.data()), installed) << "an unedited row writes nothing";
    ASSERT_TRUE(rig.set->syncValuesAsInternalUser());
    EXPECT_EQ(rig.row<PString>(PARAM_CRVL_Key)->value(kindLive), installed);
}

// The switch-off threshold of the dropout rule is brought down to the switch-on one after a
// viewer's edit, and only then.
TEST(RowSyncTest, TheSwitchOffThresholdIsClampedAfterAnEditOnly)
{
    PageRig rig;
    auto* on = rig.row<PFloat>(PARAM_CRVL_Decoder_BackupPlayerSilenceOnAbove);
    auto* off = rig.row<PFloat>(PARAM_CRVL_Decoder_BackupPlayerSilenceOffBelow);
    on->setValue(0.2F);
    off->setValue(0.3F);
    ASSERT_TRUE(rig.set->syncAsInternalUser());
    ASSERT_TRUE(rig.set->syncWithModel());
    EXPECT_EQ(off->current(), 0.3F);
    EXPECT_EQ(rig.decoder.dropoutOffBelow, 0.3F);
    ASSERT_TRUE(rig.set->refreshRowStatesAfterEdit());
    EXPECT_EQ(off->current(), 0.2F);
    ASSERT_TRUE(rig.set->syncWithModel());
    EXPECT_EQ(rig.decoder.dropoutOffBelow, 0.2F);
    // Below the switch-on threshold it stays.
    off->setValue(0.1F);
    ASSERT_TRUE(rig.set->refreshRowStatesAfterEdit());
    EXPECT_EQ(off->current(), 0.1F);
}

// The account check marks an empty or duplicate user name and a repetition that differs, and puts
// an account that already has a password in force at once.
// The walks notice edited account rows through their change marks: the entry is counted in use and
// checked, and a change of the pending protection switch checks all ten.
TEST(RowSyncTest, EditedAccountRowsAreCountedAndChecked)
{
    PageRig rig;
    auto* list = rig.row<PListManager>(PARAM_LISTMANAGER_Login);
    auto warned = [&](int n) {
        return dynamic_cast<ParamTextfield*>(rig.row(NOSAVEPARAM_PASSWORD_USERNAME_0 + n))->warning.load();
    };
    EXPECT_FALSE(list->isUsed(7));
    rig.row<PString>(NOSAVEPARAM_PASSWORD_USERNAME_0 + 7)->setValue("ops");
    rig.row<PString>(NOSAVEPARAM_PASSWORD_USERNAME_0 + 2)->setValue("ops");
    rig.row<PBool>(NOSAVEPARAM_PASSWORD_PROTECTIONON_0 + 7)->setValue(true);
    rig.row<PBool>(NOSAVEPARAM_PASSWORD_PROTECTIONON_0 + 2)->setValue(true);
    ASSERT_TRUE(rig.set->syncAsInternalUser());
    EXPECT_TRUE(list->isUsed(7));
    EXPECT_TRUE(list->isUsed(2));
    EXPECT_FALSE(warned(7)) << "protection is not being switched on: nothing to mark";
    // The pending protection switch alone: every account is checked again.
    rig.row<PBool>(NOSAVEPARAM_PASSWORD_PROTECTIONON_ANY)->setValue(true);
    ASSERT_TRUE(rig.set->syncAsInternalUser());
    EXPECT_TRUE(warned(7));
    EXPECT_TRUE(warned(2));
}

// The account page gives each viewer the log-in or the logged-in form, and typing clears the
// marks of a failed log-in.
TEST(RowSyncTest, EachViewerSeesItsOwnLogInForm)
{
    PageRig rig;
    auto form = [&](int g) {
        const bool login = rig.row(ID_OPEN_PASSWORD_LOGIN1_0 + g)->shown;
        const bool logout = rig.row(ID_OPEN_PASSWORD_LOGOUT1_0 + g)->shown;
        EXPECT_EQ(rig.row(NOSAVEPARAM_PASSWORD_LOGIN2_0 + g)->shown.load(), login) << g;
        EXPECT_EQ(rig.row(NOSAVEPARAM_PASSWORD_LOGOUT2_0 + g)->shown.load(), logout) << g;
        EXPECT_EQ(rig.row(NOPARAM_LoggedInAs_0 + g)->shown.load(), logout) << g;
        return login ? "log in" : logout ? "logged in" : "none";
    };
    for (auto walk : {&ParSet::syncAsInternalUser, &ParSet::syncAccessAsInternalUser}) {
        rig.row<PBool>(PARAM_PASSWORD_PROTECTIONON_ANY)->setValue(false);
        ASSERT_TRUE((rig.set.get()->*walk)());
        EXPECT_STREQ(form(0), "none");
        EXPECT_STREQ(form(5), "none");
        EXPECT_FALSE(rig.row(ID_OPEN_ACCOUNT)->shown);
        EXPECT_TRUE(rig.row(ID_OPEN_ACCOUNT_TEXT)->shown);

        rig.row<PBool>(PARAM_PASSWORD_PROTECTIONON_ANY)->setValue(true);
        rig.set->loggedIn[7] = true;
        ASSERT_TRUE((rig.set.get()->*walk)());
        EXPECT_STREQ(form(0), "none") << "the native viewer is exempt";
        EXPECT_STREQ(form(5), "log in");
        EXPECT_STREQ(form(7), "logged in");
        EXPECT_TRUE(rig.row(ID_OPEN_ACCOUNT)->shown);
        EXPECT_FALSE(rig.row(ID_OPEN_ACCOUNT_TEXT)->shown);
        rig.row<PBool>(PARAM_PASSWORD_PROTECTIONON_EXCLUDE_NATIVE)->setValue(false);
        ASSERT_TRUE((rig.set.get()->*walk)());
        EXPECT_STREQ(form(0), "log in");
        rig.row<PBool>(PARAM_PASSWORD_PROTECTIONON_EXCLUDE_NATIVE)->setValue(true);
        rig.set->loggedIn[7] = false;
    }

    // A failed log-in marked both entries of viewer 9: typing the password clears its own mark,
    // typing the name both.
    auto name = [&] { return rig.row<PString>(NOSAVEPARAM_USERNAME2_0 + 9); };
    auto password = [&] { return rig.row<PString>(NOSAVEPARAM_PASSWORD2_0 + 9); };
    rig.set->accounts().setNameEntryMark(9, true);
    rig.set->accounts().setPasswordEntryMark(9, true);
    password()->setValue("digest");
    ASSERT_TRUE(rig.set->syncAsInternalUser());
    EXPECT_TRUE(name()->warning);
    EXPECT_FALSE(password()->warning);
    rig.set->accounts().setPasswordEntryMark(9, true);
    name()->setValue("ops");
    ASSERT_TRUE(rig.set->syncAsInternalUser());
    EXPECT_FALSE(name()->warning);
    EXPECT_FALSE(password()->warning);
    // The log-in button can be pressed once both entries hold text.
    EXPECT_FALSE(rig.row(NOSAVEPARAM_PASSWORD_LOGIN2_0 + 9)->operable) << "the name emptied the password";
    password()->setValue("digest");
    ASSERT_TRUE(rig.set->syncAsInternalUser());
    EXPECT_TRUE(rig.row(NOSAVEPARAM_PASSWORD_LOGIN2_0 + 9)->operable);
}

TEST(RowSyncTest, TheApplyButtonWaitsForAPendingChange)
{
    PageRig rig;
    auto apply = [&] { return rig.row(NOSAVEPARAM_PASSWORD_ACTIVATE)->operable.load(); };
    auto pass = [&] { ASSERT_TRUE(rig.set->syncAsInternalUser()); };
    pass();
    EXPECT_TRUE(apply()) << "account 0 is proposed enabled";
    // Accounts 0 and 4 in force as they are proposed: nothing pending.
    for (const int n : {0, 4}) {
        rig.row<PBool>(PARAM_PASSWORD_PROTECTIONON_0 + n)->setValue(true);
        rig.row<PBool>(NOSAVEPARAM_PASSWORD_PROTECTIONON_0 + n)->setValue(true);
    }
    pass();
    EXPECT_FALSE(apply());
    rig.row<PString>(NOSAVEPARAM_PASSWORD2_STRING_0 + 4)->setValue("x");
    pass();
    EXPECT_TRUE(apply()) << "a repetition typed alone";
    rig.row<PString>(NOSAVEPARAM_PASSWORD2_STRING_0 + 4)->setValue("");
    pass();
    EXPECT_FALSE(apply());
    rig.row<PEnum>(NOSAVEPARAM_PASSWORD_PROTECTION_MASK_QUICK_0 + 4)->setValue(1);
    pass();
    EXPECT_TRUE(apply()) << "a pending rights level";
}
