#include "PageRig.h"

#include "foundation/StatusMessageQueue.h"

#include "params/PBool.h"
#include "params/PDec.h"
#include "params/PDisplayText.h"
#include "params/PEnum.h"
#include "params/PFloat.h"
#include "params/PHex.h"
#include "params/PListManager.h"
#include "params/PString.h"
#include "params/PSubLevel.h"
#include "params/PTilt.h"
#include "params/PWave.h"
#include "settings/DecoderSettingTable.h"
#include "tables/ParamIds.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using pagestest::PageRig;

// The pages in row order with the position of their first row and their number of rows.
struct PageSpan {
    const char* name;
    std::size_t first;
    std::size_t count;
};
const PageSpan pageSpans[] = {
    {"System and web interface", 0, 13},
    {"FM output", 13, 23},
    {"Demodulated output", 36, 7},
    {"Stream input", 43, 42},
    {"Backup player", 85, 16},
    {"GPS synchronisation", 101, 25},
    {"Security and stream state", 126, 14},
    {"RDS override", 140, 8},
    {"RDS current data", 148, 8},
    {"RDS basic data", 156, 19},
    {"RDS metadata and group sequence", 175, 25},
    {"RDS alternative frequencies", 200, 506},
    {"RDS EON", 706, 135},
    {"RDS group counters", 841, 38},
    {"Log-in", 879, 126},
    {"Account", 1005, 362},
    {"Closing rows", 1367, 2},
};

} // namespace

TEST(PageTreeTest, TheTreeHasItsRowsAtTheirPositions)
{
    PageRig rig;
    const ParSet& set = *rig.set;
    EXPECT_EQ(set.builtRowCount(), 1369U);
    EXPECT_EQ(set.rows().size(), 1369U);
    EXPECT_EQ(set.table().size(), 1369U);

    const auto& pages = set.table().pages();
    ASSERT_EQ(pages.size(), std::size(pageSpans));
    for (std::size_t i = 0; i < pages.size(); ++i) {
        EXPECT_EQ(pages[i].name, pageSpans[i].name);
        EXPECT_EQ(pages[i].first, pageSpans[i].first) << pageSpans[i].name;
        EXPECT_EQ(pages[i].count, pageSpans[i].count) << pageSpans[i].name;
    }
    // First rows of the pages, by identifier, and the two rows that close the tree.
    const std::pair<std::size_t, std::int32_t> anchors[] = {
        {0, ID_OPEN_SYSTEM_INFO},
        {13, ID_SUBLEVEL_SOUNDCARDS_FM},
        {36, ID_SUBLEVEL_SOUNDCARDS_DEMOD},
        {43, ID_SUBLEVEL_CRVL},
        {85, ID_SUBLEVEL_CRVL_PHR_BACKUP},
        {101, ID_SUBLEVEL_CRVL_GPS},
        {126, ID_SUBLEVEL_CRVL_SECURITY},
        {140, ID_OPEN_RDS_OVERRIDE},
        {148, ID_SUBLEVEL_RDS_CURRENTDISPLAY},
        {156, ID_OPEN_FMRDS_VISIBLE},
        {175, ID_OPEN_FMRDS_METADATA},
        {200, ID_SUBLEVEL_RDS_AF},
        {706, ID_SUBLEVEL_GLOBAL_EON},
        {841, ID_SUBLEVEL_RDS_GROUPCOUNT},
        {879, ID_OPEN_LOGIN},
        {1005, ID_OPEN_ACCOUNT},
        {1367, NOSAVEPARAM_GPO},
        {1368, ID_ZELTRA_KOEK_ERRORS},
    };
    for (const auto& [position, id] : anchors) {
        EXPECT_EQ(set.rows()[position].param->id, id) << position;
    }
    // Every row is where the registry says, and the walk over the declarations finds no row out of
    // step.
    std::size_t visited = 0;
    EXPECT_TRUE(rig.set->walkRows([&](const RowDecl& decl, Param& row, std::size_t position) {
        ++visited;
        if (decl.id >= 0 && decl.cls != RowClass::Copy) {
            EXPECT_EQ(set.rowIndexById(decl.id), static_cast<int>(position)) << decl.id;
        }
        EXPECT_EQ(set.rows()[position].position, static_cast<int>(position));
    }));
    EXPECT_EQ(visited, 1369U);
}

