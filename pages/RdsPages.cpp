// The pages of the program's own RDS encoder: what it sends now, its basic data, metadata and
// group sequence, the alternative frequencies, the other networks (EON) and the group counters.
// Every value row starts from the encoder's settings as they stand when the pages are built.

#include "pages/CommonBase.h"
#include "pages/PageTable.h"
#include "pages/ParSet.h"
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

std::string textOf(const char* field, std::size_t capacity)
{
    return std::string(field, strnlen(field, capacity));
}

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

RowDecl& flag(PageTable& t, std::int32_t id, const char* key, const char* longName, const ParamItemList& items,
    RowValue (*get)(const PageData&, int), void (*set)(PageData&, int, const RowValue&))
{
    RowDecl& d = t.value(R::Bool, id, key, longName, items);
    d.bind = {get, set};
    return d;
}

RowDecl& hex(
    PageTable& t, std::int32_t id, const char* key, std::string longName, const ParamItemList& items, int digits)
{
    RowDecl& d = t.value(R::Hex, id, key, std::move(longName), items);
    d.level = digits;
    return d;
}

RowDecl& choice(PageTable& t, std::int32_t id, const char* key, std::string longName, const ParamItemList& items,
    OptionTable options, std::int32_t offered, double scale)
{
    RowDecl& d = t.value(R::Enum, id, key, std::move(longName), items);
    d.options = options;
    d.optionCount = offered;
    d.scale = scale;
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

void activeForMultipleLists(ParSet& set, Param& row, const RowDecl&)
{
    row.setActive(set.sources().rdsSettings->afMethod == 2);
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
                ParamItemList(ParSet::formatFloat("%.1f|%%s", mhz).c_str()));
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
        RowDecl& d = hex(t, OUTPUT_FM_RDS_PI, "", "", ParamItemList("Current PI code|%X"), 4);
        d.bind.get = [](const PageData& data, int) -> RowValue {
            return static_cast<std::int64_t>(data.sources.rds->currentPi());
        };
        currentDataAdjust(d);
    }
    {
        RowDecl& d = t.value(R::String, OUTPUT_FM_RDS_PS, "", "", ParamItemList("Current PS text|%s"));
        d.capacity = 8;
        d.bind.get = [](const PageData& data, int) -> RowValue { return currentText(*data.sources.rds, 0); };
        currentDataAdjust(d);
        d.adjust.inactive = true;
    }
    {
        RowDecl& d = t.value(R::String, OUTPUT_FM_RDS_RT, "", "", ParamItemList("Current RadioText|%s"));
        d.capacity = 64;
        d.bind.get = [](const PageData& data, int) -> RowValue {
            return data.sources.rdsSettings->radioTextOn ? currentText(*data.sources.rds, 1) : std::string();
        };
        currentDataAdjust(d);
        d.usable = UsableRule::special(Condition::RadioTextEnabled);
        d.adjust.inactive = true;
    }
    {
        RowDecl& d = t.value(R::String, OUTPUT_FM_RDS_CLOCKTIME, "", "", ParamItemList("Latest ClockTime|%s"));
        d.capacity = 65;
        d.bind.get = [](const PageData& data, int) -> RowValue {
            return data.sources.rdsSettings->clockTimeOn ? currentText(*data.sources.rds, 2) : std::string();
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

// The encoder receives each code, or -1 while its switch is off.
template <bool CommonBase::*On> RowValue commonFlag(const PageData& data, int)
{
    return data.sources.common->*On;
}
template <bool CommonBase::*On> void setCommonFlag(PageData& data, int, const RowValue& v)
{
    data.sources.common->*On = std::get<bool>(v);
}
template <std::int32_t CommonBase::*Value> RowValue commonNumber(const PageData& data, int)
{
    return static_cast<std::int64_t>(data.sources.common->*Value);
}
template <std::int32_t CommonBase::*Value> void setCommonNumber(PageData& data, int, const RowValue& v)
{
    data.sources.common->*Value = static_cast<std::int32_t>(std::get<std::int64_t>(v));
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
    flag(t, PARAM_FM_RDS_ECC_ON, "FmRdsECO", "Transmit ECC", ParamItemList("ECC on|%s"),
        commonFlag<&CommonBase::rdsEccEnabled>, setCommonFlag<&CommonBase::rdsEccEnabled>);
    hex(t, PARAM_FM_RDS_ECC, "FmRdsECC", "ECC value", ParamItemList("Extended Country Code (ECC)|%llX"), 2).bind
        = {commonNumber<&CommonBase::rdsEcc>, setCommonNumber<&CommonBase::rdsEcc>};
    flag(t, PARAM_FM_RDS_LAN_ON, "FmRdsLAO", "Transmit Language code", ParamItemList("Language code on|%s"),
        commonFlag<&CommonBase::rdsLanguageEnabled>, setCommonFlag<&CommonBase::rdsLanguageEnabled>);
    hex(t, PARAM_FM_RDS_LAN, "FmRdsLAN", "Language code value", ParamItemList("Language code|%llX"), 2).bind
        = {commonNumber<&CommonBase::rdsLanguageCode>, setCommonNumber<&CommonBase::rdsLanguageCode>};
    t.heading(ID_OPEN_FMRDS_METADATA_ADVANCED, "Advanced metadata", 1);
    flag(t, PARAM_FM_RDS_EWS_ON, "FmRdsEWO", "Transmit EWS", ParamItemList("EWS on|%s"),
        commonFlag<&CommonBase::rdsEwsEnabled>, setCommonFlag<&CommonBase::rdsEwsEnabled>);
    hex(t, PARAM_FM_RDS_EWS, "FmRdsEWS", "EWS value", ParamItemList("Emergency Warning System (EWS) value|%llX"), 2)
        .bind
        = {commonNumber<&CommonBase::rdsEws>, setCommonNumber<&CommonBase::rdsEws>};
    t.lineBreak(false, false, 0);
    flag(t, PARAM_FM_RDS_PIN_ON, "FmRdsPiO", "Transmit PIN", ParamItemList("Program Item Number (PIN)|%s"),
        commonFlag<&CommonBase::rdsPinEnabled>, setCommonFlag<&CommonBase::rdsPinEnabled>);
    {
        RowDecl& d
            = choice(t, PARAM_FM_RDS_PIN_DAY, "FmRdAPiD", "PIN day", ParamItemList("Day|%s"), pinDayOptions, 31, 32);
        d.bind = {commonNumber<&CommonBase::rdsPinDay>, setCommonNumber<&CommonBase::rdsPinDay>};
        d.adjust.followEnabledActive = true;
    }
    {
        RowDecl& d = choice(
            t, PARAM_FM_RDS_PIN_HOUR, "FmRdAPiH", "PIN hour", ParamItemList("Hour|%s"), pinHourOptions, 24, 24);
        d.bind = {commonNumber<&CommonBase::rdsPinHour>, setCommonNumber<&CommonBase::rdsPinHour>};
        d.adjust.followEnabledActive = true;
    }
    {
        RowDecl& d = choice(
            t, PARAM_FM_RDS_PIN_MINUTE, "FmRdAPiM", "PIN minute", ParamItemList("Minute|%s"), pinMinuteOptions, 60, 60);
        d.bind = {commonNumber<&CommonBase::rdsPinMinute>, setCommonNumber<&CommonBase::rdsPinMinute>};
        d.adjust.followEnabledActive = true;
    }
    t.lineBreak(false, false, 0);
    t.heading(ID_OPEN_FMRDS_PACKET_ORDER, "Group Sequence", 1);
    rds(t, R::Bool, PARAM_FM_RDS_GS_ON, ParamItemList("Enable Group Sequence|%s"));
    rds(t, R::String, PARAM_FM_RDS_GS, ParamItemList("Group sequence|%s")).adjust.width = 250;
    rds(t, R::String, PARAM_FM_RDS_EXGS, ParamItemList("Extended group sequence|%s")).adjust.width = 150;
    // A change of a switch or its value hands the pair to the encoder.
    t.rule(PARAM_FM_RDS_ECC_ON, UsableRule::always(), SyncExtra::EccHandOver);
    t.rule(PARAM_FM_RDS_ECC, UsableRule::whenOn(PARAM_FM_RDS_ECC_ON), SyncExtra::EccHandOver);
    t.rule(PARAM_FM_RDS_LAN_ON, UsableRule::always(), SyncExtra::LanguageHandOver);
    t.rule(PARAM_FM_RDS_LAN, UsableRule::whenOn(PARAM_FM_RDS_LAN_ON), SyncExtra::LanguageHandOver);
    t.rule(PARAM_FM_RDS_EWS_ON, UsableRule::always(), SyncExtra::EwsHandOver);
    t.rule(PARAM_FM_RDS_EWS, UsableRule::whenOn(PARAM_FM_RDS_EWS_ON), SyncExtra::EwsHandOver);
    t.rule(PARAM_FM_RDS_PIN_ON, UsableRule::always(), SyncExtra::PinHandOver);
    for (const std::int32_t id : {PARAM_FM_RDS_PIN_DAY, PARAM_FM_RDS_PIN_HOUR, PARAM_FM_RDS_PIN_MINUTE}) {
        t.rule(id, UsableRule::whenOn(PARAM_FM_RDS_PIN_ON), SyncExtra::PinHandOver);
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
            ParamItemList(ParSet::formatInt("RDS Alt Freq {%d}|%%s", i + 1).c_str(),
                ParSet::formatInt("Alt Freq {%d}|%%s", i + 1).c_str(),
                ParSet::formatInt("AF{%2d}|%%s", i + 1).c_str()));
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
    t.lineBreak(false, true, 6);
    t.heading(ID_OPEN_RDS_AF_B_MULTIPLE, "RDS AF method B - Multiple lists (Advanced RDS)", 6);
    for (int n = 0; n < afMultipleLists; ++n) {
        t.setEntry(n);
        struct Part {
            std::int32_t firstId;
            const char* item;
            int width;
        };
        const Part parts[] = {
            {NOSAVEPARAM_Rds_AFBMULTIPLE_STRING_MAIN_0, "Main|%s", -1},
            {NOSAVEPARAM_Rds_AFBMULTIPLE_STRING_SAME_0, "Same|%s", 250},
            {NOSAVEPARAM_Rds_AFBMULTIPLE_STRING_REGIONAL_0, "Regional|%s", 250},
        };
        for (const Part& part : parts) {
            RowDecl& d = rds(t, R::String, part.firstId + n, ParamItemList(part.item));
            d.adjust.width = static_cast<std::int16_t>(part.width);
            d.afterAdd = activeForMultipleLists;
            d.extra = SyncExtra::MultipleListActivity;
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
    flag(
        t, PARAM_UECP_EonPsnSelection_on, "EonOn", "Enable EON", ParamItemList("Transmit EON data|%s"),
        [](const PageData& data, int) -> RowValue { return data.rds.eonOn; },
        [](PageData& data, int, const RowValue& v) { data.sources.rds->setEonOn(std::get<bool>(v)); });
    flag(
        t, PARAM_UECP_EonFilterOnPSN, "EonFPsn", "Filter EON PSN", ParamItemList("Filter UECP PSN|%s"),
        [](const PageData& data, int) -> RowValue { return data.rds.eonFilterPsn; },
        [](PageData& data, int, const RowValue& v) { data.sources.rds->setEonFilterPsn(std::get<bool>(v)); });
    t.heading(ID_OPEN_EON, "EON settings", 1);
    t.lineBreak(false, false, 0);
    {
        RowDecl& d = t.value(R::ListManager, PARAM_LISTMANAGER_EON, "EonNAct", "Number of active EON items",
            ParamItemList("Enhanced other networks (EON)|"));
        d.list = ListKind::EonEntries;
        d.listFixed = 0;
        d.listMaximum = eonEntries;
        d.scale = 127;
        // The list counts at least one entry: a count of 0 would be saved as a value the list
        // refuses when it is read back.
        d.bind.get = [](const PageData& data, int) -> RowValue {
            return static_cast<std::int64_t>(std::max(data.sources.common->eonItemCount, 1));
        };
        d.bind.set = [](PageData& data, int, const RowValue& v) {
            data.sources.common->eonItemCount = static_cast<std::int32_t>(std::get<std::int64_t>(v));
        };
    }
    for (int n = 0; n < eonEntries; ++n) {
        t.setEntry(n);
        auto name = [n](const char* format) { return ParSet::formatInt(format, n); };
        flag(
            t, PARAM_UECP_EonOn_S000 + n, name("EON%03d").c_str(), name("EON Enable %3d").c_str(),
            ParamItemList("Enable|%s"), [](const PageData& data, int n) -> RowValue { return data.rds.eon[n].enabled; },
            [](PageData& data, int n, const RowValue& v) { data.sources.rds->setEonEnabled(n, std::get<bool>(v)); });
        {
            RowDecl& d = choice(t, PARAM_UECP_EonPsnSelection_S000 + n, name("UEEP%03d").c_str(), name("PSN %3d"),
                ParamItemList("PSN|%s"), eonPsnOptions, static_cast<std::int32_t>(eonPsnOptions.size()), 260);
            d.bind.get = [](const PageData& data, int n) -> RowValue {
                return static_cast<std::int64_t>(data.rds.eon[n].psn);
            };
            d.bind.set = [](PageData& data, int n, const RowValue& v) {
                data.sources.rds->setEonPsn(n, static_cast<std::int32_t>(std::get<std::int64_t>(v)));
            };
        }
        hex(t, PARAM_UECP_EonPsnPi_S000 + n, name("EONPi%03d").c_str(), name("EON PI %3d"), ParamItemList("PI|%X"), 4)
            .bind
            = {[](const PageData& data, int n) -> RowValue { return static_cast<std::int64_t>(data.rds.eon[n].pi); },
                [](PageData& data, int n, const RowValue& v) {
                    data.sources.rds->setEonPi(n, static_cast<std::int32_t>(std::get<std::int64_t>(v)));
                }};
        {
            RowDecl& d = t.value(R::String, PARAM_UECP_EonPsnPs_S000 + n, name("EONPs%03d").c_str(), name("EON PS %3d"),
                ParamItemList("PS|%s"));
            d.capacity = 8;
            d.bind = {[](const PageData& data, int n) -> RowValue { return textOf(data.rds.eon[n].ps, 8); },
                [](PageData& data, int n, const RowValue& v) {
                    data.sources.rds->setEonPs(n, std::get<std::string>(v).c_str());
                }};
        }
        choice(t, PARAM_UECP_EonPsnPty_S000 + n, name("EONPt%03d").c_str(), name("EON PTY %3d"),
            ParamItemList("PTY|%s"), rdsPtyOptions, 32, 64)
            .bind
            = {[](const PageData& data, int n) -> RowValue { return static_cast<std::int64_t>(data.rds.eon[n].pty); },
                [](PageData& data, int n, const RowValue& v) {
                    data.sources.rds->setEonPty(n, static_cast<std::int32_t>(std::get<std::int64_t>(v)));
                }};
        flag(
            t, PARAM_PSN_SendPIN_S000 + n, name("EONPO%03d").c_str(), name("EON PIN on %3d").c_str(),
            ParamItemList("Send PIN|%s", "PIN|%s"),
            [](const PageData& data, int n) -> RowValue { return data.rds.eon[n].sendPin; },
            [](PageData& data, int n, const RowValue& v) { data.sources.rds->setEonPinOn(n, std::get<bool>(v)); });
        hex(t, PARAM_UECP_EonPsnPin_S000 + n, name("EONPn%03d").c_str(), name("EON PIN %3d"), ParamItemList("PIN|%X"),
            4)
            .bind
            = {[](const PageData& data, int n) -> RowValue { return static_cast<std::int64_t>(data.rds.eon[n].pin); },
                [](PageData& data, int n, const RowValue& v) {
                    data.sources.rds->setEonPin(n, static_cast<std::int32_t>(std::get<std::int64_t>(v)));
                }};
        flag(
            t, PARAM_UECP_EonPsnTp_S000 + n, name("EONTp%03d").c_str(), name("EON TP %3d").c_str(),
            ParamItemList("TP|%s"), [](const PageData& data, int n) -> RowValue { return data.rds.eon[n].tp; },
            [](PageData& data, int n, const RowValue& v) { data.sources.rds->setEonTp(n, std::get<bool>(v)); });
        flag(
            t, PARAM_UECP_EonPsnTa_S000 + n, name("EONTa%03d").c_str(), name("EON TA %3d").c_str(),
            ParamItemList("TA|%s"), [](const PageData& data, int n) -> RowValue { return data.rds.eon[n].ta; },
            [](PageData& data, int n, const RowValue& v) { data.sources.rds->setEonTa(n, std::get<bool>(v)); });
        flag(
            t, PARAM_PSN_SendLinkage_S000 + n, name("EONLO%03d").c_str(), name("EON Linkage on %3d").c_str(),
            ParamItemList("Send link|%s", "Link|%s"),
            [](const PageData& data, int n) -> RowValue { return data.rds.eon[n].sendLinkage; },
            [](PageData& data, int n, const RowValue& v) { data.sources.rds->setEonLinkageOn(n, std::get<bool>(v)); });
        hex(t, PARAM_UECP_EonPsnLink_S000 + n, name("EONLn%03d").c_str(), name("EON Linkage %3d"),
            ParamItemList("Link|%X"), 4)
            .bind
            = {[](const PageData& data, int n) -> RowValue {
                   return static_cast<std::int64_t>(data.rds.eon[n].linkage);
               },
                [](PageData& data, int n, const RowValue& v) {
                    data.sources.rds->setEonLinkage(n, static_cast<std::int32_t>(std::get<std::int64_t>(v)));
                }};
        {
            RowDecl& d = t.value(R::String, PARAM_UECP_EonPsnAf_S000 + n, name("EONAf%03d").c_str(), name("EON AF %3d"),
                ParamItemList("AF|%s"));
            d.capacity = 3072;
            d.bind = {[](const PageData& data, int n) -> RowValue { return textOf(data.rds.eon[n].afText, 3072); },
                [](PageData& data, int n, const RowValue& v) {
                    data.sources.rds->setEonAfText(n, std::get<std::string>(v).c_str());
                }};
        }
        flag(
            t, PARAM_PSN_SendBurst14B_S000 + n, name("EON14%03d").c_str(), name("EON 14B burst on %3d").c_str(),
            ParamItemList("14B burst|%s"),
            [](const PageData& data, int n) -> RowValue { return data.rds.eon[n].burst14B; },
            [](PageData& data, int n, const RowValue& v) { data.sources.rds->setEonBurstOn(n, std::get<bool>(v)); });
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
        t.heading(version == 0 ? ID_OPEN_RDS_GROUPCOUNT_A : ID_OPEN_RDS_GROUPCOUNT_B, "Monitoring", 4);
        for (int i = 0; i < groupTypes; ++i) {
            const int g = groupTypeOfRow(i);
            // The entry is the counter's group code: 2 x type + version.
            t.setEntry(2 * g + version);
            RowDecl& d
                = t.value(R::DisplayText, (version == 0 ? NOSAVEPARAM_RDS_COUNT_0A : NOSAVEPARAM_RDS_COUNT_0B) + g, "",
                    "", ParamItemList(ParSet::formatInt(version == 0 ? "%2dA|%%s" : "%2dB|%%s", g).c_str()));
            d.capacity = 24;
            d.bind.get = [](const PageData& data, int code) -> RowValue { return countText(*data.sources.rds, code); };
            d.extra = SyncExtra::GroupCount;
        }
        t.setEntry(-1);
    }
    t.heading(ID_OPEN_FMOUTPUT3, "Control & Current output", 4);
    t.value(R::Button, PARAM_RDS_RESET_COUNTERS, "", "", ParamItemList("RESET COUNTERS|")).action
        = ButtonAction::ResetRdsGroupCounters;
}

} // namespace

void PageDeclarations::rdsPages(PageTable& t)
{
    const std::size_t first = t.size();
    currentDataPage(t);
    basicDataPage(t);
    metadataPage(t);
    alternativeFrequencyPages(t);
    eonPage(t);
    groupCounterPage(t);

    // The encoder's setters restart what it sends: a row's value goes to it only when it differs
    // from the record.
    for (std::size_t i = first; i < t.size(); ++i) {
        t.row(i).bind.pushWhenDifferent = true;
    }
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
