/*
 * Describes the RDS settings as a constant table of rows, each tying an id, a key, a name and a
 * type to the place in an `RdsSettings` record where the value lives. The small templates at the
 * top build a row's accessor, the functions after them build rows that share a pattern, and
 * `table` puts them together once. Callers come in through `all` for the whole list or `byId` for
 * one setting. No value is stored here: an accessor takes the record and a slot number and returns
 * a pointer or span into that record, which must outlive its use.
 */
#include "rds/RdsSettingTable.h"

#include "tables/OptionTables.h"
#include "tables/ParamIds.h"

#include <array>
#include <string>

namespace {

using R = RdsSettings;
// Both grid rows have this many slots, one per box, so the slot number given to their accessor is
// the box number, counted from 0.
constexpr int boxes = RdsSettingTable::gridBoxes;

// A grid box's frequency in tenths of a megahertz.
int tenthsOf(int box)
{
    // Boxes stand 0.1 MHz apart from 87.5 MHz upwards: box 0 is 875, box 5 is 880. Counting in
    // whole tenths keeps the arithmetic exact.
    return 875 + box;
}

std::string megahertz(int box)
{
    const int tenths = tenthsOf(box);
    // Quotient and remainder by 10 give exactly one decimal with no rounding, and a point whatever
    // the locale: 880 becomes "88.0", 1004 becomes "100.4".
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

// Kind 0: the same-programme grid ("AFBS875", "AF same 87.5"); kind 1 the regional one.
template <int Kind> std::string gridName(int box, bool longName)
{
    // The long name shows megahertz, while the key uses the bare tenths and so holds no point: box
    // 5 of kind 0 is "AF same 88.0" and "AFBS880".
    if (longName) {
        return (Kind == 0 ? "AF same " : "AF local ") + megahertz(box);
    }
    return (Kind == 0 ? "AFBS" : "AFBL") + std::to_string(tenthsOf(box));
}

// `Kind` picks the first index of `afBFlags`, so a grid row must give the same number here and to
// `gridName`. With two different numbers, the boxes named as same-programme would switch the
// regional flags.
template <int Kind> SettingField<R> gridFlag()
{
    // `Kind` is a template argument and not a captured variable, so the lambda captures nothing
    // and can convert to a plain function pointer. The other accessors here are built in the same
    // way.
    return {.boolean = [](R& r, int box) { return &r.afBFlags[Kind][box]; }};
}

// The member to reach is a template argument, so its type is checked when compiling: a member that
// is not a `bool` does not fit. The slot number is ignored, because the rows using this accessor
// hold a single value.
template <bool R::*M> SettingField<R> flag()
{
    return {.boolean = [](R& r, int) { return &(r.*M); }};
}
// The counterpart of `flag` for 32-bit integer members. It serves number rows such as the PI and
// choice rows such as the PTY alike, since a choice is also kept as an integer.
template <std::int32_t R::*M> SettingField<R> number()
{
    return {.integer = [](R& r, int) { return &(r.*M); }};
}
template <char (R::*M)[RdsSettings::templateCapacity + 1]> SettingField<R> templateText()
{
    // The span is one character longer than the capacity stated in the template rows, which leaves
    // room for the ending zero after a text of full length.
    return {.text = [](R& r, int) { return std::span<char>(r.*M, RdsSettings::templateCapacity + 1); }};
}

// Method-B retransmission list n (the rows offer lists 0 to 4), part 0 the tuning frequency, 1 the
// same programme, 2 the regional variants.
template <int Part> SettingField<R> afBText()
{
    // Here the span is exactly `afTextCapacity` characters, with the ending zero counted in,
    // unlike `templateText`. The list number is used as an index without a check; the 5 slots of
    // the rows keep it within 0 to 4.
    return {.text = [](R& r, int n) { return std::span<char>(r.afBTexts[n][Part], RdsSettings::afTextCapacity); }};
}

// Only members declared with exactly 1024 characters match this parameter. Another buffer size
// needs the number changed here, in the span below and in the capacity of the rows.
template <char (R::*M)[1024]> SettingField<R> sequenceText()
{
    return {.text = [](R& r, int) { return std::span<char>(r.*M, 1024); }};
}

// A member of EON entry n.
template <bool RdsEonEntry::*M> SettingField<R> eonFlag()
{
    // `n` indexes `eon` without a check. The bound is the slot count that `eonEntry` puts into the
    // row, `RdsSettingTable::eonEntries`, so that number must not exceed the size of the array.
    return {.boolean = [](R& r, int n) { return &(r.eon[n].*M); }};
}
// Serves the codes of an entry (PI, PIN, linkage) as well as its choices (PSN, PTY); the row's
// type tells them apart, not the accessor.
template <std::int32_t RdsEonEntry::*M> SettingField<R> eonNumber()
{
    return {.integer = [](R& r, int n) { return &(r.eon[n].*M); }};
}
// `N` comes before the member pointer whose type depends on it, so callers write it out, and it
// must equal the declared size of the member or the code does not compile. `eonText<9,
// &RdsEonEntry::ps>` spans 8 characters and the ending zero.
template <std::size_t N, char (RdsEonEntry::*M)[N]> SettingField<R> eonText()
{
    return {.text = [](R& r, int n) { return std::span<char>(r.eon[n].*M, N); }};
}

// A setting of each EON entry the pages offer: keys and long names formed from the entry number
// from 0 ("EON%03d", "EON Enable %3d").
SettingDecl<R> eonEntry(std::int32_t firstId, const char* shortKey, const char* longName)
{
    // Only the part common to all entry settings: type and field are still unset, so a row is
    // usable only after one of the four functions below has completed it. Keys are padded with
    // zeros and long names with blanks, so for entry 7 the key format "EON%03d" gives "EON007".
    return {.id = firstId,
        .nextId = firstId,
        .slots = RdsSettingTable::eonEntries,
        .section = &sectionRdsOverride,
        .shortKey = shortKey,
        .longNameFormat = longName,
        .longNameFirst = 0};
}
// Completes an entry row as a switch. `on` is the state a fresh entry starts with: enable, TP and
// TA start off, while the PIN, linkage and 14B burst switches start on, so these three take effect
// without further setting once the entry is used.
SettingDecl<R> eonFlagEntry(
    std::int32_t firstId, const char* shortKey, const char* longName, bool on, SettingField<R> field)
{
    SettingDecl<R> d = eonEntry(firstId, shortKey, longName);
    d.type = SettingType::Bool;
    // `defaultValue` is one numeric member shared by the setting types, so the state of a switch
    // is written as 1 or 0.
    d.defaultValue = on ? 1 : 0;
    d.field = field;
    return d;
}
// A 16-bit code of an entry (PI, PIN, linkage), shown in four hexadecimal digits.
SettingDecl<R> eonCodeEntry(std::int32_t firstId, const char* shortKey, const char* longName, SettingField<R> field)
{
    SettingDecl<R> d = eonEntry(firstId, shortKey, longName);
    d.type = SettingType::Int;
    // The full 16-bit range, up to 65535. Minimum and default are not set here and stay as
    // `SettingDecl` has them, whereas the station's own PI row names both and starts at 0xFFFF.
    d.maximum = 0xFFFF;
    d.field = field;
    return d;
}
SettingDecl<R> eonChoiceEntry(std::int32_t firstId, const char* shortKey, const char* longName, OptionTable options,
    std::int32_t start, SettingField<R> field)
{
    SettingDecl<R> d = eonEntry(firstId, shortKey, longName);
    d.type = SettingType::Choice;
    // `start` is the value to be stored, not a position in `options`: the PSN starts at -1, its
    // "OFF", and the PTY at 0.
    d.defaultValue = start;
    d.options = options;
    d.field = field;
    return d;
}
SettingDecl<R> eonTextEntry(
    std::int32_t firstId, const char* shortKey, const char* longName, int capacity, SettingField<R> field)
{
    SettingDecl<R> d = eonEntry(firstId, shortKey, longName);
    d.type = SettingType::Text;
    // Counts the characters without the ending zero, so it has to be one less than the `N` given
    // to `eonText`: 8 goes with 9 for the PS, 3072 with 3073 for the AF text. The compiler does
    // not compare the two, so change them together.
    d.capacity = capacity;
    d.field = field;
    return d;
}

// A slow labelling code's switch and its 8-bit value (two hexadecimal digits).
SettingDecl<R> codeSwitch(std::int32_t id, const char* shortKey, const char* longName, SettingField<R> field)
{
    // No slots and no name format are given, because each of these is a single setting. The
    // default of 0 means that a code is left out until its switch is turned on.
    return {.id = id,
        .section = &sectionRdsOverride,
        .shortKey = shortKey,
        .longName = longName,
        .type = SettingType::Bool,
        .defaultValue = 0,
        .field = field};
}
// The value is a row of its own beside its switch, with its own member in the record, so turning
// the switch off does not change the number. The limit 0xFF is 255, the largest value of 8 bits.
SettingDecl<R> codeValue(std::int32_t id, const char* shortKey, const char* longName, SettingField<R> field)
{
    // Designated initialisers must name the members in the order `SettingDecl` declares them; a
    // row that swaps two of them does not compile. Members left out keep their default.
    return {.id = id,
        .section = &sectionRdsOverride,
        .shortKey = shortKey,
        .longName = longName,
        .type = SettingType::Int,
        .minimum = 0,
        .maximum = 0xFF,
        .defaultValue = 0,
        .field = field};
}
// Day, hour and minute of the programme item number are three separate choices, each with its own
// option list and member; nothing in this table joins them into one code. `start` is 1 for the
// day, as days of a month count from 1, and 0 for hour and minute.
SettingDecl<R> pinPart(std::int32_t id, const char* shortKey, const char* longName, OptionTable options,
    std::int32_t start, SettingField<R> field)
{
    // The cast is needed because braces forbid narrowing, and turning a 32-bit integer variable
    // into a `double` counts as such. `eonChoiceEntry` manages without it, since it assigns the
    // value after the row is built.
    return {.id = id,
        .section = &sectionRdsOverride,
        .shortKey = shortKey,
        .longName = longName,
        .type = SettingType::Choice,
        .defaultValue = static_cast<double>(start),
        .options = options,
        .field = field};
}

// The rows are built on the first call and live until the program ends, so references and spans to
// them stay valid. The language runs the initialisation of a local static just once, even when
// several threads make the first call together.
const std::array<SettingDecl<R>, 54>& table()
{
    // The 54 must follow the number of rows: one row too many does not compile, but one too few
    // silently leaves an empty row at the end. A row with `slots` stands for several settings, and
    // its accessor gets the slot from 0. The "FmRAF%d" row has 25 slots with key numbers from 1,
    // so slot 0 is "FmRAF1" and lives in `afListA[0]`, and slot 24 is "FmRAF25" in `afListA[24]`.
    static const std::array<SettingDecl<R>, 54> decls{{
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

        // The programme codes: the slow labelling codes and the programme item number, each sent
        // while its switch is on.
        codeSwitch(PARAM_FM_RDS_ECC_ON, "FmRdsECO", "Transmit ECC", flag<&R::eccOn>()),
        codeValue(PARAM_FM_RDS_ECC, "FmRdsECC", "ECC value", number<&R::ecc>()),
        codeSwitch(PARAM_FM_RDS_LAN_ON, "FmRdsLAO", "Transmit Language code", flag<&R::languageOn>()),
        codeValue(PARAM_FM_RDS_LAN, "FmRdsLAN", "Language code value", number<&R::language>()),
        codeSwitch(PARAM_FM_RDS_EWS_ON, "FmRdsEWO", "Transmit EWS", flag<&R::ewsOn>()),
        codeValue(PARAM_FM_RDS_EWS, "FmRdsEWS", "EWS value", number<&R::ews>()),
        codeSwitch(PARAM_FM_RDS_PIN_ON, "FmRdsPiO", "Transmit PIN", flag<&R::pinOn>()),
        pinPart(PARAM_FM_RDS_PIN_DAY, "FmRdAPiD", "PIN day", pinDayOptions, 1, number<&R::pinDay>()),
        pinPart(PARAM_FM_RDS_PIN_HOUR, "FmRdAPiH", "PIN hour", pinHourOptions, 0, number<&R::pinHour>()),
        pinPart(PARAM_FM_RDS_PIN_MINUTE, "FmRdAPiM", "PIN minute", pinMinuteOptions, 0, number<&R::pinMinute>()),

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

        // Enhanced other networks: the switches, the count of entries in use and each entry's data.
        {.id = PARAM_UECP_EonPsnSelection_on,
            .section = &sectionRdsOverride,
            .shortKey = "EonOn",
            .longName = "Enable EON",
            .type = SettingType::Bool,
            .defaultValue = 0,
            .field = flag<&R::eonOn>()},
        {.id = PARAM_UECP_EonFilterOnPSN,
            .section = &sectionRdsOverride,
            .shortKey = "EonFPsn",
            .longName = "Filter EON PSN",
            .type = SettingType::Bool,
            .defaultValue = 0,
            .field = flag<&R::eonFilterPsn>()},
        // The list counts at least one entry: a count of 0 would be saved as a value the list
        // refuses when it is read back.
        {.id = PARAM_LISTMANAGER_EON,
            .section = &sectionRdsOverride,
            .shortKey = "EonNAct",
            .longName = "Number of active EON items",
            .type = SettingType::Int,
            .minimum = 1,
            .maximum = RdsSettingTable::eonEntries,
            .defaultValue = 1,
            .field = number<&R::eonItemCount>()},
        eonFlagEntry(PARAM_UECP_EonOn_S000, "EON%03d", "EON Enable %3d", false, eonFlag<&RdsEonEntry::enabled>()),
        // The programme service number names the entry's slot; "OFF" (-1) leaves it its own.
        eonChoiceEntry(
            PARAM_UECP_EonPsnSelection_S000, "UEEP%03d", "PSN %3d", eonPsnOptions, -1, eonNumber<&RdsEonEntry::psn>()),
        eonCodeEntry(PARAM_UECP_EonPsnPi_S000, "EONPi%03d", "EON PI %3d", eonNumber<&RdsEonEntry::pi>()),
        eonTextEntry(PARAM_UECP_EonPsnPs_S000, "EONPs%03d", "EON PS %3d", 8, eonText<9, &RdsEonEntry::ps>()),
        eonChoiceEntry(
            PARAM_UECP_EonPsnPty_S000, "EONPt%03d", "EON PTY %3d", rdsPtyOptions, 0, eonNumber<&RdsEonEntry::pty>()),
        eonFlagEntry(PARAM_PSN_SendPIN_S000, "EONPO%03d", "EON PIN on %3d", true, eonFlag<&RdsEonEntry::sendPin>()),
        eonCodeEntry(PARAM_UECP_EonPsnPin_S000, "EONPn%03d", "EON PIN %3d", eonNumber<&RdsEonEntry::pin>()),
        eonFlagEntry(PARAM_UECP_EonPsnTp_S000, "EONTp%03d", "EON TP %3d", false, eonFlag<&RdsEonEntry::tp>()),
        eonFlagEntry(PARAM_UECP_EonPsnTa_S000, "EONTa%03d", "EON TA %3d", false, eonFlag<&RdsEonEntry::ta>()),
        eonFlagEntry(
            PARAM_PSN_SendLinkage_S000, "EONLO%03d", "EON Linkage on %3d", true, eonFlag<&RdsEonEntry::sendLinkage>()),
        eonCodeEntry(PARAM_UECP_EonPsnLink_S000, "EONLn%03d", "EON Linkage %3d", eonNumber<&RdsEonEntry::linkage>()),
        // The list of the entry's frequencies, read by the encoder into its pairs.
        eonTextEntry(PARAM_UECP_EonPsnAf_S000, "EONAf%03d", "EON AF %3d", 3072, eonText<3073, &RdsEonEntry::afText>()),
        eonFlagEntry(
            PARAM_PSN_SendBurst14B_S000, "EON14%03d", "EON 14B burst on %3d", true, eonFlag<&RdsEonEntry::burst14B>()),
    }};
    // Handed out by reference, so that the span made in `all` views the static rows and not a
    // temporary copy.
    return decls;
}

} // namespace

namespace RdsSettingTable {

// The span carries the address and the count of the static array, so no row is copied and callers
// may keep it. The rows are constant; settings change only in the record passed to the accessors.
std::span<const SettingDecl<RdsSettings>> all() noexcept
{
    return table();
}

// Searches the same static rows that `all` returns. The id goes to `Settings::findById` unchecked,
// so what comes back for an id that no row covers is decided there.
SettingRef<RdsSettings> byId(std::int32_t id) noexcept
{
    return Settings::findById(all(), id);
}

} // namespace RdsSettingTable