TEST(PageTreeTest, SavedRowsHaveUniqueKeysAndCopiesStandForTheirRows)
{
    PageRig rig;
    std::set<std::pair<std::string, std::string>> fileKeys;
    std::set<std::string> shortKeys;
    int saved = 0;
    for (const auto& entry : rig.set->rows()) {
        const Param& row = *entry.param;
        if (!row.isSavedAtLevel(-1)) {
            continue;
        }
        ++saved;
        EXPECT_FALSE(row.keyText(0).empty()) << row.id;
        EXPECT_TRUE(fileKeys.emplace(row.sectionText(), row.keyText(0)).second)
            << "[" << row.sectionText() << "] " << row.keyText(0) << " twice";
        EXPECT_LE(row.shortKey().size(), 8U);
        EXPECT_TRUE(shortKeys.insert(row.shortKey()).second) << row.shortKey() << " twice";
    }
    // Web 5, FM output 6, demodulated output 4, stream 2 + 8 x 4 + 2, backup 11, GPS 7,
    // security 4, RDS override 3, RDS data 12 + 17 (TA never), AF 1 + 25 + 1 + 410 + 15,
    // EON 3 + 9 x 13, log-in 2 + 9 x 4 + 10 passwords + the account count.
    EXPECT_EQ(saved, 5 + 6 + 4 + 36 + 11 + 7 + 4 + 3 + 29 + 452 + 120 + 49);

    // The account page's copies are in the row list but not in the registry: a lookup finds the
    // log-in page's row.
    const auto& rows = rig.set->rows();
    const Param& copy = *rows[1005 + 285].param;
    EXPECT_EQ(copy.kind, ParamKinds::copy);
    EXPECT_EQ(copy.id, NOSAVEPARAM_PASSWORD_PROTECTIONON_ANY);
    EXPECT_EQ(rig.set->rowIndexById(NOSAVEPARAM_PASSWORD_PROTECTIONON_ANY), 879 + 2);
    EXPECT_EQ(rig.set->paramById(NOSAVEPARAM_PASSWORD_PROTECTIONON_ANY)->kind, ParamKinds::boolean);
}

