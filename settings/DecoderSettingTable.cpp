/*
 * Describes the decoder's settings in one constant table and answers lookups against it. Each row
 * ties an id, a section, a short key, a long name, a type, limits and a default to an accessor
 * that finds the value inside a given DecoderSettings object, so the rows hold no values and serve
 * any number of such objects. Constructing a DecoderSettings walks the table to set the defaults.
 * The lookups by id, by section and long name, or by short key walk the same table and return a
 * row with a slot number, which tells apart the repeated settings of the ports.
 */
#include "settings/DecoderSettingTable.h"

#include "tables/OptionTables.h"
#include "tables/ParamIds.h"

#include <array>
#include <cstring>
#include <string>

namespace {

using S = DecoderSettings;
// Short name for the length of the per-port arrays. It sizes the slot accessors below, gives the
// port rows their slot count and is the upper limit of the port-count setting, so these stay in
// step when DecoderSettings::portSlots changes.
constexpr int portSlots = DecoderSettings::portSlots;

// The accessor builders take the member pointer as a template argument, so a row that names a
// member of the wrong type does not compile. A bool member passed to intField, for example, is
// rejected.
template <bool S::*M> constexpr SettingField<S> boolField()
{
    // M is a compile-time constant, so the lambda needs no capture. The slot argument is ignored
    // because the member is a single value. The pointer it returns leads into the caller's object
    // and is valid only as long as that object lives.
    return {.boolean = [](S& s, int) { return &(s.*M); }};
}
// Serves Choice rows as well as Int ones: a choice is kept as the number of the chosen option or
// device, such as 9600 for the baud rate or -1 for no sound card.
template <std::int32_t S::*M> constexpr SettingField<S> intField()
{
    // Only .integer is named, so the other accessors of the SettingField keep their defaults. The
    // kind of storage can be read from which accessor is set.
    return {.integer = [](S& s, int) { return &(s.*M); }};
}
// The members are float while the limits and defaults in the rows are written as double literals.
// A value such as 0.00001 or 0.022 is therefore rounded when it is stored, and an exact comparison
// of the stored float with the double can fail.
template <float S::*M> constexpr SettingField<S> floatField()
{
    // As with the other single-value accessors, each slot number gives the same address, so a
    // caller that loops over slots must take the count from the row.
    return {.real = [](S& s, int) { return &(s.*M); }};
}
// N is given by hand in each row and must equal both the member's Text<N> and the row's .capacity.
// The compiler checks the first, but nothing here checks the second: the description row, for
// instance, says 31 in both places.
template <std::size_t N, S::Text<N> S::*M> constexpr SettingField<S> textField()
{
    // The span is one char longer than the capacity: N = 31 gives 32 chars, N = 260 gives 261.
    // Code that fills it must keep the text itself within .capacity and not take the span's size
    // as the permitted length.
    return {.text = [](S& s, int) { return std::span<char>((s.*M).data(), N + 1); }};
}
// One int32 per port. The port priority row uses this too although its type is Bool, so code that
// handles a Bool setting has to look at which accessor is set and cannot assume a bool behind it.
template <std::array<std::int32_t, portSlots> S::*M> constexpr SettingField<S> intSlots()
{
    // The index is not checked: slot must lie in 0 to portSlots - 1, which holds for slots counted
    // up to the row's .slots. The brackets around s.*M are needed because [] binds more tightly
    // than .* does.
    return {.integer = [](S& s, int slot) { return &(s.*M)[static_cast<std::size_t>(slot)]; }};
}
// The text length is fixed at 64 here, so the rows that use it must declare a .capacity of 64. A
// per-port text of another length needs its own builder.
template <std::array<S::Text<64>, portSlots> S::*M> constexpr SettingField<S> textSlots()
{
    // 65 is the capacity of 64 plus one char, the same rule as N + 1 in textField. Change it
    // together with the 64 in the template parameter. The slot is used unchecked, as in intSlots.
    return {.text = [](S& s, int slot) { return std::span<char>((s.*M)[static_cast<std::size_t>(slot)].data(), 65); }};
}

// Ranges the program's parts have in common.
constexpr double udpPortMinimum = 1.0; // 0 would bind a port of the system's choice
// 65535 is 2^16 - 1. The default port of 8854 lies inside the range.
constexpr double udpPortMaximum = 65535.0; // the largest 16-bit port
// A gain g is 20 * log10(g) in decibels: 0.00001 is 10^-5, so 20 * -5 = -100. The limit stays
// above zero because a gain of 0 has no finite decibel value. Both volume rows use it, with 1.0 (0
// dB) as their maximum.
constexpr double linearGainMinimum = 0.00001; // -100 dB: the quietest level a volume row offers

// The size is written out here and again at the array itself, and both must change when a row is
// added or removed. Too many rows fail to compile, but too few compile silently and leave blank
// rows at the end, which the constructor and the lookups would then visit.
const std::array<DecoderSettingDecl, 50>& table()
{
    // Built on the first call, which the language makes thread-safe, and not changed afterwards.
    // As a local static it is also ready when a DecoderSettings with static storage is constructed
    // before this file's own globals would be. Designated initialisers must follow the member
    // order of DecoderSettingDecl, so a new row has to keep the order seen here: id, nextId,
    // slots, section, keys and names, type, limits, default and so on, with field last.
    static const std::array<DecoderSettingDecl, 50> decls{{
        // FM output sound card.
        {.id = NOSAVEPARAM_DSO_Device,
            .section = &sectionFmOutput,
            .shortKey = "ScFmDevi",
            .longName = "Device ID",
            .type = SettingType::Choice,
            .minimum = -2147483648.0,
            .maximum = 2147483647.0,
            .defaultValue = -1, // no card chosen: a number would name whichever card has it
            .acceptUnlisted = true,
            .unit = "device number",
            .field = intField<&S::soundcardIndex>()},
        {.id = PARAM_DSO_Volume,
            .section = &sectionFmOutput,
            .shortKey = "ScFmVol",
            .longName = "Volume",
            .type = SettingType::Float,
            .minimum = linearGainMinimum,
            .maximum = 1.0,
            .defaultValue = 1.0,
            .unit = "linear gain",
            .field = floatField<&S::outputVolume>()},
        {.id = PARAM_fmoutputtilt_tone_on,
            .type = SettingType::Bool,
            .defaultValue = 0,
            .persistent = false,
            .field = boolField<&S::testToneOn>()},
        {.id = PARAM_fmoutputtilt_tone_square,
            .type = SettingType::Choice,
            .defaultValue = 0,
            .options = testSignalOptions,
            .persistent = false,
            .field = intField<&S::testSignal>()},
        {.id = PARAM_fmoutputtilt_tone_freq,
            .type = SettingType::Float,
            .minimum = 0.0,
            .maximum = 80000.0,
            .defaultValue = 400.0,
            .unit = "Hz",
            .persistent = false,
            .field = floatField<&S::testToneFrequency>()},
        {.id = PARAM_fmoutputtilt_on,
            .section = &sectionFmOutput,
            .shortKey = "ScFmTiEn",
            .longName = "Tilt correction - Enabled",
            .type = SettingType::Bool,
            .defaultValue = 0,
            .field = boolField<&S::tiltOn>()},
        {.id = PARAM_fmoutputtilt_rc,
            .section = &sectionFmOutput,
            .shortKey = "ScFmRc",
            .longName = "Tilt correction - RC",
            .type = SettingType::Float,
            .minimum = -5.0,
            .maximum = 5.0,
            .defaultValue = 5.0,
            .unit = "s",
            .field = floatField<&S::tiltRc>()},
        {.id = PARAM_fm_calibrate_hightilt_on,
            .section = &sectionFmOutput,
            .shortKey = "ScFmTiHE",
            .longName = "High tilt correction - Enabled",
            .type = SettingType::Bool,
            .defaultValue = 0,
            .field = boolField<&S::highTiltOn>()},
        {.id = PARAM_fm_calibrate_hightilt_rc,
            .section = &sectionFmOutput,
            .shortKey = "ScFmTiHT",
            .longName = "High tilt correction - RC",
            .type = SettingType::Float,
            .minimum = 0.0,
            .maximum = 5.0,
            .defaultValue = 0.0,
            .unit = "microseconds",
            .field = floatField<&S::highTiltRc>()},
        // Demodulated output sound card.
        {.id = PARAM_DEM_On,
            .section = &sectionDemodulatedOutput,
            .shortKey = "ScDmOn",
            .longName = "Demodulate output",
            .type = SettingType::Bool,
            .defaultValue = 0,
            .field = boolField<&S::demodOn>()},
        {.id = PARAM_DEM_DeeemphasisTime,
            .section = &sectionDemodulatedOutput,
            .shortKey = "FmDmSec",
            .longName = "De-emphasis time",
            .type = SettingType::Choice,
            .defaultValue = 1,
            .options = deemphasisTimeOptions,
            .unit = "us",
            .field = intField<&S::deemphasis>()},
        {.id = PARAM_DEM_Device,
            .section = &sectionDemodulatedOutput,
            .shortKey = "ScDmDevi",
            .longName = "Device ID",
            .type = SettingType::Choice,
            .minimum = -2147483648.0,
            .maximum = 2147483647.0,
            .defaultValue = -1, // no card chosen: a number would name whichever card has it
            .acceptUnlisted = true,
            .unit = "device number",
            .field = intField<&S::demodDevice>()},
        {.id = PARAM_DEM_Volume,
            .section = &sectionDemodulatedOutput,
            .shortKey = "ScDmVol",
            .longName = "Volume",
            .type = SettingType::Float,
            .minimum = linearGainMinimum,
            .maximum = 1.0,
            .defaultValue = 1.0,
            .unit = "linear gain",
            .field = floatField<&S::demodVolume>()},
        // Stream input.
        {.id = PARAM_CRVL_Decoder_Enabled,
            .section = &sectionDecoder,
            .shortKey = "CRVLOn",
            .longName = "Zeltra Zozuzori Enabled",
            .type = SettingType::Bool,
            .defaultValue = 1,
            .field = boolField<&S::enabled>()},
        {.id = PARAM_CRVL_Decoder_PORTCOUNT,
            .section = &sectionDecoder,
            .shortKey = "crvlNofP",
            .longName = "Number of active ports",
            .type = SettingType::Int,
            .minimum = 1,
            .maximum = portSlots,
            .defaultValue = 1,
            .unit = "ports",
            .field = intField<&S::portCount>()},
        {.id = PARAM_CRVL_Decoder_Port,
            .nextId = PARAM_CRVL_Decoder_PORTCOUNT,
            .slots = portSlots,
            .section = &sectionDecoder,
            .shortKey = "CRVLPo%02d",
            .longName = "Zeltra Zozuzori Port",
            .longNameFormat = "Zeltra Zozuzori Port %d",
            .type = SettingType::Int,
            .minimum = udpPortMinimum,
            .maximum = udpPortMaximum,
            .defaultValue = 8854,
            .unit = "UDP port",
            .field = intSlots<&S::port>()},
        {.id = PARAM_CRVL_Decoder_SubscribeMulticastIP,
            .nextId = PARAM_CRVL_Decoder_PORTCOUNT + 7,
            .slots = portSlots,
            .section = &sectionDecoder,
            .shortKey = "CRVLMI%02d",
            .longName = "Subscribe to multicast IP",
            .longNameFormat = "Subscribe to multicast IP %d",
            .type = SettingType::Text,
            .capacity = 64,
            .unit = "multicast group",
            .field = textSlots<&S::multicastAddress>()},
        {.id = PARAM_CRVL_Decoder_SubscribeMulticastNIC,
            .nextId = PARAM_CRVL_Decoder_PORTCOUNT + 14,
            .slots = portSlots,
            .section = &sectionDecoder,
            .shortKey = "CRVLMN%02d",
            .longName = "Subscribe to multicast NIC",
            .longNameFormat = "Subscribe to multicast NIC %d",
            .type = SettingType::Choice,
            .minimum = -2147483648.0,
            .maximum = 2147483647.0,
            .defaultValue = 0,
            .acceptUnlisted = true,
            .unit = "adapter (IPv4 number, 0 automatic)",
            .field = intSlots<&S::multicastNic>()},
        {.id = PARAM_CRVL_Decoder_Port_Priority_0,
            .nextId = PARAM_CRVL_Decoder_Port_Priority_0,
            .slots = portSlots,
            .section = &sectionDecoder,
            .shortKey = "CRVLPr%02d",
            .longNameFormat = "Zeltra Zozuzori Port Priority %d",
            .type = SettingType::Bool,
            .defaultValue = 0,
            .field = intSlots<&S::portPriority>()},
        // The adapter address is derived from the adapter choice by the row synchronisation.
        {.slots = portSlots,
            .type = SettingType::Text,
            .capacity = 64,
            .unit = "IPv4 address",
            .persistent = false,
            .field = textSlots<&S::multicastInterface>()},
        {.id = PARAM_NOVST_TITLE_EXTRA_INFO,
            .section = &sectionDecoder,
            .shortKey = "XtraInfo",
            .longName = "Decoder description",
            .type = SettingType::Text,
            .capacity = 31,
            .field = textField<31, &S::description>()},
        {.id = PARAM_CRVL_Decoder_Delay,
            .section = &sectionDecoder,
            .shortKey = "FmBuff",
            .longName = "Delay",
            .type = SettingType::Float,
            .minimum = 0.022,
            .maximum = 14.0,
            .defaultValue = 1.0,
            .unit = "s",
            .field = floatField<&S::delay>()},
        // Backup player.
        {.id = PARAM_CRVL_Decoder_BackupPlayerOn,
            .section = &sectionDecoder,
            .shortKey = "BaOn",
            .longName = "Backup file player enabled",
            .type = SettingType::Bool,
            .defaultValue = 0,
            .field = boolField<&S::backupOn>()},
        {.id = PARAM_CRVL_Decoder_BackupFile,
            .section = &sectionDecoder,
            .shortKey = "BaF",
            .longName = "Backup file",
            .type = SettingType::Text,
            .capacity = 260,
            .unit = "path",
            .field = textField<260, &S::backupFile>()},
        {.id = PARAM_CRVL_Decoder_BackupTimeout,
            .section = &sectionDecoder,
            .shortKey = "BaTm",
            .longName = "Backup timeout",
            .type = SettingType::Float,
            .minimum = 0.0,
            .maximum = 120.0,
            .defaultValue = 60.0,
            .unit = "s",
            .field = floatField<&S::backupTimeout>()},
        {.id = PARAM_CRVL_Decoder_BackupReset,
            .section = &sectionDecoder,
            .shortKey = "BaRestTm",
            .longName = "Backup reset",
            .type = SettingType::Float,
            .minimum = 0.0,
            .maximum = 24.0,
            .defaultValue = 0.0,
            .unit = "h",
            .field = floatField<&S::backupRewindHours>()},
        {.id = PARAM_CRVL_Decoder_BackupPlayerForced,
            .section = &sectionDecoder,
            .shortKey = "BaForce",
            .longName = "Backup play file now",
            .type = SettingType::Bool,
            .defaultValue = 0,
            .field = boolField<&S::backupForced>()},
        {.id = PARAM_CRVL_Decoder_BackupPlayerSilenceHyst,
            .section = &sectionDecoder,
            .shortKey = "BaSilOn",
            .longName = "Backup short drops behavior on",
            .type = SettingType::Bool,
            .defaultValue = 0,
            .field = boolField<&S::backupShortDrops>()},
        {.id = PARAM_CRVL_Decoder_BackupPlayerSilenceMeasureTime,
            .section = &sectionDecoder,
            .shortKey = "BaSilMT",
            .longName = "Backup dropout measurement time",
            .type = SettingType::Float,
            .minimum = 60.0,
            .maximum = 1200.0,
            .defaultValue = 180.0,
            .unit = "s",
            .field = floatField<&S::dropoutMeasureTime>()},
        {.id = PARAM_CRVL_Decoder_BackupPlayerSilenceMeasureAddSilenceSeconds,
            .section = &sectionDecoder,
            .shortKey = "BaSilMA",
            .longName = "Backup dropout measurement add dropout seconds",
            .type = SettingType::Float,
            .minimum = 0.0,
            .maximum = 60.0,
            .defaultValue = 5.0,
            .unit = "s",
            .field = floatField<&S::dropoutMinimumSeconds>()},
        {.id = PARAM_CRVL_Decoder_BackupPlayerSilenceOnAbove,
            .section = &sectionDecoder,
            .shortKey = "BaSilOnA",
            .longName = "Backup turn on for dropout measurement above",
            .type = SettingType::Float,
            .minimum = 0.0,
            .maximum = 0.5,
            .defaultValue = 0.25,
            .unit = "share of the window",
            .field = floatField<&S::dropoutOnAbove>()},
        {.id = PARAM_CRVL_Decoder_BackupPlayerSilenceOffBelow,
            .section = &sectionDecoder,
            .shortKey = "BaSilOfB",
            .longName = "Backup turn off for dropout measurement below",
            .type = SettingType::Float,
            .minimum = 0.0,
            .maximum = 0.5,
            .defaultValue = 0.2,
            .unit = "share of the window",
            .field = floatField<&S::dropoutOffBelow>()},
        {.id = PARAM_CRVL_Decoder_BackupPlayerSilenceMinimumNofDropouts,
            .section = &sectionDecoder,
            .shortKey = "BaSilMDr",
            .longName = "Backup do not turn on if fewer dropouts",
            .type = SettingType::Float,
            .minimum = 0.0,
            .maximum = 10.0,
            .defaultValue = 2.5,
            .unit = "dropouts",
            .field = floatField<&S::dropoutMinimumCount>()},
        // GPS synchronisation.
        {.id = PARAM_CRVL_gps_stamping_enabled,
            .section = &sectionDecoder,
            .shortKey = "CRVLGPEn",
            .longName = "Enable GPS synchronization",
            .type = SettingType::Bool,
            .defaultValue = 0,
            .field = boolField<&S::gpsEnabled>()},
        {.id = PARAM_CRVL_GpsNmeaDeviceSelection,
            .section = &sectionDecoder,
            .shortKey = "CRVGPSSe",
            .longName = "Zeltra Zozuzori GPS NMEA device",
            .type = SettingType::Choice,
            .defaultValue = -1,
            .options = gpsTimeSourceOptions,
            .unit = "time source",
            .field = intField<&S::gpsDeviceSelection>()},
        {.id = PARAM_CRVL_GpsNmeaDeviceName,
            .section = &sectionDecoder,
            .shortKey = "CRVGPSDe",
            .longName = "Zeltra Zozuzori GPS NMEA device name",
            .type = SettingType::Text,
            .capacity = 256,
            .unit = "device path",
            .field = textField<256, &S::gpsDeviceName>()},
        {.id = PARAM_CRVL_GpsSystemClockOffset,
            .section = &sectionDecoder,
            .shortKey = "CRVGPSCO",
            .longName = "Zeltra Zozuzori GPS System clock offset",
            .type = SettingType::Float,
            .minimum = -1.0,
            .maximum = 1.0,
            .defaultValue = 0.0,
            .unit = "s",
            .field = floatField<&S::gpsClockOffset>()},
        {.id = PARAM_CRVL_GpsNmeaDeviceBaudrate,
            .section = &sectionDecoder,
            .shortKey = "CRVGPSBa",
            .longName = "Zeltra Zozuzori GPS NMEA device baud rate",
            .type = SettingType::Choice,
            .defaultValue = 9600,
            .options = baudRateOptions,
            .unit = "bit/s",
            .field = intField<&S::gpsBaudrate>()},
        {.id = PARAM_CRVL_Decoder_GpsPreciseDelay,
            .section = &sectionDecoder,
            .shortKey = "GpsDelay",
            .longName = "GPS precise delay",
            .type = SettingType::Float,
            .minimum = -0.001,
            .maximum = 0.001,
            .defaultValue = 0.0,
            .unit = "s",
            .field = floatField<&S::gpsPreciseDelay>()},
        {.id = PARAM_CRVL_GpsMeasureReferenceDelay,
            .section = &sectionDecoder,
            .shortKey = "GpsRefDl",
            .longName = "Measure I/O reference delay",
            .type = SettingType::Bool,
            .defaultValue = 0,
            .field = boolField<&S::measureLoopbackDelay>()},
        // Stream protection and signal checks.
        {.id = PARAM_CRVL_PasswordProtectStream,
            .section = &sectionDecoder,
            .shortKey = "CRVLPWP",
            .longName = "Password protect stream",
            .type = SettingType::Bool,
            .defaultValue = 0,
            .field = boolField<&S::protectStream>()},
        {.id = PARAM_CRVL_Key,
            .section = &sectionDecoder,
            .shortKey = "CRVLPWKe",
            .longName = "Stream hash key",
            .type = SettingType::Text,
            .capacity = 32,
            .unit = "32 hexadecimal characters",
            .field = textField<32, &S::activeKey>()},
        // Entry-only texts: they keep their keys but never reach the settings file.
        {.id = NOSAVEPARAM_CRVL_Password,
            .section = &sectionDecoder,
            .shortKey = "CRVLPW",
            .longName = "Password (unsaved)",
            .type = SettingType::Text,
            .capacity = 128,
            .persistent = false,
            .field = textField<128, &S::newPassword>()},
        {.id = NOSAVEPARAM_CRVL_Hash,
            .section = &sectionDecoder,
            .shortKey = "CRVLKE",
            .longName = "Hash key (unsaved)",
            .type = SettingType::Text,
            .capacity = 32,
            .persistent = false,
            .field = textField<32, &S::newKey>()},
        {.id = PARAM_CRVL_FileNotifyReceivingNoStreamEnabled,
            .section = &sectionDecoder,
            .shortKey = "CRVLSCNS",
            .longName = "Write file on stream drop",
            .type = SettingType::Bool,
            .defaultValue = 0,
            .field = boolField<&S::notifyNoStream>()},
        {.id = PARAM_CRVL_FileNotifyReceivingStreamOkEnabled,
            .section = &sectionDecoder,
            .shortKey = "CRVLSCSO",
            .longName = "Write file on stream ok",
            .type = SettingType::Bool,
            .defaultValue = 0,
            .field = boolField<&S::notifyStreamOk>()},
        // Written by the settings transfer while the running decoder holds a stream key.
        {.type = SettingType::Bool, .defaultValue = 0, .persistent = false, .field = boolField<&S::keyAvailable>()},
        // RDS override.
        {.id = PARAM_FM_RdsOverrideOn,
            .section = &sectionRdsOverride,
            .shortKey = "FmRdsOve",
            .longName = "RDS override",
            .type = SettingType::Bool,
            .defaultValue = 0,
            .field = boolField<&S::rdsOverrideOn>()},
        {.id = PARAM_FM_RdsOverride,
            .section = &sectionRdsOverride,
            .shortKey = "FmRdsSrc",
            .longName = "RDS source",
            .type = SettingType::Choice,
            .minimum = -2147483648.0,
            .maximum = 2147483647.0,
            .defaultValue = 0,
            .options = rdsReplacementOptions,
            .acceptUnlisted = true,
            .unit = "override mode",
            .field = intField<&S::rdsOverrideMode>()},
        {.id = PARAM_FM_RdsVolume,
            .section = &sectionRdsOverride,
            .shortKey = "FmRdsVol",
            .longName = "RDS signal volume",
            .type = SettingType::Float,
            .minimum = 2.5,
            .maximum = 9.0,
            .defaultValue = 4.5,
            .unit = "%",
            .field = floatField<&S::rdsLevel>()},
    }};
    // Returned by reference, so the row pointers handed out by the lookups keep pointing at the
    // one table and can be compared or stored without ownership.
    return decls;
}

// True when the row belongs to a section of that name. Sections are compared by name, not by
// address, because the caller of byKey has only text.
bool sameName(const SettingsSection* section, std::string_view name)
{
    // The null test must come first: rows such as the test tone's, the adapter address and
    // keyAvailable set no section, and && stops before the pointer is followed. The comparison is
    // exact, including upper and lower case.
    return section != nullptr && name == section->effectiveName();
}

} // namespace

