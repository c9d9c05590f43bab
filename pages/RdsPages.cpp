// The pages of the program's own RDS encoder: what it sends now, its basic data, metadata and
// group sequence, the alternative frequencies, the other networks (EON) and the group counters.
// Every value row starts from the encoder's settings as they stand when the pages are built.

#include "pages/CommonBase.h"
#include "pages/PageTable.h"
#include "pages/ParSet.h"
#include "params/ItemFormat.h"
#include "params/PBool.h"
#include "rds/RdsEncoder.h"
#include "rds/RdsSettingTable.h"
#include "tables/OptionTables.h"
#include "tables/ParamIds.h"

#include <cstdio>
#include <cstring>

namespace {

using R = RowClass;

constexpr int eonEntries = ParSet::eonEntries;
constexpr int afMultipleLists = 5;
constexpr int groupTypes = 16;

// What the encoder sends now, copied with the encoder's own bound so that a text is never read
// past its buffer: kind 0 the PS (8 characters), 1 the RadioText (64), 2 the last clock time.
std::string currentText(const RdsEncoder& encoder, int kind)
{
    char buffer[128] = {};
    const int room = kind == 0 ? 9 : kind == 1 ? 65 : 128;
    encoder.currentText(kind, buffer, room);
    buffer[room - 1] = '\0';
    // The RadioText on air is padded to its length with carriage returns; a display shows the
    // text without them.
    std::string text(buffer);
    while (!text.empty() && static_cast<unsigned char>(text.back()) < 0x20) {
        text.pop_back();
    }
    return text;
}

// The count text of group counter `code` (2 x type + version): "0", or the count and its share of
// all groups sent; the share in single precision, as the counters' display always did.
std::string countText(const RdsEncoder& encoder, int code)
{
    std::int64_t total = 0;
    for (int c = 0; c < 2 * groupTypes; ++c) {
        total += encoder.groupCount(c);
    }
    if (total < 1) {
        total = 1;
    }
    const std::int64_t count = encoder.groupCount(code);
    if (count <= 0) {
        return "0";
    }
    const float share = static_cast<float>(count) * 100.0F / static_cast<float>(total);
    char text[32];
    std::snprintf(text, sizeof text, "%lld (%.1f %%)", static_cast<long long>(count), static_cast<double>(share));
    return text;
}

// Row i of a counter block shows group type (i div 4) + 4 x (i mod 4): the block reads in
// columns of four.
constexpr int groupTypeOfRow(int i)
{
    return i / 4 + (i % 4) * 4;
}

// A row of a declared RDS setting.
RowDecl& rds(PageTable& t, RowClass cls, std::int32_t id, const ParamItemList& items)
{
    return t.setting(cls, RdsSettingTable::byId(id), items);
}

RowDecl& hex(PageTable& t, std::int32_t id, const ParamItemList& items, int digits)
{
    RowDecl& d = t.value(R::Hex, id, "", "", items);
    d.level = digits;
    return d;
}

// A read-only display of what the encoder sends.
void currentDataAdjust(RowDecl& d)
{
    d.adjust.notEnabled = true;
    d.adjust.notPersistent = true;
    d.extra = SyncExtra::CurrentRdsData;
}

void showWhileTaRuns(ParSet& set, Param& row, const RowDecl&)
{
    row.setShownAndActive(set.sources().rds->taCountdown() > 0);
}

// Only the first method-A entry is active at first, and only under method A; the row
// synchronisation opens more as entries are filled.
void activeForFirstMethodAEntry(ParSet& set, Param& row, const RowDecl& decl)
{
    row.setActive(set.sources().rdsSettings->afMethod == 0 && decl.entry == 0);
}

void gridPage(PageTable& t, int kind)
{
    const bool same = kind == 0;
    t.subLevel(same ? ID_SUBLEVEL_RDS_AF_B_SAME : ID_SUBLEVEL_RDS_AF_B_LOCAL, 4, nullptr,
        ParamItemList(same ? "AF B Same" : "AF B Regional"));
    t.lineBreak(false, true, 13);
    t.heading(same ? ID_OPEN_RDS_AF_B_SAME : ID_OPEN_RDS_AF_B_LOCAL,
        same ? "RDS AF method B - Same program" : "RDS AF method B - Regional variants", 13);
    // Sixteen lines; each lists channels 1.6 MHz apart, and the channel rises by 0.1 MHz from one
    // line to the next: 13 x 13 + 3 x 12 = 205 boxes for 87.5 to 107.9 MHz.
    for (int c = 0; c < 16; ++c) {
        for (int r = 0; r < (c < 13 ? 13 : 12); ++r) {
            const int k = r * 16 + c;
            const int tenths = 875 + k;
            const double mhz = tenths / 10.0;
            t.setEntry(k);
            t.setting(R::Bool, RdsSettingTable::byId((same ? PARAM_RDS_AFB_SAME_875 : PARAM_RDS_AFB_LOCAL_875) + k),
                ParamItemList(ItemFormat::formatFloat("%.1f|%%s", mhz).c_str()));
        }
        t.setEntry(-1);
        t.lineBreak(false, false, 0);
    }
}

void currentDataPage(PageTable& t)
{
    t.beginPage("RDS current data");
    t.setUsable(UsableRule::always());
    t.heading(ID_SUBLEVEL_RDS_CURRENTDISPLAY, "Current data", 1);
    {
        RowDecl& d = hex(t, OUTPUT_FM_RDS_PI, ParamItemList("Current PI code|%X"), 4);
        d.bind.get = [](const PageSources& sources, int) -> RowValue {
            return static_cast<std::int64_t>(sources.rds->currentPi());
        };
        currentDataAdjust(d);
    }
    {
        RowDecl& d = t.value(R::String, OUTPUT_FM_RDS_PS, "", "", ParamItemList("Current PS text|%s"));
        d.capacity = 8;
        d.bind.get = [](const PageSources& sources, int) -> RowValue { return currentText(*sources.rds, 0); };
        currentDataAdjust(d);
        d.adjust.inactive = true;
    }
    {
        RowDecl& d = t.value(R::String, OUTPUT_FM_RDS_RT, "", "", ParamItemList("Current RadioText|%s"));
        d.capacity = 64;
        d.bind.get = [](const PageSources& sources, int) -> RowValue {
            return sources.rdsSettings->radioTextOn ? currentText(*sources.rds, 1) : std::string();
        };
        currentDataAdjust(d);
        d.usable = UsableRule::special(Condition::RadioTextEnabled);
        d.adjust.inactive = true;
    }
    {
        RowDecl& d = t.value(R::String, OUTPUT_FM_RDS_CLOCKTIME, "", "", ParamItemList("ClockTime last sent|%s"));
        d.capacity = 65;
        d.bind.get = [](const PageSources& sources, int) -> RowValue {
            return sources.rdsSettings->clockTimeOn ? currentText(*sources.rds, 2) : std::string();
        };
        currentDataAdjust(d);
    }
    t.subLevel(ID_SUBLEVEL_FM_RDS, 2, "RDS data", ParamItemList("RDS data"));
    t.lineBreak(false, true, 5);
    t.heading(ID_OPEN_FMRDS, "RDS", 5);
}

void basicDataPage(PageTable& t)
{
    t.beginPage("RDS basic data");
    t.setUsable(UsableRule::always());
    t.heading(ID_OPEN_FMRDS_VISIBLE, "Basic visible data", 1);
    rds(t, R::Hex, PARAM_FM_RDS_PI, ParamItemList("PI code|%X", "PI|%X")).level = 4;
    rds(t, R::String, NOSAVEPARAM_RdsPS, ParamItemList("PS text|%s", "PS text|%s", "PS|%s")).adjust.width = 330;
    rds(t, R::Bool, PARAM_FM_RDS_DecodeLatin, ParamItemList("Windows-1252 input|%s", "Windows-1252|%s", "Win-1252|%s"))
        .adjust.width
        = 70;
    t.lineBreak(true, false, 0);
    rds(t, R::Bool, PARAM_FM_RDS_RadioTextEnabled, ParamItemList("RDS RadioText on|%s", "RadioText on|%s", "RT on|%s"));
    rds(t, R::String, NOSAVEPARAM_RdsRadioText, ParamItemList("RadioText|%s", "RadioText|%s", "RT|%s")).adjust.width
        = 400;
    t.lineBreak(true, false, 0);
    rds(t, R::Enum, PARAM_FM_RDS_PTY, ParamItemList("PTY|%s")).scale = 64;
    rds(t, R::Bool, PARAM_FM_RDS_DynamicPTY, ParamItemList("Dynamic PTY|%s"));
    rds(t, R::Bool, PARAM_FM_RDS_PTYNEnabled, ParamItemList("Send PTYN|%s", "PTYN on|%s", "PTYN|%s"));
    rds(t, R::String, NOSAVEPARAM_RdsPtynText, ParamItemList("Send PTYN text|%s", "PTYN|%s")).adjust.width = 200;
    t.lineBreak(true, false, 0);
    t.heading(ID_OPEN_FMRDS_TRAFFIC, "Traffic info (TA/TP)", 1);
    rds(t, R::Bool, PARAM_FM_RDS_TP, ParamItemList("Traffic Protocol (TP)|%s", "TP|%s"));
    // A traffic announcement is never restored after a restart.
    rds(t, R::Bool, PARAM_FM_RDS_TA, ParamItemList("Traffic Announcement (TA)|%s", "TA|%s"));
    rds(t, R::Bool, PARAM_FM_RDS_TA_TIMEOUT_ON, ParamItemList("Use TA timeout|%s", "Use timeout|%s"));
    {
        RowDecl& d = rds(t, R::Float, PARAM_FM_RDS_TA_TIMEOUT_VALUE,
            ParamItemList("Turn off TA after|%.0f sec", "Timeout|%.0f sec"));
        d.kind = ParamKinds::floatValue;
        d.scale = 3600;
        d.decimals = 0;
    }
    {
        RowDecl& d = t.value(
            R::Bool, PARAM_FM_RDS_TA_DISPLAY, "FmRdsTaO", "", ParamItemList("Sending TA now|%s", "Sending|%s"));
        d.level = 2; // a status lamp: never saved, never edited
        d.initial = true;
        d.afterAdd = showWhileTaRuns;
    }
    t.rule(NOSAVEPARAM_RdsRadioText, UsableRule::whenOn(PARAM_FM_RDS_RadioTextEnabled));
    t.rule(PARAM_FM_RDS_PTY, UsableRule::always(), SyncExtra::PtyOptions);
    t.rule(NOSAVEPARAM_RdsPtynText, UsableRule::whenOn(PARAM_FM_RDS_PTYNEnabled));
    t.rule(PARAM_FM_RDS_TA, UsableRule::whenOn(PARAM_FM_RDS_TP), SyncExtra::EffectiveTa);
    t.rule(PARAM_FM_RDS_TA_TIMEOUT_ON, UsableRule::whenOn(PARAM_FM_RDS_TP));
    t.rule(PARAM_FM_RDS_TA_TIMEOUT_VALUE, UsableRule::whenOn(PARAM_FM_RDS_TA_TIMEOUT_ON));
    t.rule(PARAM_FM_RDS_TA_DISPLAY, UsableRule::never(), SyncExtra::TaLamp);
}

void metadataPage(PageTable& t)
{
    t.beginPage("RDS metadata and group sequence");
    t.setUsable(UsableRule::always());
    t.heading(ID_OPEN_FMRDS_METADATA, "Basic metadata", 1);
    t.lineBreak(true, false, 0);
    rds(t, R::Bool, PARAM_FM_RDS_Music, ParamItemList("Music|%s"));
    rds(t, R::Bool, PARAM_FM_RDS_ArtificialHead, ParamItemList("Artificial Head|%s", "Art Hd|%s"));
    rds(t, R::Bool, PARAM_FM_RDS_Compressed, ParamItemList("Compressed|%s", "Compr|%s"));
    rds(t, R::Bool, PARAM_FM_RDS_ClockTimeEnabled, ParamItemList("Transmit ClockTime|%s", "ClockTime|%s", "Time|%s"));
    t.lineBreak(false, false, 0);
    t.lineBreak(false, false, 0);
    // The encoder receives each code while its switch is on, else -1.
    rds(t, R::Bool, PARAM_FM_RDS_ECC_ON, ParamItemList("ECC on|%s"));
    rds(t, R::Hex, PARAM_FM_RDS_ECC, ParamItemList("Extended Country Code (ECC)|%llX")).level = 2;
    rds(t, R::Bool, PARAM_FM_RDS_LAN_ON, ParamItemList("Language code on|%s"));
    rds(t, R::Hex, PARAM_FM_RDS_LAN, ParamItemList("Language code|%llX")).level = 2;
    t.heading(ID_OPEN_FMRDS_METADATA_ADVANCED, "Advanced metadata", 1);
    rds(t, R::Bool, PARAM_FM_RDS_EWS_ON, ParamItemList("EWS on|%s"));
    rds(t, R::Hex, PARAM_FM_RDS_EWS, ParamItemList("Emergency Warning System (EWS) value|%llX")).level = 2;
    t.lineBreak(false, false, 0);
    rds(t, R::Bool, PARAM_FM_RDS_PIN_ON, ParamItemList("Program Item Number (PIN)|%s"));
    struct PinPart {
        std::int32_t id;
        const char* item;
        double scale;
    };
    for (const PinPart& part : {PinPart{PARAM_FM_RDS_PIN_DAY, "Day|%s", 32},
             PinPart{PARAM_FM_RDS_PIN_HOUR, "Hour|%s", 24}, PinPart{PARAM_FM_RDS_PIN_MINUTE, "Minute|%s", 60}}) {
        RowDecl& d = rds(t, R::Enum, part.id, ParamItemList(part.item));
        d.scale = part.scale;
        d.adjust.followEnabledActive = true;
    }
    t.lineBreak(false, false, 0);
    t.heading(ID_OPEN_FMRDS_PACKET_ORDER, "Group Sequence", 1);
    rds(t, R::Bool, PARAM_FM_RDS_GS_ON, ParamItemList("Enable Group Sequence|%s"));
    rds(t, R::String, PARAM_FM_RDS_GS, ParamItemList("Group sequence|%s")).adjust.width = 250;
    rds(t, R::String, PARAM_FM_RDS_EXGS, ParamItemList("Extended group sequence|%s")).adjust.width = 150;
    t.rule(PARAM_FM_RDS_ECC, UsableRule::whenOn(PARAM_FM_RDS_ECC_ON));
    t.rule(PARAM_FM_RDS_LAN, UsableRule::whenOn(PARAM_FM_RDS_LAN_ON));
    t.rule(PARAM_FM_RDS_EWS, UsableRule::whenOn(PARAM_FM_RDS_EWS_ON));
    for (const std::int32_t id : {PARAM_FM_RDS_PIN_DAY, PARAM_FM_RDS_PIN_HOUR, PARAM_FM_RDS_PIN_MINUTE}) {
        t.rule(id, UsableRule::whenOn(PARAM_FM_RDS_PIN_ON));
    }
    t.rule(PARAM_FM_RDS_GS, UsableRule::whenOn(PARAM_FM_RDS_GS_ON));
    t.rule(PARAM_FM_RDS_EXGS, UsableRule::whenOn(PARAM_FM_RDS_GS_ON));
}

void alternativeFrequencyPages(PageTable& t)
{
    t.beginPage("RDS alternative frequencies");
    t.setUsable(UsableRule::always());
    t.subLevel(ID_SUBLEVEL_RDS_AF, 3, "RDS data - Alternative Frequencies (AF)", ParamItemList("AF"));
    t.lineBreak(false, true, 5);
    t.heading(ID_OPEN_RDS_AF_AB, "Alternative Frequencies (AF)", 1);
    rds(t, R::Enum, PARAM_FM_RDS_AFAB, ParamItemList("AF method|%s")).scale = 8;
    t.lineBreak(false, false, 0);
    t.setUsable(UsableRule::special(Condition::AfMethodA));
    t.heading(ID_OPEN_RDS_AF_A_FREQS, "AF method A shared frequencies", 5);
    for (int i = 0; i < 25; ++i) {
        t.setEntry(i);
        RowDecl& d = rds(t, R::Enum, PARAM_FM_RDS_AltFreq1 + i,
            ParamItemList(ItemFormat::formatInt("RDS Alt Freq %d|%%s", i + 1).c_str(),
                ItemFormat::formatInt("Alt Freq %d|%%s", i + 1).c_str(),
                ItemFormat::formatInt("AF%d|%%s", i + 1).c_str()));
        d.scale = 512;
        d.afterAdd = activeForFirstMethodAEntry;
        d.extra = SyncExtra::MethodAActivity;
    }
    t.setEntry(-1);
    t.lineBreak(false, false, 0);
    // Method B with one list (value 1) is not offered by the method row: these rows stay unusable
    // unless a value 1 arrives from elsewhere.
    t.setUsable(UsableRule::special(Condition::AfMethodB));
    t.heading(ID_OPEN_RDS_AF_B_MYFREQ, "AF method B tuning frequency", 1);
    {
        RowDecl& d = rds(t, R::Enum, PARAM_FM_RDS_AFB_TUNINGFREQ, ParamItemList("Tuning frequency|%s"));
        d.optionCount = fmTuningFrequencyOptionCount;
        d.scale = 512;
    }
    t.lineBreak(false, false, 0);
    gridPage(t, 0);
    gridPage(t, 1);

    t.setUsable(UsableRule::special(Condition::AfMultipleLists));
    t.subLevel(ID_SUBLEVEL_RDS_AF_B_MULTIPLE, 4, nullptr, ParamItemList("AF B multiple"));
    // Five columns a list: its tuning frequency, then its two lists two columns wide each, so that the
    // page fits a desktop window (six columns need more than the 1,111 pixels of the classic pages'
    // frame in a 1280-pixel window).
    t.lineBreak(false, true, 5);
    // Greyed while the AF page's method is another: the heading says when the lists are sent.
    t.heading(ID_OPEN_RDS_AF_B_MULTIPLE, "AF method B lists (sent while the AF method is \"B multiple\")", 5);
    for (int n = 0; n < afMultipleLists; ++n) {
        t.setEntry(n);
        struct Part {
            std::int32_t firstId;
            const char* item;
            int width;
        };
        const Part parts[] = {
            {NOSAVEPARAM_Rds_AFBMULTIPLE_STRING_MAIN_0, "List %d: tuning frequency|%%s", -1},
            {NOSAVEPARAM_Rds_AFBMULTIPLE_STRING_SAME_0, "List %d: same programme|%%s", 200},
            {NOSAVEPARAM_Rds_AFBMULTIPLE_STRING_REGIONAL_0, "List %d: regional variants|%%s", 200},
        };
        for (const Part& part : parts) {
            RowDecl& d
                = rds(t, R::String, part.firstId + n, ParamItemList(ItemFormat::formatInt(part.item, n + 1).c_str()));
            // Shown whatever the AF method, as every other row of the AF pages: the usable rule
            // greys them while the lists are not in use.
            d.adjust.width = static_cast<std::int16_t>(part.width);
        }
        t.setEntry(-1);
        t.lineBreak(false, false, 0);
    }
}

void eonPage(PageTable& t)
{
    t.beginPage("RDS EON");
    t.setUsable(UsableRule::always());
    t.subLevel(ID_SUBLEVEL_GLOBAL_EON, 3, "RDS data - EON", ParamItemList("EON"));
    t.lineBreak(false, true, 13);
    t.heading(ID_OPEN_UECP_EONPSNSELECT, "Enhanced Other Networks (EON)", 13);
    rds(t, R::Bool, PARAM_UECP_EonPsnSelection_on, ParamItemList("Transmit EON data|%s"));
    rds(t, R::Bool, PARAM_UECP_EonFilterOnPSN, ParamItemList("Filter UECP PSN|%s"));
    t.heading(ID_OPEN_EON, "EON settings", 1);
    t.lineBreak(false, false, 0);
    {
        RowDecl& d = rds(t, R::ListManager, PARAM_LISTMANAGER_EON, ParamItemList("Enhanced other networks (EON)|"));
        d.list = ListKind::EonEntries;
        d.listFixed = 0;
        d.listMaximum = eonEntries;
        d.scale = 127;
    }
    for (int n = 0; n < eonEntries; ++n) {
        t.setEntry(n);
        // Each row of entry n is slot n of its declaration.
        auto entry = [&](RowClass cls, std::int32_t firstId, const ParamItemList& items) -> RowDecl& {
            return rds(t, cls, firstId + n, items);
        };
        entry(R::Bool, PARAM_UECP_EonOn_S000, ParamItemList("Enable|%s"));
        entry(R::Enum, PARAM_UECP_EonPsnSelection_S000, ParamItemList("PSN|%s")).scale = 260;
        entry(R::Hex, PARAM_UECP_EonPsnPi_S000, ParamItemList("PI|%X")).level = 4;
        entry(R::String, PARAM_UECP_EonPsnPs_S000, ParamItemList("PS|%s"));
        entry(R::Enum, PARAM_UECP_EonPsnPty_S000, ParamItemList("PTY|%s")).scale = 64;
        entry(R::Bool, PARAM_PSN_SendPIN_S000, ParamItemList("Send PIN|%s", "PIN|%s"));
        entry(R::Hex, PARAM_UECP_EonPsnPin_S000, ParamItemList("PIN|%X")).level = 4;
        entry(R::Bool, PARAM_UECP_EonPsnTp_S000, ParamItemList("TP|%s"));
        entry(R::Bool, PARAM_UECP_EonPsnTa_S000, ParamItemList("TA|%s"));
        entry(R::Bool, PARAM_PSN_SendLinkage_S000, ParamItemList("Send link|%s", "Link|%s"));
        entry(R::Hex, PARAM_UECP_EonPsnLink_S000, ParamItemList("Link|%X")).level = 4;
        entry(R::String, PARAM_UECP_EonPsnAf_S000, ParamItemList("AF|%s"));
        entry(R::Bool, PARAM_PSN_SendBurst14B_S000, ParamItemList("14B burst|%s"));
        t.setEntry(-1);
        t.lineBreak(false, false, 0);
    }
    t.heading(ID_OPEN_GLOBAL_RDS_REMOTE_MONITOR, "RDS remote control and monitoring", 1);
    // Filtering by programme service number is not offered: the switch and the numbers stay unusable.
    t.rule(PARAM_UECP_EonFilterOnPSN, UsableRule::never());
    t.rule(PARAM_LISTMANAGER_EON, UsableRule::special(Condition::EonStored));
    for (int n = 0; n < eonEntries; ++n) {
        const std::int32_t on = PARAM_UECP_EonOn_S000 + n;
        t.rule(on, UsableRule::special(Condition::EonStored), SyncExtra::EonEntryMark);
        t.rule(PARAM_UECP_EonPsnSelection_S000 + n, UsableRule::whenOn(PARAM_UECP_EonFilterOnPSN),
            SyncExtra::EonEntryMark);
        for (const std::int32_t base : {PARAM_UECP_EonPsnPi_S000, PARAM_UECP_EonPsnPs_S000, PARAM_UECP_EonPsnPty_S000,
                 PARAM_PSN_SendPIN_S000, PARAM_UECP_EonPsnTp_S000, PARAM_UECP_EonPsnTa_S000, PARAM_PSN_SendLinkage_S000,
                 PARAM_UECP_EonPsnAf_S000, PARAM_PSN_SendBurst14B_S000}) {
            t.rule(base + n, UsableRule::whenOn(on), SyncExtra::EonEntryMark);
        }
        t.rule(PARAM_UECP_EonPsnPin_S000 + n, UsableRule::whenBothOn(on, PARAM_PSN_SendPIN_S000 + n),
            SyncExtra::EonEntryMark);
        t.rule(PARAM_UECP_EonPsnLink_S000 + n, UsableRule::whenBothOn(on, PARAM_PSN_SendLinkage_S000 + n),
            SyncExtra::EonEntryMark);
    }
}

void groupCounterPage(PageTable& t)
{
    t.beginPage("RDS group counters");
    t.setUsable(UsableRule::always());
    t.subLevel(ID_SUBLEVEL_RDS_GROUPCOUNT, 3, nullptr, ParamItemList("Monitoring", "Monitor"));
    t.lineBreak(false, true, 4);
    for (int version = 0; version < 2; ++version) {
        t.heading(version == 0 ? ID_OPEN_RDS_GROUPCOUNT_A : ID_OPEN_RDS_GROUPCOUNT_B,
            version == 0 ? "Groups sent, version A" : "Groups sent, version B", 4);
        for (int i = 0; i < groupTypes; ++i) {
            const int g = groupTypeOfRow(i);
            // The entry is the counter's group code: 2 x type + version.
            t.setEntry(2 * g + version);
            RowDecl& d
                = t.value(R::DisplayText, (version == 0 ? NOSAVEPARAM_RDS_COUNT_0A : NOSAVEPARAM_RDS_COUNT_0B) + g, "",
                    "", ParamItemList(ItemFormat::formatInt(version == 0 ? "%2dA|%%s" : "%2dB|%%s", g).c_str()));
            d.capacity = 24;
            d.bind.get = [](const PageSources& sources, int code) -> RowValue { return countText(*sources.rds, code); };
            d.extra = SyncExtra::GroupCount;
        }
        t.setEntry(-1);
    }
    t.heading(ID_OPEN_FMOUTPUT3, "Counters", 4);
    t.value(R::Button, PARAM_RDS_RESET_COUNTERS, "", "", ParamItemList("Reset the counters|")).action
        = ButtonAction::ResetRdsGroupCounters;
}

} // namespace