// Names, keys and display texts as the operator and the settings file know them, a few per page.
TEST(PageTreeTest, NamesAndFormatsOfSampleRows)
{
    PageRig rig;
    struct Sample {
        std::int32_t id;
        const char* section; // checked for saved rows only
        const char* key;
        const char* longName;
        const char* item; // display text 0
    };
    const char* web = "Web interface";
    const char* fm = "FM output sound card";
    const char* dem = "Demodulated output sound card";
    const char* dec = "Zeltra Zozuzori Decoder";
    const char* rds = "Zozuzori RDS override";
    const char* user = "User rights";
    const Sample samples[] = {
        {PARAM_WebserverEnable, web, "WebEnab", "Enable web interface", "Enable web interface|%s"},
        {PARAM_WebserverPort, web, "WebPort", "Port", "Port|%d"},
        {PARAM_WebServer_Whitelist, web, "WebWhite", "Whitelist", "Whitelist|%d"},
        {NOSAVEPARAM_SWVERSION, web, "SWVER", "Software version", "Software version|%s"},
        {NOSAVEPARAM_DSO_Device, fm, "ScFmDevi", "Device ID", "Device ID|%s"},
        {PARAM_DSO_Volume, fm, "ScFmVol", "Volume", "Volume (MPX level)|%+.2f dB (%.1f%%)"},
        {PARAM_fmoutputtilt_rc, fm, "ScFmRc", "Tilt correction - RC", "Tilt RC|%s"},
        {PARAM_fmoutputtilt_tone_freq, fm, "", "", "Frequency|%6.1f Hz"},
        {PARAM_DEM_DeeemphasisTime, dem, "FmDmSec", "De-emphasis time", "De-emphasis time|%s"},
        {PARAM_DEM_Volume, dem, "ScDmVol", "Volume", "Volume|%+.2f dB (%.1f%%)"},
        {PARAM_CRVL_Decoder_Enabled, dec, "CRVLOn", "Zeltra Zozuzori Enabled", "Crvl Enabled|%s"},
        {PARAM_CRVL_Decoder_PORTCOUNT, dec, "crvlNofP", "Number of active ports", "Zozuzori ports|"},
        {PARAM_CRVL_Decoder_Port, dec, "CRVLPo00", "Zeltra Zozuzori Port", "Port|%d"},
        {8432, dec, "CRVLPo01", "Zeltra Zozuzori Port 2", "Port|%d"},
        {8445, dec, "CRVLMI07", "Subscribe to multicast IP 8", "Subscribe to multicast IP|%s"},
        {8452, dec, "CRVLMN07", "Subscribe to multicast NIC 8", "Multicast NIC|%s"},
        {8453, dec, "CRVLPr00", "Zeltra Zozuzori Port Priority 1", "Priority|%s"},
        {8460, dec, "CRVLPr07", "Zeltra Zozuzori Port Priority 8", "Priority|%s"},
        {PARAM_CRVL_Decoder_Delay, dec, "FmBuff", "Delay", "Delay|%.3f sec"},
        {PARAM_CRVL_Decoder_BackupTimeout, dec, "BaTm", "Backup timeout", "Backup timeout|%.0f sec"},
        {PARAM_CRVL_Decoder_BackupReset, dec, "BaRestTm", "Backup reset", "Backup rewind to start after|%.2f hours"},
        {PARAM_CRVL_Decoder_BackupPlayerSilenceOnAbove, dec, "BaSilOnA", "Backup turn on for dropout measurement above",
            "Force backup player on above|%.1f seconds silence"},
        {PARAM_CRVL_GpsNmeaDeviceSelection, dec, "CRVGPSSe", "Zeltra Zozuzori GPS NMEA device", "GPS NMEA device|%s"},
        {PARAM_CRVL_Decoder_GpsPreciseDelay, dec, "GpsDelay", "GPS precise delay", "GPS precise delay|%.1f \xC2\xB5s"},
        {NOSAVEPARAM_has_gps_no_lock, dec, "", "", "Time to lock|%s"},
        {PARAM_CRVL_Key, dec, "CRVLPWKe", "Stream hash key", "Active hash|%s"},
        {NOSAVEPARAM_CRVL_Password, dec, "CRVLPW", "Password (unsaved)", "New password|%s"},
        {PARAM_CRVL_FEEDBACK_STREAM_STATUS, dec, "", "", "Stream state|%d"},
        {PARAM_FM_RdsOverride, rds, "FmRdsSrc", "RDS source", "Override RDS (read the warnings!)|%s"},
        {PARAM_FM_RdsVolume, rds, "FmRdsVol", "RDS signal volume", "RDS injection level|%.1f%%"},
        {OUTPUT_FM_RDS_PI, rds, "", "", "Current PI code|%X"},
        {PARAM_FM_RDS_PI, rds, "FmRdsPi", "RDS PI", "PI code|%X"},
        {PARAM_FM_RDS_TA_DISPLAY, rds, "FmRdsTaO", "", "Sending TA now|%s"},
        {PARAM_FM_RDS_ECC, rds, "FmRdsECC", "ECC value", "Extended Country Code (ECC)|%llX"},
        {PARAM_FM_RDS_PIN_MINUTE, rds, "FmRdAPiM", "PIN minute", "Minute|%s"},
        {PARAM_FM_RDS_EXGS, rds, "FmRdsEGS", "Extended group sequence", "Extended group sequence|%s"},
        {PARAM_FM_RDS_AltFreq1, rds, "FmRAF1", "RDS Alternative frequency 1", "RDS Alt Freq 1|%s"},
        {PARAM_FM_RDS_AltFreq1 + 24, rds, "FmRAF25", "RDS Alternative frequency 25", "RDS Alt Freq 25|%s"},
        {PARAM_RDS_AFB_SAME_875, rds, "AFBS875", "AF same 87.5", "87.5|%s"},
        {PARAM_RDS_AFB_SAME_875 + 204, rds, "AFBS1079", "AF same 107.9", "107.9|%s"},
        {PARAM_RDS_AFB_LOCAL_875 + 204, rds, "AFBL1079", "AF local 107.9", "107.9|%s"},
        {NOSAVEPARAM_Rds_AFBMULTIPLE_STRING_REGIONAL_0 + 4, rds, "FmRABR4", "RDS AF B Multiple 5 Regional",
            "List 5: regional variants|%s"},
        {PARAM_UECP_EonOn_S000, rds, "EON000", "EON Enable   0", "Enable|%s"},
        {PARAM_PSN_SendBurst14B_S000 + 8, rds, "EON14008", "EON 14B burst on   8", "14B burst|%s"},
        {PARAM_UECP_EonPsnAf_S000 + 3, rds, "EONAf003", "EON AF   3", "AF|%s"},
        {NOSAVEPARAM_RDS_COUNT_0A + 4, rds, "", "", " 4A|%s"},
        {NOSAVEPARAM_RDS_COUNT_0B + 15, rds, "", "", "15B|%s"},
        {PARAM_PASSWORD_PROTECTIONON_0, user, "PASSon 0", "Password protection on 0", "Active|"},
        {PARAM_PASSWORD_STRING_0, user, "PASSWO 0", "Password 0", "Admin Password|--"},
        {PARAM_PASSWORD_STRING_0 + 9, user, "PASSWO 9", "Password 9", "Password|--"},
        {NOSAVEPARAM_PASSWORD2_STRING_0 + 4, user, "N2SSWO 4", "New password again 4", "New Password (again)|%s"},
        {PARAM_LISTMANAGER_Login, user, "NASSonN", "Number of active passwords", "User account setup|"},
        {NOSAVEPARAM_USERNAME2_0 + 30, user, "", "", "User name|%s"},
        {NOSAVEPARAM_PASSWORD_ACTIVATE, user, "", "", "Apply changes (BE CAREFUL!)|"},
        {NOSAVEPARAM_GPO, user, "", "", "Last received ancillary data|%s"},
    };
    for (const Sample& s : samples) {
        const Param* row = rig.row(s.id);
        ASSERT_NE(row, nullptr) << s.id;
        EXPECT_EQ(row->shortKey(), s.key) << s.id;
        EXPECT_EQ(row->keyText(0), s.longName) << s.id;
        EXPECT_EQ(row->items.item[0], s.item) << s.id;
        if (row->isSavedAtLevel(-1)) {
            EXPECT_EQ(row->sectionText(), s.section) << s.id;
        }
    }
    // Shorter display texts of a few rows.
    EXPECT_EQ(rig.row(PARAM_FM_RDS_AltFreq1)->items.item[2], "AF1|%s");
    EXPECT_EQ(rig.row(PARAM_FM_RDS_AltFreq1 + 24)->items.item[1], "Alt Freq 25|%s");
    EXPECT_EQ(rig.row(PARAM_fmoutputtilt_tone_on)->items.count, 3);
    // The counter rows of a block read in columns of four: its second row is 4A, its fifth 1A.
    EXPECT_EQ(rig.set->rows()[841 + 3].param->id, NOSAVEPARAM_RDS_COUNT_0A + 0);
    EXPECT_EQ(rig.set->rows()[841 + 4].param->id, NOSAVEPARAM_RDS_COUNT_0A + 4);
    EXPECT_EQ(rig.set->rows()[841 + 7].param->id, NOSAVEPARAM_RDS_COUNT_0A + 1);
    // The grid's last line holds twelve boxes, 89.0 to 106.6 MHz, then its line break.
    const std::size_t lastLine = 200 + 35 + 3 + 13 * 14 + 2 * 13;
    EXPECT_EQ(rig.set->rows()[lastLine].param->id, PARAM_RDS_AFB_SAME_875 + 15);
    EXPECT_EQ(rig.set->rows()[lastLine + 11].param->id, PARAM_RDS_AFB_SAME_875 + 11 * 16 + 15);
    EXPECT_EQ(rig.set->rows()[lastLine + 12].param->kind, ParamKinds::lineBreak);
}

