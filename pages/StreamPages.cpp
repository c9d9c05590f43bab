// The stream input page with its port list, the backup player, GPS synchronisation, security and
// stream-state pages, and the RDS override rows that end the security page.

#include "foundation/InstanceConfig.h"
#include "pages/AncillaryText.h"
#include "pages/PageTable.h"
#include "pages/ParSet.h"
#include "pages/StatusTexts.h"
#include "params/PEnum.h"
#include "params/PFloat.h"
#include "params/PString.h"
#include "settings/DecoderSettings.h"
#include "tables/OptionTables.h"
#include "tables/ParamIds.h"

namespace {

using R = RowClass;

// Bounds both the list's maximum and the loop that declares its entries, so the count can't reach
// an entry without rows.
constexpr int portEntries = ParSet::portEntries;

// The dropout rows show shares of the measurement window as seconds of silence: their display
// factor is the window's current length (the window row is declared before them).
void scaleByDropoutWindow(ParSet& set, Param& row, const RowDecl&)
{
    // Works on the current value of the window row, so it needs that row in the set already. With
    // a 60 second window the factor becomes 60, and a stored share of 0.05 shows as 3.0 seconds.
    // If either row is not found as a float, the factor stays as it was.
    const PFloat* window = set.paramAs<PFloat>(PARAM_CRVL_Decoder_BackupPlayerSilenceMeasureTime);
    auto* shown = rowAs<PFloat>(&row);
    if (window != nullptr && shown != nullptr) {
        shown->setAuxValue(window->current());
    }
}

void showMeasuredLoss(ParSet& set, Param& row, const RowDecl& decl)
{
    // The loss is a share of the same window as the thresholds, so it takes the same factor;
    // otherwise the measured seconds could not be compared with the seconds set above them.
    scaleByDropoutWindow(set, row, decl);
    const auto* loss = set.sources().measuredLoss;
    if (auto* shown = rowAs<PFloat>(&row); shown != nullptr && loss != nullptr) {
        // Relaxed order is enough: this is one number for display, and nothing else is read on the
        // strength of it.
        shown->setValue(loss->load(std::memory_order_relaxed));
    }
}

std::int32_t gpsSource(const ParSet& set)
{
    // -1 is the custom device and also the answer while the source row is not in the set. The
    // three rules below therefore treat a missing source as a custom device: path and baud rate
    // shown, clock offset hidden.
    const auto* source = set.paramAs<PEnum>(PARAM_CRVL_GpsNmeaDeviceSelection);
    return source != nullptr ? source->value(kindLive) : -1;
}

// Which GPS rows matter depends on the time source: the device name only for a custom device,
// the clock offset only for the system clock, the baud rate for everything but the system clock.
void showForCustomDevice(ParSet& set, Param& row, const RowDecl&)
{
    row.setShownAndActive(gpsSource(set) == -1);
}
void showForSystemClock(ParSet& set, Param& row, const RowDecl&)
{
    row.setShownAndActive(gpsSource(set) == -2);
}
void showForSerialPort(ParSet& set, Param& row, const RowDecl&)
{
    // Tests for "not the system clock", so the custom device counts as a serial port too. Source
    // -1 shows the path and the baud rate, -2 the clock offset alone, and the other sources the
    // baud rate alone.
    row.setShownAndActive(gpsSource(set) != -2);
}

// The active key is never longer than its 32 hexadecimal characters, whatever the record held.
void terminateActiveKey(ParSet& set, Param&, const RowDecl&)
{
    // Index 32 ends the text after characters 0 to 31, so the buffer must hold at least 33. A
    // shorter key is unaffected, as its own terminator comes first.
    set.sources().decoder->activeKey[32] = '\0';
}

// A status row without a status refresh shows what a refresh before any measurement would.
template <bool StatusTexts::*M> RowValue statusFlagOf(const PageSources& sources, int)
{
    // The member is a template argument, not a run-time one, so that each status field gets a
    // plain function that fits the getter parameter of gpsStatusFlag().
    return sources.status != nullptr ? sources.status->*M : StatusTexts{}.*M;
}
template <std::string StatusTexts::*M> RowValue statusTextOf(const PageSources& sources, int)
{
    // One arm is a member of a temporary, the other an existing text; the conditional yields a
    // string of its own, so the result doesn't point into the temporary.
    return sources.status != nullptr ? sources.status->*M : StatusTexts{}.*M;
}

// The rule passed in, or its default on the GPS switch, is assigned to the row in every case. A
// setUsable() call before these helpers therefore has no effect on their rows.
void gpsStatusFlag(PageTable& t, std::int32_t id, const char* item, RowValue (*get)(const PageSources&, int),
    UsableRule usable = UsableRule::whenOn(PARAM_CRVL_gps_stamping_enabled))
{
    RowDecl& d = t.value(R::Bool, id, "", "", ParamItemList(item));
    d.bind.get = get;
    d.usable = usable;
    d.extra = SyncExtra::StatusText;
    d.adjust.notPersistent = true;
    d.adjust.notEnabled = true;
}

void gpsStatusText(PageTable& t, std::int32_t id, const char* item, RowValue (*get)(const PageSources&, int),
    UsableRule usable = UsableRule::whenOn(PARAM_CRVL_gps_stamping_enabled))
{
    RowDecl& d = t.value(R::String, id, "", "", ParamItemList(item));
    d.capacity = 64;
    d.bind.get = get;
    d.usable = usable;
    d.extra = SyncExtra::StatusText;
    d.adjust.notPersistent = true;
    d.adjust.notEnabled = true;
}

// Fixes the slot at 0, so it can't declare the rows of a list entry. The decimals count places of
// the stored value, not of the text shown: a row stored in other units than it displays needs more
// of them than its format has.
RowDecl& floatRow(PageTable& t, std::int32_t id, const ParamItemList& items, double scale, int decimals)
{
    RowDecl& d = t.setting(R::Float, id, 0, items);
    d.kind = ParamKinds::floatValue;
    d.scale = scale;
    d.decimals = decimals;
    return d;
}

} // namespace

