#include "rds/RdsSettingTable.h"

#include "tables/OptionTables.h"
#include "tables/ParamIds.h"

#include <array>
#include <string>

namespace {

using R = RdsSettings;
constexpr int boxes = RdsSettingTable::gridBoxes;

// A grid box's frequency in tenths of a megahertz.
int tenthsOf(int box)
{
    return 875 + box;
}

std::string megahertz(int box)
{
    const int tenths = tenthsOf(box);
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

// Kind 0: the same-programme grid ("AFBS875", "AF same 87.5"); kind 1 the regional one.
template <int Kind> std::string gridName(int box, bool longName)
{
    if (longName) {
        return (Kind == 0 ? "AF same " : "AF local ") + megahertz(box);
    }
    return (Kind == 0 ? "AFBS" : "AFBL") + std::to_string(tenthsOf(box));
}

template <int Kind> SettingField<R> gridFlag()
{
    return {.boolean = [](R& r, int box) { return &r.afBFlags[Kind][box]; }};
}

template <bool R::*M> SettingField<R> flag()
{
    return {.boolean = [](R& r, int) { return &(r.*M); }};
}
template <std::int32_t R::*M> SettingField<R> number()
{
    return {.integer = [](R& r, int) { return &(r.*M); }};
}
template <char (R::*M)[RdsSettings::templateCapacity + 1]> SettingField<R> templateText()
{
    return {.text = [](R& r, int) { return std::span<char>(r.*M, RdsSettings::templateCapacity + 1); }};
}

// Method-B retransmission list n (the rows offer lists 0 to 4), part 0 the tuning frequency, 1 the
// same programme, 2 the regional variants.
template <int Part> SettingField<R> afBText()
{
    return {.text = [](R& r, int n) { return std::span<char>(r.afBTexts[n][Part], RdsSettings::afTextCapacity); }};
}

template <char (R::*M)[1024]> SettingField<R> sequenceText()
{
    return {.text = [](R& r, int) { return std::span<char>(r.*M, 1024); }};
}

const std::array<SettingDecl<R>, 28>& table()
{
    static const std::array<SettingDecl<R>, 28> decls{{
        // Basic visible data: the station's code, its name and texts with their switches.
        {.id = PARAM_FM_RDS_PI,
            .section = &sectionRdsOverride,
            .shortKey = "FmRdsPi",
            .longName = "RDS PI",
            .type = SettingType::Int,
            .minimum = 0,
            .maximum = 0xFFFF,
            .defaultValue = 0xFFFF,
            .field = number<&R::pi>()},
        // A template: the text, or the name of a text file and the steps of a sequence.
        {.id = NOSAVEPARAM_RdsPS,
            .section = &sectionRdsOverride,
            .shortKey = "FmRdsPS",
            .longName = "RDS PS text",
            .type = SettingType::Text,
            .capacity = RdsSettings::templateCapacity,
            .field = templateText<&R::psTemplate>()},
        {.id = PARAM_FM_RDS_DecodeLatin,
            .section = &sectionRdsOverride,
            .shortKey = "FmRdsLat",
            .longName = "RDS decode Windows-1252",
            .type = SettingType::Bool,
            .defaultValue = 1,
            .field = flag<&R::windows1252Input>()},
        {.id = PARAM_FM_RDS_RadioTextEnabled,
            .section = &sectionRdsOverride,
            .shortKey = "FmRdsRad",
            .longName = "RDS RadioText Enabled",
            .type = SettingType::Bool,
            .defaultValue = 1,
            .field = flag<&R::radioTextOn>()},
        {.id = NOSAVEPARAM_RdsRadioText,
            .section = &sectionRdsOverride,
            .shortKey = "FmRdsRT",
            .longName = "RDS RadioText text",
            .type = SettingType::Text,
            .capacity = RdsSettings::templateCapacity,
            .field = templateText<&R::radioTextTemplate>()},
        {.id = PARAM_FM_RDS_PTY,
            .section = &sectionRdsOverride,
            .shortKey = "FmRdsPty",
            .longName = "RDS PTY",
            .type = SettingType::Choice,
            .defaultValue = 0,
            .options = rdsPtyOptions,
            .field = number<&R::pty>()},
        {.id = PARAM_FM_RDS_DynamicPTY,
            .section = &sectionRdsOverride,
            .shortKey = "FmRdsDPt",
            .longName = "RDS Dynamic PTY",
            .type = SettingType::Bool,
            .defaultValue = 0,
            .field = flag<&R::dynamicPty>()},
        {.id = PARAM_FM_RDS_PTYNEnabled,
            .section = &sectionRdsOverride,
            .shortKey = "FmRdsPNE",
            .longName = "RDS PTYN Enabled",
            .type = SettingType::Bool,
            .defaultValue = 0,
            .field = flag<&R::ptynOn>()},
        {.id = NOSAVEPARAM_RdsPtynText,
            .section = &sectionRdsOverride,
            .shortKey = "FmRdsPNT",
            .longName = "RDS PTYN text",
            .type = SettingType::Text,
            .capacity = RdsSettings::templateCapacity,
            .field = templateText<&R::ptynTemplate>()},

        // Traffic: TP, and TA, which is sent only with TP and never restored after a restart (the
        // record holds the TA in force: the TA row and the TP row together).
        {.id = PARAM_FM_RDS_TP,
            .section = &sectionRdsOverride,
            .shortKey = "FmRdsTp",
            .longName = "RDS TP",
            .type = SettingType::Bool,
            .defaultValue = 0,
            .field = flag<&R::tp>()},
        {.id = PARAM_FM_RDS_TA,
            .section = &sectionRdsOverride,
            .shortKey = "FmRdsTa",
            .longName = "RDS TA",
            .type = SettingType::Bool,
            .defaultValue = 0,
            .persistent = false,
            .field = flag<&R::ta>()},
        {.id = PARAM_FM_RDS_TA_TIMEOUT_ON,
            .section = &sectionRdsOverride,
            .shortKey = "FmRdsTaT",
            .longName = "RDS TA timeout on",
            .type = SettingType::Bool,
            .defaultValue = 0,
            .field = flag<&R::taTimeoutOn>()},
        {.id = PARAM_FM_RDS_TA_TIMEOUT_VALUE,
            .section = &sectionRdsOverride,
            .shortKey = "FmRdsTaV",
            .longName = "RDS TA timeout",
            .type = SettingType::Float,
            .minimum = 0.0,
            .maximum = 300.0,
            .defaultValue = 120.0,
            .unit = "s",
            .field = {.real = [](R& r, int) { return &r.taTimeout; }}},

        // Basic metadata: the decoder information flags, music and clock time.
        {.id = PARAM_FM_RDS_Music,
            .section = &sectionRdsOverride,
            .shortKey = "FmRdsMus",
            .longName = "RDS Music",
            .type = SettingType::Bool,
            .defaultValue = 1,
            .field = flag<&R::music>()},
        {.id = PARAM_FM_RDS_ArtificialHead,
            .section = &sectionRdsOverride,
            .shortKey = "FmRdsArt",
            .longName = "RDS Artificial Head",
            .type = SettingType::Bool,
            .defaultValue = 0,
            .field = flag<&R::artificialHead>()},
        {.id = PARAM_FM_RDS_Compressed,
            .section = &sectionRdsOverride,
            .shortKey = "FmRdsCom",
            .longName = "RDS Compressed",
            .type = SettingType::Bool,
            .defaultValue = 1,
            .field = flag<&R::compressed>()},
        {.id = PARAM_FM_RDS_ClockTimeEnabled,
            .section = &sectionRdsOverride,
            .shortKey = "FmRdsClo",
            .longName = "RDS ClockTime Enabled",
            .type = SettingType::Bool,
            .defaultValue = 1,
            .field = flag<&R::clockTimeOn>()},

        // The group sequence: the order of group types sent instead of the encoder's own. The record
        // keeps one character less than a row offers (1,023).
        {.id = PARAM_FM_RDS_GS_ON,
            .section = &sectionRdsOverride,
            .shortKey = "FmRdsGSO",
            .longName = "Enable Group Sequence",
            .type = SettingType::Bool,
            .defaultValue = 0,
            .field = flag<&R::groupSequenceOn>()},
        {.id = PARAM_FM_RDS_GS,
            .section = &sectionRdsOverride,
            .shortKey = "FmRdsGS",
            .longName = "Group sequence",
            .type = SettingType::Text,
            .capacity = 1024,
            .field = sequenceText<&R::groupSequence>()},
        {.id = PARAM_FM_RDS_EXGS,
            .section = &sectionRdsOverride,
            .shortKey = "FmRdsEGS",
            .longName = "Extended group sequence",
            .type = SettingType::Text,
            .capacity = 1024,
            .field = sequenceText<&R::extendedGroupSequence>()},

        // Alternative frequencies: the method, method A's shared list, method B's own frequency.
        {.id = PARAM_FM_RDS_AFAB,
            .section = &sectionRdsOverride,
            .shortKey = "FmRdAFAB",
            .longName = "AF method",
            .type = SettingType::Choice,
            .defaultValue = 0,
            .options = afMethodOptions,
            .field = number<&R::afMethod>()},
        // AF codes, -1 for an unused entry.
        {.id = PARAM_FM_RDS_AltFreq1,
            .nextId = PARAM_FM_RDS_AltFreq1,
            .slots = 25,
            .section = &sectionRdsOverride,
            .shortKey = "FmRAF%d",
            .shortKeyFirst = 1,
            .longNameFormat = "RDS Alternative frequency %d",
            .type = SettingType::Choice,
            .defaultValue = -1,
            .options = fmFrequencyOptions,
            .field = {.integer = [](R& r, int i) { return &r.afListA[i]; }}},
        {.id = PARAM_FM_RDS_AFB_TUNINGFREQ,
            .section = &sectionRdsOverride,
            .shortKey = "FmRAFBT",
            .longName = "RDS AF method B tuning frequency",
            .type = SettingType::Choice,
            .defaultValue = -1,
            .options = fmFrequencyOptions,
            .field = number<&R::afBTuningFrequency>()},
        // AF method B, list 0: which frequencies carry the same programme, which a regional variant.
        {.id = PARAM_RDS_AFB_SAME_875,
            .nextId = PARAM_RDS_AFB_SAME_875,
            .slots = boxes,
            .section = &sectionRdsOverride,
            .shortKey = "AFBS%d",
            .slotName = gridName<0>,
            .type = SettingType::Bool,
            .defaultValue = 0,
            .field = gridFlag<0>()},
        {.id = PARAM_RDS_AFB_LOCAL_875,
            .nextId = PARAM_RDS_AFB_LOCAL_875,
            .slots = boxes,
            .section = &sectionRdsOverride,
            .shortKey = "AFBL%d",
            .slotName = gridName<1>,
            .type = SettingType::Bool,
            .defaultValue = 0,
            .field = gridFlag<1>()},
        // Method B for retransmission: lists 1 to 5 as texts of frequencies. The record keeps one
        // character less than a row offers (1,439).
        {.id = NOSAVEPARAM_Rds_AFBMULTIPLE_STRING_MAIN_0,
            .nextId = NOSAVEPARAM_Rds_AFBMULTIPLE_STRING_MAIN_0,
            .slots = 5,
            .section = &sectionRdsOverride,
            .shortKey = "FmRABM%d",
            .longNameFormat = "RDS AF B Multiple %d Main",
            .type = SettingType::Text,
            .capacity = RdsSettings::afTextCapacity,
            .field = afBText<0>()},
        {.id = NOSAVEPARAM_Rds_AFBMULTIPLE_STRING_SAME_0,
            .nextId = NOSAVEPARAM_Rds_AFBMULTIPLE_STRING_SAME_0,
            .slots = 5,
            .section = &sectionRdsOverride,
            .shortKey = "FmRABS%d",
            .longNameFormat = "RDS AF B Multiple %d Same",
            .type = SettingType::Text,
            .capacity = RdsSettings::afTextCapacity,
            .field = afBText<1>()},
        {.id = NOSAVEPARAM_Rds_AFBMULTIPLE_STRING_REGIONAL_0,
            .nextId = NOSAVEPARAM_Rds_AFBMULTIPLE_STRING_REGIONAL_0,
            .slots = 5,
            .section = &sectionRdsOverride,
            .shortKey = "FmRABR%d",
            .longNameFormat = "RDS AF B Multiple %d Regional",
            .type = SettingType::Text,
            .capacity = RdsSettings::afTextCapacity,
            .field = afBText<2>()},
    }};
    return decls;
}

} // namespace

namespace RdsSettingTable {

std::span<const SettingDecl<RdsSettings>> all() noexcept
{
    return table();
}

SettingRef<RdsSettings> byId(std::int32_t id) noexcept
{
    return Settings::findById(all(), id);
}

} // namespace RdsSettingTable