TEST(PageTreeTest, RowsStartFromTheirRecordsAndTheBuildersConditions)
{
    PageRig rig([](PageRig& r, PageSources& sources) {
        r.decoder.gpsDeviceSelection = -2;
        r.decoder.dropoutMeasureTime = 600.0F;
        r.common.web.lowBandwidth = true;
        r.common.web.whitelist = {"10.0.0.0/8"};
        r.decoder.activeKey.fill('A'); // 33 characters, no terminator
        RdsSettings s = r.rds.settings();
        r.rdsSettings.afMethod = 2;
        r.rdsSettings.pi = 0xC201;
        sources.outputDevices.emplace_back(3, "hw:1", "Card (hw:1)");
    });
    // Ports and the web port take ports only.
    const auto* port = rig.row<PDec>(PARAM_CRVL_Decoder_Port);
    EXPECT_EQ(port->current(), 8854);
    EXPECT_EQ(port->minimum, 1);
    EXPECT_EQ(port->maximum, 65535);
    EXPECT_EQ(rig.row<PDec>(PARAM_WebserverPort)->maximum, 65535);
    // A whitelist shows its text through the row's "%d".
    EXPECT_EQ(rig.row(PARAM_WebServer_Whitelist)->itemText(0, 0), "Whitelist|10.0.0.0/8");
    EXPECT_EQ(rig.row<PString>(NOSAVEPARAM_SWVERSION)->value(kindLive), "1.2.3-test-build");
    EXPECT_FALSE(rig.row(NOSAVEPARAM_SWVERSION)->isPersistent());
    EXPECT_EQ(rig.row<PString>(PARAM_CRVL_Key)->value(kindLive), std::string(32, 'A'));
    EXPECT_EQ(rig.decoder.activeKey[32], '\0');
    // The system clock as GPS source: its offset row shows, name and baud rate do not.
    EXPECT_FALSE(rig.row(PARAM_CRVL_GpsNmeaDeviceName)->shown);
    EXPECT_TRUE(rig.row(PARAM_CRVL_GpsSystemClockOffset)->shown);
    EXPECT_FALSE(rig.row(PARAM_CRVL_GpsNmeaDeviceBaudrate)->shown);
    // Low bandwidth: the output wave and spectrum start inactive; the other waves do not.
    EXPECT_FALSE(rig.row(OUTPUT_FM_WAVE)->active);
    EXPECT_FALSE(rig.row(OUTPUT_FM_MPX)->active);
    EXPECT_TRUE(rig.row(FMOUTPUT_WAVE2)->active);
    EXPECT_EQ(rig.row<PWave>(FMOUTPUT_WAVE_DETILTED)->master, rig.row<PWave>(FMOUTPUT_WAVE2));
    // Dropout shares shown as seconds of a 600-second window.
    EXPECT_EQ(rig.row(PARAM_CRVL_Decoder_BackupPlayerSilenceOnAbove)->itemText(0, 0),
        "Force backup player on above|150.0 seconds silence");
    EXPECT_EQ(rig.row(PARAM_CRVL_Decoder_BackupReset)->itemText(0, 0), "Backup rewind to start after|always");
    // Method B lists: the method-A entries stay inactive, the multiple lists are active.
    EXPECT_FALSE(rig.row(PARAM_FM_RDS_AltFreq1)->active);
    EXPECT_TRUE(rig.row(NOSAVEPARAM_Rds_AFBMULTIPLE_STRING_MAIN_0 + 4)->active);
    EXPECT_EQ(rig.row<PHex>(PARAM_FM_RDS_PI)->current(), 0xC201);
    EXPECT_EQ(rig.row(PARAM_FM_RDS_PI)->itemText(0, 0), "PI code|C201");
    // The device row offers no card and the cards it was given; the tuning frequency only the FM
    // part.
    EXPECT_EQ(rig.row<PEnum>(NOSAVEPARAM_DSO_Device)->options().size(), 2U);
    EXPECT_EQ(rig.row<PEnum>(PARAM_FM_RDS_AFB_TUNINGFREQ)->options().size(), 206U);
    EXPECT_EQ(rig.row<PEnum>(PARAM_FM_RDS_AltFreq1)->options().size(), 351U);
    // Status and display rows are never saved nor edited.
    for (const std::int32_t id : {NOSAVEPARAM_has_gps_lock, NOSAVEPARAM_gps_bufferFillingInfo,
             PARAM_CRVL_FEEDBACK_LOSSMEASUREMENT, PARAM_CRVL_FEEDBACK_AUDIO_PLAYING_NOW, OUTPUT_FM_RDS_PS,
             PARAM_FM_RDS_TA_DISPLAY, NOSAVEPARAM_RDS_COUNT_0B}) {
        EXPECT_FALSE(rig.row(id)->isPersistent()) << id;
        EXPECT_FALSE(rig.row(id)->isEnabledAtLevel(-1)) << id;
    }
    // The current PS and RadioText rows start hidden; PI and clock time do not.
    EXPECT_FALSE(rig.row(OUTPUT_FM_RDS_PS)->active);
    EXPECT_FALSE(rig.row(OUTPUT_FM_RDS_RT)->active);
    EXPECT_TRUE(rig.row(OUTPUT_FM_RDS_CLOCKTIME)->active);
    // The committed password of account 0 is saved, its name is not; account 1's are.
    EXPECT_TRUE(rig.row(PARAM_PASSWORD_STRING_0)->isPersistent());
    EXPECT_FALSE(rig.row(PARAM_PASSWORD_USERNAME_0)->isPersistent());
    EXPECT_TRUE(rig.row(PARAM_PASSWORD_USERNAME_0 + 1)->isPersistent());
    EXPECT_TRUE(rig.row(PARAM_PASSWORD_PROTECTIONON_0 + 1)->isPersistent()) << "a saved lamp";
    EXPECT_EQ(
        rig.row<PString>(PARAM_PASSWORD_STRING_0 + 3)->saltSource(), rig.row<PString>(PARAM_PASSWORD_USERNAME_0 + 3));
    EXPECT_EQ(rig.row<PString>(NOSAVEPARAM_PASSWORD2_STRING_0)->saltSource(),
        rig.row<PString>(NOSAVEPARAM_PASSWORD_USERNAME_0));
    EXPECT_EQ(rig.row<PString>(PARAM_PASSWORD_USERNAME_0)->value(kindLive), "Admin");
    EXPECT_FALSE(rig.row(NOSAVEPARAM_PASSWORD_USERNAME_0)->isEnabledAtLevel(-1));
    EXPECT_TRUE(rig.row(NOSAVEPARAM_PASSWORD_STRING_0)->isEnabledAtLevel(-1));
    // Protection off: the account page shows its notice and hides every log-in block.
    EXPECT_FALSE(rig.row(ID_OPEN_ACCOUNT)->shown);
    EXPECT_TRUE(rig.row(ID_OPEN_ACCOUNT_TEXT)->shown);
    EXPECT_FALSE(rig.row(NOSAVEPARAM_PASSWORD_LOGIN2_0 + 5)->shown);
    // A viewer's block belongs to that viewer alone.
    const Param* name5 = rig.row(NOSAVEPARAM_USERNAME2_0 + 5);
    EXPECT_TRUE(name5->allowedFor.test(5));
    EXPECT_FALSE(name5->allowedFor.test(7));
    EXPECT_TRUE(rig.row(PARAM_WebserverPort)->allowedFor.test(7));
}