// The table keeps a running state: section, entry and usable rule apply to the rows declared after
// they are set, until they are set again. An assignment to a row's own usable changes that row
// alone. The order of rows matters beyond layout, because the afterAdd hooks look up rows declared
// earlier.
void PageDeclarations::streamPages(PageTable& t)
{
    t.beginPage("Stream input");
    t.setSection(sectionDecoder);
    t.subLevel(ID_SUBLEVEL_CRVL, 1, nullptr, ParamItemList("Crvl"));
    // The stream heading comes before the stream switch: it follows the switch one pass late.
    t.heading(ID_SUBLEVEL_CRVL_PHR, "Crvl", 1).usable = UsableRule::special(Condition::StreamHeading);
    // The special rule belongs to the heading above alone. The stream switch itself must stay
    // usable while it is off, or it could not be turned on again.
    t.setUsable(UsableRule::always());
    t.heading(ID_SUBLEVEL_CRVL_PHR_STREAM_METERBAR, "Stream", 1);
    t.setting(R::Bool, PARAM_CRVL_Decoder_Enabled, 0, ParamItemList("Crvl Enabled|%s")).level = 1;
    // Everything below the stream switch works only while the stream is received.
    t.setUsable(UsableRule::whenOn(PARAM_CRVL_Decoder_Enabled));
    {
        RowDecl& d = t.setting(R::ListManager, PARAM_CRVL_Decoder_PORTCOUNT, 0, ParamItemList("Zozuzori ports|"));
        d.list = ListKind::DecoderPorts;
        d.listFixed = 0;
        d.listMaximum = portEntries;
        d.scale = 128;
    }
    // All eight entries always exist; the list's count decides which are shown and used.
    for (int n = 0; n < portEntries; ++n) {
        t.setEntry(n);
        // The first entry has ids of its own; the others count up from the list's id. For entries
        // 1 to 7 the ports take offsets 1 to 7, the multicast addresses 8 to 14 and the adapters
        // 15 to 21. The blocks touch without a gap: a ninth entry would give its port offset 8,
        // the address of entry 1.
        t.setting(
            R::Dec, n == 0 ? PARAM_CRVL_Decoder_Port : PARAM_CRVL_Decoder_PORTCOUNT + n, n, ParamItemList("Port|%d"));
        t.setting(R::String, n == 0 ? PARAM_CRVL_Decoder_SubscribeMulticastIP : PARAM_CRVL_Decoder_PORTCOUNT + 7 + n, n,
            ParamItemList("Subscribe to multicast IP|%s"));
        {
            RowDecl& d = t.setting(R::Enum,
                n == 0 ? PARAM_CRVL_Decoder_SubscribeMulticastNIC : PARAM_CRVL_Decoder_PORTCOUNT + 14 + n, n,
                ParamItemList("Multicast NIC|%s"));
            // The adapters are known only once the program runs on its host, so the row names a
            // source for its choices instead of a fixed table.
            d.optionSource = OptionSource::Adapters;
            d.scale = 256;
            d.extra = SyncExtra::AdapterAddress;
        }
        // These ids run on from the first entry, so entry 0 needs no special case here.
        t.setting(R::Bool, PARAM_CRVL_Decoder_Port_Priority_0 + n, n, ParamItemList("Priority|%s"));
    }
    // Ends the list: the rows from here on belong to no entry, and the port count no longer
    // decides whether they show.
    t.setEntry(-1);
    // A note that has no effect on reception, so it stays editable while the stream is off; the
    // rule is replaced for this row alone.
    t.setting(R::String, PARAM_NOVST_TITLE_EXTRA_INFO, 0, ParamItemList("Description (for info only)|%s")).usable
        = UsableRule::always();
    floatRow(t, PARAM_CRVL_Decoder_Delay, ParamItemList("Delay|%.3f sec"), 100, 3);
    {
        RowDecl& d = t.value(R::DisplayText, NOSAVEPARAM_CRVL_DECODER_RESAMPLING, "", "",
            ParamItemList("Current relative playback speed|%s"));
        // The longer of the two forms, such as "19000.1 Hz @ 19000 Hz", takes 21 characters.
        d.capacity = 32;
        d.bind.get = statusTextOf<&StatusTexts::resamplingText>;
        d.extra = SyncExtra::StatusText;
    }
    t.heading(ID_SUBLEVEL_CRVL_PHR_STREAM, "Stream", 1);
    t.heading(ID_SUBLEVEL_CRVL_PHR_TOP, "Stream", 1);

    t.beginPage("Backup player");
    t.setUsable(UsableRule::whenOn(PARAM_CRVL_Decoder_Enabled));
    t.heading(ID_SUBLEVEL_CRVL_PHR_BACKUP, "Backup Player", 1);
    t.setting(R::Bool, PARAM_CRVL_Decoder_BackupPlayerOn, 0, ParamItemList("Backup file player|%s"));
    // Follows its own switch: under the page's rule the file would stay usable while the backup
    // player is off.
    t.setting(R::String, PARAM_CRVL_Decoder_BackupFile, 0, ParamItemList("Backup file|%s")).usable
        = UsableRule::whenOn(PARAM_CRVL_Decoder_BackupPlayerOn);
    t.setUsable(UsableRule::special(Condition::BackupReady));
    floatRow(t, PARAM_CRVL_Decoder_BackupTimeout, ParamItemList("Backup timeout|%.0f sec"), 3600, 0);
    {
        RowDecl& d = floatRow(
            t, PARAM_CRVL_Decoder_BackupReset, ParamItemList("Backup rewind to start after|%.2f hours"), 1000, 2);
        // Both ends of the range read as words, because the number would mislead there: 0 shows
        // "always" and 24 shows "never", while 1.5 shows "1.50 hours".
        d.adjust.lowLabel = "always";
        d.adjust.lowValue = 0.0F;
        d.adjust.highLabel = "never";
        d.adjust.highValue = 24.0F;
    }
    t.setting(R::Bool, PARAM_CRVL_Decoder_BackupPlayerForced, 0, ParamItemList("Play backup file now|%s"));
    t.heading(ID_CRVL_HYSTERYSIS, "Short drops detection settings", 1);
    t.setting(R::Bool, PARAM_CRVL_Decoder_BackupPlayerSilenceHyst, 0,
        ParamItemList("Also go to backup player after many short drops|%s"));
    t.setUsable(UsableRule::whenOn(PARAM_CRVL_Decoder_BackupPlayerSilenceHyst));
    // Has to come before the threshold rows and the measured loss, whose hooks take their display
    // factor from it. Declared after them, it would not be found and the factor would not be set.
    floatRow(t, PARAM_CRVL_Decoder_BackupPlayerSilenceMeasureTime, ParamItemList("Measure dropouts over|%.0f seconds"),
        3600, 0);
    floatRow(t, PARAM_CRVL_Decoder_BackupPlayerSilenceMeasureAddSilenceSeconds,
        ParamItemList("Act as if each dropout lasts at least|%.0f seconds"), 3600, 0);
    for (const auto& [id, item] : {
             std::pair{
                 PARAM_CRVL_Decoder_BackupPlayerSilenceOnAbove, "Force backup player on above|%.1f seconds silence"},
             std::pair{PARAM_CRVL_Decoder_BackupPlayerSilenceOffBelow,
                 "Allow turning backup player off below|%.1f seconds silence"},
         }) {
        // The threshold is stored as a share of the window, hence a scale of 1 and four decimals
        // although one decimal is shown. Over 60 seconds the smallest step, 0.0001, is 0.006
        // seconds.
        RowDecl& d = floatRow(t, id, ParamItemList(item), 1, 4);
        d.adjust.lowLabel = "off";
        d.adjust.lowValue = 0.0F;
        d.afterAdd = scaleByDropoutWindow;
        d.extra = SyncExtra::DropoutWindowScale;
    }
    // The switch-off threshold is never left above the switch-on one once a viewer edited it.
    t.declared(PARAM_CRVL_Decoder_BackupPlayerSilenceOffBelow).extra = SyncExtra::DropoutOffClamp;
    floatRow(t, PARAM_CRVL_Decoder_BackupPlayerSilenceMinimumNofDropouts,
        ParamItemList("Minimum number of dropouts to enable backup|%.1f"), 100, 1);
    {
        // No declared setting stands behind this row, so floatRow() can't build it, and its kind
        // and range are given by hand. The range is a share as well: at the maximum of 0.5 a 60
        // second window shows 30.0 seconds.
        RowDecl& d = t.value(
            R::Float, PARAM_CRVL_FEEDBACK_LOSSMEASUREMENT, "", "", ParamItemList("Measured loss|%.1f seconds silence"));
        d.kind = ParamKinds::floatValue;
        d.minimum = 0.0;
        d.maximum = 0.5;
        d.scale = 1;
        d.decimals = 4;
        d.bind.get = [](const PageSources& sources, int) -> RowValue {
            const auto* loss = sources.measuredLoss;
            return static_cast<double>(loss != nullptr ? loss->load(std::memory_order_relaxed) : 0.0F);
        };
        d.adjust.mode = 0;
        d.adjust.notPersistent = true;
        d.adjust.notEnabled = true;
        d.afterAdd = showMeasuredLoss;
        // Takes the row out of the short-drops rule in force here, so that the loss can be watched
        // before that detection is turned on.
        d.usable = UsableRule::whenOn(PARAM_CRVL_Decoder_Enabled);
        d.extra = SyncExtra::MeasuredLoss;
    }
    {
        // The rule is put back before the row is added, because a new row takes the rule in force;
        // otherwise the receiver status would depend on the short-drops switch.
        t.setUsable(UsableRule::whenOn(PARAM_CRVL_Decoder_Enabled));
        RowDecl& d = t.add(R::ReceiverStatus, OUTPUT_CRVLRECEIVER);
        d.items = ParamItemList("|");
        d.adjust.height = 400;
    }
    t.lineBreak(false, true, 1);

    t.beginPage("GPS synchronisation");
    t.setUsable(UsableRule::whenOn(PARAM_CRVL_Decoder_Enabled));
    t.subLevel(ID_SUBLEVEL_CRVL_GPS, 2, nullptr, ParamItemList("GPS"));
    t.heading(ID_OPEN_CRVL_GPS_SFN, "GPS SFN", 1);
    t.heading(ID_OPEN_CRVL_GPS, "SFN synchronization", 1);
    t.setting(R::Bool, PARAM_CRVL_gps_stamping_enabled, 0, ParamItemList("Enable GPS synchronization|%s"));
    // Set only after the GPS switch is declared: the switch follows the stream, and the rows below
    // follow the switch.
    t.setUsable(UsableRule::whenOn(PARAM_CRVL_gps_stamping_enabled));
    t.heading(ID_OPEN_CRVL_GPS_NMEA_PPS, "NMEA", 1);
    {
        // Comes ahead of the path, clock offset and baud rate rows, whose hooks read it through
        // gpsSource(). Declared later, it would not be found, and all three would start out as for
        // a custom device.
        RowDecl& d = t.setting(
            R::Enum, PARAM_CRVL_GpsNmeaDeviceSelection, 0, ParamItemList("GPS NMEA device|%s", "NMEA device|%s"));
        d.optionSource = OptionSource::SerialDevices;
        d.scale = 256;
        d.adjust.mode = 1;
    }
    {
        RowDecl& d = t.setting(R::String, PARAM_CRVL_GpsNmeaDeviceName, 0,
            ParamItemList("Device path (/dev/ttyUSB0, /dev/ttyACM0, /dev/serial/by-id/...)|%s"));
        d.afterAdd = showForCustomDevice;
        d.adjust.mode = 1;
        d.usable = UsableRule::special(Condition::GpsCustomDevice);
        d.extra = SyncExtra::GpsSourceVisibility;
    }
    {
        RowDecl& d = floatRow(
            t, PARAM_CRVL_GpsSystemClockOffset, ParamItemList("System clock offset vs GPS clock|%+.2f s"), 10, 2);
        d.afterAdd = showForSystemClock;
        d.usable = UsableRule::special(Condition::GpsSystemClock);
        d.extra = SyncExtra::GpsSourceVisibility;
    }
    {
        RowDecl& d = t.setting(R::Enum, PARAM_CRVL_GpsNmeaDeviceBaudrate, 0, ParamItemList("Baudrate|%s"));
        d.scale = 256000;
        // Unlike the two rows above, this one keeps the GPS switch as its usable rule; the time
        // source decides only whether it is shown.
        d.afterAdd = showForSerialPort;
        d.adjust.mode = 1;
        d.extra = SyncExtra::GpsSourceVisibility;
    }
    t.heading(ID_OPEN_CRVL_GPS_DELAY, "Delay", 1);
    {
        // The delay is stored in seconds, so seven decimals give the 0.1 microsecond step that the
        // text shows: 0.0000125 reads as 12.5. The escaped bytes are the micro sign in UTF-8. The
        // second escape ends at the "s" because that is no hexadecimal digit; a unit starting with
        // a to f would be swallowed by it.
        RowDecl& d = floatRow(t, PARAM_CRVL_Decoder_GpsPreciseDelay,
            ParamItemList("GPS precise delay|%.1f \xC2\xB5s", "GPS|+%.1f \xC2\xB5s"), 1, 7);
        d.adjust.auxScale = 1000000.0F; // seconds shown as microseconds
    }
    t.setting(R::Bool, PARAM_CRVL_GpsMeasureReferenceDelay, 0, ParamItemList("Measure I/O loopback delay|%s"));
    t.heading(ID_OPEN_CRVL_GPS_STATUS, "Status", 1);
    gpsStatusFlag(t, NOSAVEPARAM_has_gps_lock, "GPS lock|%s", statusFlagOf<&StatusTexts::gpsLock>);
    // The exception among the texts: it matters while there is no lock, so it takes a condition of
    // its own and not the rule that the lock flag is on.
    gpsStatusText(t, NOSAVEPARAM_has_gps_no_lock, "Time to lock|%s", statusTextOf<&StatusTexts::gpsNoLockText>,
        UsableRule::special(Condition::GpsNoLock));
    gpsStatusFlag(t, NOSAVEPARAM_has_gps_streamtime, "Stream time|%s", statusFlagOf<&StatusTexts::gpsStreamTimeOk>);
    // This flag and text, and the three pairs after it, work alike: the text's rule names the
    // flag's id beside the GPS switch, so a text left from an earlier measurement is not usable
    // once its flag drops.
    gpsStatusText(t, NOSAVEPARAM_has_streamtime_timestamp, "Stream GPS data|%s",
        statusTextOf<&StatusTexts::streamTimeText>,
        UsableRule::whenBothOn(PARAM_CRVL_gps_stamping_enabled, NOSAVEPARAM_has_gps_streamtime));
    gpsStatusFlag(t, NOSAVEPARAM_has_nmea_timestamps, "GPS NMEA lock|%s", statusFlagOf<&StatusTexts::nmeaTimestampsOk>);
    gpsStatusText(t, NOSAVEPARAM_has_nmea_timestamps_timestamp, "GPS NMEA data|%s",
        statusTextOf<&StatusTexts::nmeaTimestampText>,
        UsableRule::whenBothOn(PARAM_CRVL_gps_stamping_enabled, NOSAVEPARAM_has_nmea_timestamps));
    gpsStatusFlag(t, NOSAVEPARAM_has_gps_1pps, "GPS pulse lock|%s", statusFlagOf<&StatusTexts::gps1ppsOk>);
    gpsStatusText(t, NOSAVEPARAM_has_gps_1pps_speed, "GPS 1 PPS pulses|%s",
        statusTextOf<&StatusTexts::gps1ppsSpeedText>,
        UsableRule::whenBothOn(PARAM_CRVL_gps_stamping_enabled, NOSAVEPARAM_has_gps_1pps));
    // Needs the loopback measurement switched on as well as GPS, since without it there is no
    // delay to lock to.
    gpsStatusFlag(t, NOSAVEPARAM_has_gps_delay, "I/O loopback delay lock|%s", statusFlagOf<&StatusTexts::gpsDelayOk>,
        UsableRule::whenBothOn(PARAM_CRVL_gps_stamping_enabled, PARAM_CRVL_GpsMeasureReferenceDelay));
    gpsStatusText(t, NOSAVEPARAM_has_gps_delay_time, "I/O loopback delay|%s", statusTextOf<&StatusTexts::gpsDelayText>,
        UsableRule::whenBothOn(PARAM_CRVL_gps_stamping_enabled, NOSAVEPARAM_has_gps_delay));
    // The last two texts have no flag of their own, so the helper's default rule on the GPS switch
    // is enough.
    gpsStatusText(t, NOSAVEPARAM_gps_resampleInfo, "Resample factor|%s", statusTextOf<&StatusTexts::gpsResampleInfo>);
    gpsStatusText(t, NOSAVEPARAM_gps_bufferFillingInfo, "Current buffer filling|%s",
        statusTextOf<&StatusTexts::gpsBufferFillingInfo>);

    t.beginPage("Security and stream state");
    // Lifts the stream rule, so that the key can be set up before the stream is switched on; the
    // signal checks further down put it back.
    t.setUsable(UsableRule::always());
    t.subLevel(ID_SUBLEVEL_CRVL_SECURITY, 2, nullptr, ParamItemList("Security"));
    t.heading(ID_OPEN_CRVL_SECURITY_TOP, "Password Protected Stream", 1);
    t.heading(ID_OPEN_CRVL_SECURITY, "Password protect stream", 1);
    {
        RowDecl& d = t.setting(R::Bool, PARAM_CRVL_PasswordProtectStream, 0,
            ParamItemList("Password protect stream|%s", "Protect stream|%s"));
        // Acts on the decoder's record, not on this row. It hangs here because the row that shows
        // the key is declared next, and the text has to be ended before that row reads it.
        d.afterAdd = terminateActiveKey;
        d.usable = UsableRule::special(Condition::StreamKeyLoaded);
    }
    // The active key changes only through the two buttons or the settings file, never by typing.
    {
        RowDecl& d = t.setting(R::String, PARAM_CRVL_Key, 0, ParamItemList("Active hash|%s", "Active|%s"));
        d.adjust.notEnabled = true;
        d.usable = UsableRule::whenOn(PARAM_CRVL_PasswordProtectStream);
    }
    // Entry fields: consumed and emptied by the buttons beside them, never saved. The typed stream
    // password is a secret: viewers see stars, never the text.
    {
        // The items are one label from long to short, each with its format after the bar.
        RowDecl& d = t.setting(
            R::String, NOSAVEPARAM_CRVL_Password, 0, ParamItemList("New password|%s", "Password|%s", "Pwd|%s"));
        d.adjust.mode = 0;
        d.adjust.password = true;
    }
    {
        // A key is set in two steps: this button turns the typed password into a hash, and the one
        // further down activates a hash. Whoever already has the hash can type it into the field
        // between them and skip the first step.
        RowDecl& d = t.value(R::Button, NOSAVEPARAM_CRVL_Password_Apply, "", "", ParamItemList("Password to hash|"));
        d.action = ButtonAction::HashStreamPassword;
        d.usable = UsableRule::special(Condition::StreamPasswordTyped);
    }
    t.setting(R::String, NOSAVEPARAM_CRVL_Hash, 0, ParamItemList("New hash|%s", "Hash|%s")).adjust.mode = 0;
    {
        RowDecl& d = t.value(R::Button, NOSAVEPARAM_CRVL_Hash_Apply, "", "", ParamItemList("Activate hash|"));
        d.action = ButtonAction::ActivateStreamKey;
        d.usable = UsableRule::special(Condition::StreamKeyTyped);
    }
    // Back to the stream rule: the files on stream drop and stream return, and the two states
    // below, concern a stream being received.
    t.setUsable(UsableRule::whenOn(PARAM_CRVL_Decoder_Enabled));
    t.heading(ID_OPEN_CRVL_SIGNALCHECKS, "Signal checks", 1);
    t.setting(
        R::Bool, PARAM_CRVL_FileNotifyReceivingNoStreamEnabled, 0, ParamItemList("Create file on stream drop|%s"));
    t.setting(R::Bool, PARAM_CRVL_FileNotifyReceivingStreamOkEnabled, 0, ParamItemList("Create file on stream ok|%s"));
    // Both rows are built alike; the third element of each tuple picks the names and the getter
    // together, so that a state is never shown with the other row's words.
    for (const auto& [id, item, state] : {
             std::tuple{PARAM_CRVL_FEEDBACK_STREAM_STATUS, "Stream state|%d", true},
             std::tuple{PARAM_CRVL_FEEDBACK_AUDIO_PLAYING_NOW, "FM output plays|%d", false},
         }) {
        RowDecl& d = t.value(R::Int, id, "", "", ParamItemList(item));
        // In words on the pages; the number for the control APIs and the scripts that read it.
        d.options = state ? OptionTable(streamStateNames) : OptionTable(outputStateNames);
        d.kind = ParamKinds::integer;
        d.minimum = 0;
        d.maximum = 2;
        d.scale = 16;
        // The unary plus turns each lambda into a plain function pointer, which gives both arms
        // one type. Neither captures anything; without an instance both report state 0.
        d.bind.get = state ? +[](const PageSources& sources, int) -> RowValue {
            const auto* instance = sources.instance;
            return static_cast<std::int64_t>(instance != nullptr ? instance->timingHistory.streamState.load() : 0);
        }
        : +[](const PageSources& sources, int) -> RowValue {
              const auto* instance = sources.instance;
              return static_cast<std::int64_t>(instance != nullptr ? instance->timingHistory.outputState.load() : 0);
          };
        d.adjust.mode = 0;
        d.adjust.notPersistent = true;
        d.adjust.notEnabled = true;
        d.extra = SyncExtra::StatusText;
    }

    t.access(ID_SUBLEVEL_CRVL, 0, 2); // the stream page itself is listed for every viewer
    t.access(PARAM_NOVST_TITLE_EXTRA_INFO, 3);
    // The ids all name rows declared above, so this stays at the end of the function.
    for (const std::int32_t id :
        {ID_SUBLEVEL_CRVL_PHR_STREAM_METERBAR, PARAM_CRVL_Decoder_PORTCOUNT, NOSAVEPARAM_CRVL_DECODER_RESAMPLING,
            ID_SUBLEVEL_CRVL_PHR_STREAM, ID_SUBLEVEL_CRVL_PHR_TOP, ID_CRVL_HYSTERYSIS, ID_OPEN_CRVL_GPS_SFN}) {
        t.access(id, 100);
    }
}