// Gives a new object the table's defaults. A member that has no row is not reached by this loop
// and needs its own initialiser. Because the constructor is noexcept, an exception while the table
// is built or a default is set would end the program.
DecoderSettings::DecoderSettings() noexcept
{
    // Each row names a different member, so no default written here depends on the order of the
    // rows.
    for (const DecoderSettingDecl& decl : table()) {
        // Called once per row and not once per slot. The row carries its slot count, so a setting
        // with one value per port is handed over as a whole.
        Settings::setDefault(decl, *this);
    }
}

namespace DecoderSettingTable {

// Gives the rows in table order, including those with .persistent = false. A caller that saves
// settings has to leave these out itself.
std::span<const DecoderSettingDecl> all() noexcept
{
    // The array converts to a span without copying. The span stays usable after the call because
    // the table is static.
    return table();
}

// Finds the row and slot that carry a numeric id, by a linear walk. The first match wins, which
// matters for ids that are close together: PARAM_CRVL_Decoder_PORTCOUNT is met on its own row
// before the walk reaches the port row, whose nextId is the same number.
DecoderSettingRef byId(std::int32_t id) noexcept
{
    // Some rows set no id at all, such as multicastInterface and keyAvailable. Turning negative
    // ids away before the walk makes sure that a caller passing -1 for "none" cannot be given one
    // of these rows.
    if (id < 0) {
        // The same empty result as for an unknown id, so callers need only one check.
        return {};
    }
    // Bound by reference on purpose: the result holds the address of the row, and a copy would be
    // gone when the loop moves on.
    for (const DecoderSettingDecl& decl : table()) {
        // A per-port row stands for portSlots settings, so each of its slots is tried before the
        // next row.
        for (int slot = 0; slot < decl.slots; ++slot) {
            // The id is worked out per slot and not read from decl.id, which alone would match
            // only the first port. The later ports take their ids from .nextId, which need not
            // follow on from .id.
            if (Settings::idOf(decl, slot) == id) {
                // The slot goes with the row because the row alone does not say which port is
                // meant. The accessors need it to pick the array element.
                return {&decl, slot};
            }
        }
    }
    // No row has this id. The caller must test for the empty result before it follows the row
    // pointer.
    return {};
}

// Finds a setting by section name and long name. Both are needed because long names repeat:
// "Volume" and "Device ID" each occur in the FM output section and in the demodulated output
// section. It is not noexcept, unlike byId.
DecoderSettingRef byKey(std::string_view section, std::string_view longName)
{
    for (const DecoderSettingDecl& decl : table()) {
        // Checked once per row before any slot name is made, so rows of other sections, and rows
        // without a section, cost only one comparison.
        if (!sameName(decl.section, section)) {
            continue;
        }
        // Per-port rows have a numbered name for each slot, so the name is compared slot by slot.
        for (int slot = 0; slot < decl.slots; ++slot) {
            // The name comes from longNameOf and not from decl.longName, because the per-port rows
            // keep a pattern in .longNameFormat, such as "Subscribe to multicast IP %d", and the
            // port priority row has only that pattern.
            if (Settings::longNameOf(decl, slot) == longName) {
                return {&decl, slot};
            }
        }
    }
    // Reached for an unknown section as well as for an unknown name in a known one. The result
    // does not tell the two apart.
    return {};
}

// Finds a setting by its short key alone. With no section to narrow the search, a short key has to
// be unique in the whole table: a second row with the same key would never be found, because the
// first match wins.
DecoderSettingRef byShortKey(std::string_view shortKey)
{
    for (const DecoderSettingDecl& decl : table()) {
        // Rows without a short key, such as the test tone's, cannot be found this way. The test
        // also keeps a null key from reaching shortKeyOf.
        if (decl.shortKey == nullptr) {
            continue;
        }
        // The per-port keys hold the pattern %02d, which stands for a two-digit number, so
        // "CRVLPo03" has the form of a port key while the raw "CRVLPo%02d" is only its template.
        for (int slot = 0; slot < decl.slots; ++slot) {
            // The whole key is compared, not a prefix. This matters because some keys begin with
            // others: "CRVLPW" is the unsaved password, "CRVLPWP" the protection switch and
            // "CRVLPWKe" the stream hash key.
            if (Settings::shortKeyOf(decl, slot) == shortKey) {
                // A match does not mean the setting may be saved: the unsaved password and hash
                // key have short keys too, so .persistent still has to be looked at.
                return {&decl, slot};
            }
        }
    }
    // An unknown key, for example one read from a file with other settings in it, ends here with
    // the empty result and no error.
    return {};
}

} // namespace DecoderSettingTable