TEST(PageTreeTest, TheRdsOverrideAndWarningRowsCarryTheirMarks)
{
    PageRig rig;
    const auto* mode = rig.row<PEnum>(PARAM_FM_RdsOverride);
    EXPECT_EQ(mode->options().size(), 5U);
    EXPECT_EQ(rig.row(PARAM_FM_RdsVolume)->itemText(0, 0), "RDS injection level|4.5%");
    // The override mode keeps an unlisted value (the chain treats it as "original").
    auto* writable = rig.row<PEnum>(PARAM_FM_RdsOverride);
    EXPECT_TRUE(writable->setValue(7));
    EXPECT_TRUE(writable->unknownActive);
    // Strict rows do not.
    auto* baud = rig.row<PEnum>(PARAM_CRVL_GpsNmeaDeviceBaudrate);
    EXPECT_FALSE(baud->setValue(12345));
    EXPECT_EQ(baud->value(kindLive), 9600);
    auto* level = rig.row<PEnum>(NOSAVEPARAM_PASSWORD_PROTECTION_MASK_ADMIN_0 + 1);
    EXPECT_FALSE(level->setValue(2)) << "edit without view is no access level";
    const auto* warning = rig.row<PDisplayText>(ID_OPEN_RDS_OVERRIDE_TEXT_ACTIVE);
    EXPECT_TRUE(warning->warning);
    EXPECT_NE(warning->value(kindLive).find("modulation power."), std::string::npos);
    EXPECT_NE(warning->value(kindLive).find('\n'), std::string::npos);
    const auto& decls = rig.set->table().rows();
    EXPECT_TRUE(decls[rig.set->rowIndexById(PARAM_FM_RdsVolume)].adjust.followEnabledActive);
    EXPECT_TRUE(decls[rig.set->rowIndexById(PARAM_FM_RDS_PIN_DAY)].adjust.followEnabledActive);
}