// Independent of the stream switch: the page starts from a rule that is always on, and the rows
// that depend on the override name their own conditions.
void PageDeclarations::rdsOverridePage(PageTable& t)
{
    t.beginPage("RDS override");
    t.setSection(sectionRdsOverride);
    t.setUsable(UsableRule::always());
    t.heading(ID_OPEN_RDS_OVERRIDE, "RDS", 1);
    t.heading(ID_OPEN_RDS_OVERRIDE_CONFIG, "Override incoming RDS", 1);
    t.setting(R::Bool, PARAM_FM_RdsOverrideOn, 0, ParamItemList("RDS override|%s"));
    {
        RowDecl& d = t.setting(R::Enum, PARAM_FM_RdsOverride, 0, ParamItemList("Override RDS (read the warnings!)|%s"));
        d.scale = 64;
        d.usable = UsableRule::whenOn(PARAM_FM_RdsOverrideOn);
    }
    {
        RowDecl& d = floatRow(t, PARAM_FM_RdsVolume, ParamItemList("RDS injection level|%.1f%%"), 100, 1);
        d.adjust.followEnabledActive = true;
        d.usable = UsableRule::special(Condition::OverrideLevel);
    }
    {
        RowDecl& d = t.heading(ID_OPEN_RDS_OVERRIDE_RDS_SETTINGS, "RDS settings", 1);
        d.adjust.followEnabledActive = true;
        d.usable = UsableRule::special(Condition::OverrideSettings);
    }
    {
        RowDecl& d = t.value(R::DisplayText, ID_OPEN_RDS_OVERRIDE_TEXT, "", "", ParamItemList("WARNING|%s"));
        d.capacity = 256;
        // initial also takes numbers, as the wave displays use it, so the text is wrapped in
        // std::string to select the text form explicitly.
        d.initial = std::string("Replacing or removing the RDS signal may lead to loss of loudness. ONLY USE THIS IF "
                                "YOU KNOW WHAT YOU ARE DOING.");
    }
    {
        RowDecl& d = t.value(
            R::DisplayText, ID_OPEN_RDS_OVERRIDE_TEXT_ACTIVE, "", "", ParamItemList("WARNING: REDUCED AUDIO LEVEL|%s"));
        // The text below is 223 characters long; a longer wording may need this raised too.
        d.capacity = 256;
        d.initial = std::string("Composite clipping fits audio in gaps in the RDS signal to maximize loudness.\n"
                                "Removing or replacing the RDS signal creates overshoots, so we need to lower the "
                                "audio level. Expect to lose about 3% (0.3 dBr) modulation power.");
        d.adjust.followEnabledActive = true;
        d.adjust.markedText = true;
        d.usable = UsableRule::special(Condition::OverrideComposite);
    }
    // Covers the headings and the two warnings; the switch, the choice and the injection level are
    // left out and keep the access they were declared with.
    for (const std::int32_t id : {ID_OPEN_RDS_OVERRIDE, ID_OPEN_RDS_OVERRIDE_CONFIG, ID_OPEN_RDS_OVERRIDE_RDS_SETTINGS,
             ID_OPEN_RDS_OVERRIDE_TEXT, ID_OPEN_RDS_OVERRIDE_TEXT_ACTIVE}) {
        t.access(id, 100);
    }
}

void PageDeclarations::closingRows(PageTable& t)
{
    t.beginPage("Closing rows");
    {
        RowDecl& d = t.value(R::DisplayText, NOSAVEPARAM_GPO, "", "", ParamItemList("Last received ancillary data|%s"));
        d.capacity = 128;
        // Returns a string in both cases: without an ancillary source the row is empty.
        d.bind.get = [](const PageSources& sources, int) -> RowValue {
            return sources.ancillary != nullptr ? sources.ancillary->text() : std::string();
        };
        // Stays usable with the stream off, so the last data received can still be read then.
        d.usable = UsableRule::always();
        d.extra = SyncExtra::StatusText;
    }
    {
        RowDecl& d = t.add(R::MessageList, ID_ZELTRA_KOEK_ERRORS);
        d.items = ParamItemList("|");
        // As the stream state: the messages tell it (an outage, a stream back) and may carry the
        // stream key ("New authentication key"), so under protection they need the settings right.
        d.access = {100, 4};
    }
    t.access(NOSAVEPARAM_GPO, 100);
}