void PageDeclarations::rdsPages(PageTable& t)
{
    currentDataPage(t);
    basicDataPage(t);
    metadataPage(t);
    alternativeFrequencyPages(t);
    eonPage(t);
    groupCounterPage(t);

    // What a viewer needs to see a row at its level (listing needs the settings right, bit 4).
    for (const std::int32_t id :
        {ID_SUBLEVEL_RDS_CURRENTDISPLAY, OUTPUT_FM_RDS_PS, OUTPUT_FM_RDS_RT, OUTPUT_FM_RDS_CLOCKTIME,
            ID_OPEN_FMRDS_VISIBLE, ID_OPEN_FMRDS_TRAFFIC, ID_OPEN_FMRDS_METADATA, ID_OPEN_FMRDS_METADATA_ADVANCED,
            ID_OPEN_FMRDS_PACKET_ORDER, ID_OPEN_EON, ID_OPEN_GLOBAL_RDS_REMOTE_MONITOR, PARAM_LISTMANAGER_EON}) {
        t.access(id, 100);
    }
    t.access(OUTPUT_FM_RDS_PI, 3);
    for (const std::int32_t id : {PARAM_FM_RDS_ECC_ON, PARAM_FM_RDS_ECC, PARAM_FM_RDS_LAN_ON, PARAM_FM_RDS_LAN,
             PARAM_FM_RDS_EWS_ON, PARAM_FM_RDS_EWS, PARAM_FM_RDS_PIN_ON, PARAM_FM_RDS_PIN_DAY, PARAM_FM_RDS_PIN_HOUR,
             PARAM_FM_RDS_PIN_MINUTE, PARAM_FM_RDS_GS_ON}) {
        t.access(id, 2);
    }
}