TEST(PageTreeTest, AncillaryDataReachesItsRowCutAt127Characters)
{
    PageRig rig;
    std::vector<std::uint8_t> bytes(50);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    rig.ancillary.store(5, bytes.data(), static_cast<int>(bytes.size()));
    const auto* row = rig.row<PDisplayText>(NOSAVEPARAM_GPO);
    EXPECT_EQ(row->value(kindLive), "") << "not before the next refresh";
    rig.set->syncAccessAsInternalUser();
    const std::string text = row->value(kindLive);
    ASSERT_EQ(text.size(), 127U);
    EXPECT_EQ(text.substr(0, 8), "5 A0 A1 ");
    EXPECT_EQ(text.substr(text.size() - 5), "C8 C9") << "41 whole groups, then the digits of the 42nd";

    rig.ancillary.store(static_cast<std::uint64_t>(-1), nullptr, 10);
    rig.set->syncAccessAsInternalUser();
    EXPECT_EQ(row->value(kindLive), "-1 ") << "printed signed; no bytes without data";
}

TEST(PageTreeTest, TheRowsShowTheReceiversAncillaryBytes)
{
    PageRig rig;
    const std::uint8_t bytes[] = {0x01, 0xAB, 0xFF};
    EXPECT_TRUE(rig.instance.ancillaryData.deliver(123, bytes, 3));
    rig.set->syncAccessAsInternalUser();
    EXPECT_EQ(rig.row<PDisplayText>(NOSAVEPARAM_GPO)->value(kindLive), "123 01 AB FF ");
    // The row keeps the last block until the next one comes.
    rig.set->syncAccessAsInternalUser();
    EXPECT_EQ(rig.row<PDisplayText>(NOSAVEPARAM_GPO)->value(kindLive), "123 01 AB FF ");
}

TEST(PageTreeTest, AWalkStopsAtARowThatIsNotItsDeclaration)
{
    PageRig rig;
    RowDecl other = rig.set->table().rows()[5];
    EXPECT_TRUE(ParSet::matches(other, *rig.set->rows()[5].param));
    other.id = PARAM_WebserverPort;
    EXPECT_FALSE(ParSet::matches(other, *rig.set->rows()[5].param));
    RowDecl kind = rig.set->table().rows()[9];
    kind.cls = RowClass::Int;
    kind.kind = ParamKinds::integer;
    EXPECT_FALSE(ParSet::matches(kind, *rig.set->rows()[9].param)) << "a PDec is no plain PInt";
}

// The walks that keep the rows usable read their rules from the same descriptors: every row has
// one, and a rule reads only rows that the walk has passed before it (the one exception, the
// stream heading, says so in its own rule).
TEST(PageTreeTest, EveryRowDeclaresHowTheWalksTreatIt)
{
    PageRig rig;
    const auto& decls = rig.set->table().rows();
    std::map<std::int32_t, std::size_t> firstPosition;
    int special = 0;
    for (std::size_t i = 0; i < decls.size(); ++i) {
        const RowDecl& d = decls[i];
        const UsableRule& u = d.usable;
        EXPECT_NE(u.kind, UsableRule::Kind::Unset) << "row " << i << " (" << d.id << ") has no rule";
        const bool structural = d.cls == RowClass::SubLevel || d.cls == RowClass::Break || d.cls == RowClass::Copy
            || d.cls == RowClass::MessageList;
        EXPECT_EQ(u.kind == UsableRule::Kind::PassOver, structural) << "row " << i << " (" << d.id << ")";
        for (const std::int32_t reference : {u.first, u.second}) {
            if (reference < 0) {
                continue;
            }
            const auto found = firstPosition.find(reference);
            ASSERT_NE(found, firstPosition.end()) << "row " << d.id << " reads " << reference << " before it exists";
            const Param* controlling = rig.set->paramById(reference);
            ASSERT_NE(controlling, nullptr);
            EXPECT_TRUE(controlling->hasValue()) << "row " << d.id << " reads " << reference << ", which has no value";
        }
        if (u.kind == UsableRule::Kind::Special) {
            EXPECT_NE(u.condition, Condition::None) << d.id;
            ++special;
        }
        if (d.id >= 0 && d.cls != RowClass::Copy) {
            firstPosition.emplace(d.id, i);
        }
    }
    EXPECT_GT(special, 0);
    auto ruleOf = [&](std::int32_t id) { return decls[static_cast<std::size_t>(rig.set->rowIndexById(id))]; };
    EXPECT_EQ(ruleOf(PARAM_WebserverPort).usable.first, PARAM_WebserverEnable);
    EXPECT_EQ(ruleOf(PARAM_CRVL_Decoder_PORTCOUNT + 5).usable.first, PARAM_CRVL_Decoder_Enabled);
    EXPECT_EQ(ruleOf(PARAM_CRVL_Decoder_SubscribeMulticastNIC).extra, SyncExtra::AdapterAddress);
    EXPECT_EQ(ruleOf(ID_SUBLEVEL_CRVL_PHR).usable.condition, Condition::StreamHeading);
    EXPECT_EQ(ruleOf(PARAM_CRVL_GpsNmeaDeviceName).usable.condition, Condition::GpsCustomDevice);
    EXPECT_EQ(ruleOf(NOSAVEPARAM_has_gps_delay).usable.second, PARAM_CRVL_GpsMeasureReferenceDelay);
    EXPECT_EQ(ruleOf(PARAM_UECP_EonPsnPin_S000 + 4).usable.second, PARAM_PSN_SendPIN_S000 + 4);
    EXPECT_EQ(ruleOf(PARAM_FM_RDS_TA_DISPLAY).usable.kind, UsableRule::Kind::Never);
    EXPECT_EQ(ruleOf(NOSAVEPARAM_PASSWORD_STRING_0 + 3).usable.first, NOSAVEPARAM_PASSWORD_PROTECTIONON_0 + 3);
    EXPECT_EQ(ruleOf(NOSAVEPARAM_PASSWORD_ACTIVATE).usable.condition, Condition::AccountEditsPending);
}

// The rows of decoder settings take identifier, keys, range and default from the settings'
// declarations, and write texts that the declarations read back as the same value.
TEST(PageTreeTest, DecoderSettingRowsTakeTheirDeclarations)
{
    PageRig rig;
    const DecoderSettings defaults;
    std::size_t declaredSlots = 0;
    for (const DecoderSettingDecl& s : DecoderSettingTable::all()) {
        for (int slot = 0; slot < s.slots; ++slot) {
            declaredSlots += Settings::idOf(s, slot) >= 0 ? 1 : 0;
        }
    }
    std::size_t rows = 0;
    for (const RowDecl& d : rig.set->table().rows()) {
        const auto* ref = d.setting.as<DecoderSettings>();
        if (ref == nullptr) {
            continue;
        }
        ++rows;
        const DecoderSettingDecl& s = *ref->decl;
        const int slot = ref->slot;
        const Param& row = *rig.row(d.id);
        const std::string name = Settings::longNameOf(s, slot) + " (" + std::to_string(d.id) + ")";
        EXPECT_EQ(Settings::idOf(s, slot), d.id) << name;
        EXPECT_EQ(row.isPersistent(), s.persistent) << name;
        if (s.persistent) {
            EXPECT_EQ(row.shortKey(), Settings::shortKeyOf(s, slot)) << name;
            EXPECT_EQ(row.keyText(0), Settings::longNameOf(s, slot)) << name;
            EXPECT_EQ(row.sectionText(), s.section->effectiveName()) << name;
        }
        if (const auto* whole = dynamic_cast<const PInt*>(&row); whole != nullptr && s.type == SettingType::Int) {
            EXPECT_EQ(whole->minimum, static_cast<std::int64_t>(s.minimum)) << name;
            EXPECT_EQ(whole->maximum, static_cast<std::int64_t>(s.maximum)) << name;
        }
        if (const auto* fraction = dynamic_cast<const PFloat*>(&row)) {
            EXPECT_EQ(fraction->minimum, static_cast<float>(s.minimum)) << name;
            EXPECT_EQ(fraction->maximum, static_cast<float>(s.maximum)) << name;
        }
        if (s.type == SettingType::Choice && s.options.empty()) {
            continue; // a run-time table: the row writes the device's or adapter's name
        }
        // The row's text, read by the declaration, is the declared default.
        DecoderSettings probe;
        if (s.type == SettingType::Text) {
            Settings::setText(s, probe, slot, "something else");
        } else {
            Settings::setNumber(s, probe, slot, s.type == SettingType::Bool ? 1.0 - s.defaultValue : s.maximum);
        }
        EXPECT_EQ(Settings::parseText(s, probe, slot, row.valueText(0)), SetOutcome::Applied)
            << name << " '" << row.valueText(0) << "'";
        EXPECT_EQ(Settings::formatText(s, probe, slot), Settings::formatText(s, defaults, slot)) << name;
    }
    EXPECT_EQ(rows, declaredSlots);
}

// The RadioText on air is padded with carriage returns; the row shows the text without them.
TEST(PageTreeTest, TheCurrentRadioTextRowShowsNoPadding)
{
    PageRig rig([](PageRig& r, PageSources&) {
        RdsEngineSteps::handOverTemplate(r.rds.groupEngine(), RdsGroupBuilder::radioText, "Now on air");
        r.rdsSettings.radioTextOn = true;
    });
    // Long enough for the encoder to send the whole RadioText (16 groups of 104 bits) several times.
    // The text source expands the template on a thread of its own, which the encoder waits for
    // only briefly at each group: on a loaded machine the bits run ahead of it, so they go on for
    // up to ten seconds until the text is on air.
    char sent[80] = {};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        for (int bit = 0; bit < 200 * 104; ++bit)
            rig.rds.nextBit();
        rig.rds.currentText(1, sent, sizeof sent);
    } while (std::string(sent).rfind("Now on air", 0) != 0 && std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(std::string(sent).rfind("Now on air", 0), 0U) << sent;
    ASSERT_NE(std::string(sent).find('\r'), std::string::npos) << "the text on air is padded";
    ASSERT_TRUE(rig.set->refreshRowStatesAfterEdit());
    EXPECT_EQ(rig.row<PString>(OUTPUT_FM_RDS_RT)->value(kindLive), "Now on air");
}

// Each row knows where an operator finds it: the page, and the list entry within it; rows edited
// through copies are found where the copies stand. A refusal names the row so.
TEST(PageTreeTest, RowsKnowWhereThePagesShowThemAndRefusalsSaySo)
{
    PageRig rig;
    const platform::TickClock clock = [] { return std::int64_t{0}; };
    StatusMessageQueue messages(clock);
    rig.model.operatorMessages = &messages;
    struct Place {
        std::int32_t id;
        const char* page;
        const char* entry;
    };
    const Place places[] = {
        {PARAM_fmoutputtilt_rc, "FM Output", ""}, {PARAM_CRVL_Decoder_PORTCOUNT + 1, "Crvl", "Port 2"},
        {NOSAVEPARAM_PASSWORD_USERNAME_0 + 2, "User accounts", "Account 3"},
        {NOSAVEPARAM_PASSWORD_PROTECTIONON_ANY, "User accounts", ""},
        {PARAM_PASSWORD_USERNAME_0 + 2, "Log in", ""}, // in force, on no other page, before its count
        {NOSAVEPARAM_GPO, "", ""}, // the status pages show it
    };
    for (const Place& p : places) {
        ASSERT_NE(rig.row(p.id), nullptr) << p.id;
        EXPECT_EQ(rig.row(p.id)->pageName, p.page) << p.id;
        EXPECT_EQ(rig.row(p.id)->entryTitle, p.entry) << p.id;
    }
    // One accounts page in the menus, at the top level; the page of the settings in force in none.
    EXPECT_FALSE(isInMenu(ID_OPEN_LOGIN));
    EXPECT_TRUE(isInMenu(ID_SUBLEVEL_PASSWORD_ACCOUNTS));
    EXPECT_EQ(rig.row<PSubLevel>(ID_SUBLEVEL_PASSWORD_ACCOUNTS)->depth, 1);
    EXPECT_EQ(rig.row(ID_SUBLEVEL_PASSWORD_LOGIN), nullptr);

    struct Refused {
        ParamTextfield* field;
        const char* typed;
        const char* told;
    };
    const Refused refused[] = {
        {rig.row<PTilt>(PARAM_fmoutputtilt_rc), "9000",
            "Setting \"Tilt RC\" on page \"FM Output\": \"9000\" not taken, it takes -5000 to 5000 ms"},
        {rig.row<PFloat>(PARAM_fm_calibrate_hightilt_rc), "9000",
            "Setting \"Drop-off RC\" on page \"FM Output\": \"9000\" not taken, it takes 0.000 to 5.000 \xC2\xB5s"},
        {rig.row<PDec>(PARAM_CRVL_Decoder_PORTCOUNT + 1), "70000",
            "Setting \"Port\" of Port 2 on page \"Crvl\": \"70000\" not taken, it takes 1 to 65535"},
    };
    for (const auto& [field, typed, told] : refused) {
        ASSERT_NE(field, nullptr) << told;
        const std::size_t before = messages.index();
        EXPECT_FALSE(field->setFromText(typed, false)) << told;
        ASSERT_NE(static_cast<std::size_t>(messages.index()), before) << told;
        EXPECT_TRUE(std::string(messages.ringCopy()[before].text).ends_with(" " + std::string(told)))
            << messages.ringCopy()[before].text;
    }
    rig.model.operatorMessages = nullptr;
}
