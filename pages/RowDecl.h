#pragma once

#include "params/LoginSettingTable.h"
#include "params/ParamItemList.h"
#include "params/ParamKind.h"
#include "rds/RdsSettingTable.h"
#include "settings/DecoderSettingTable.h"
#include "settings/WebSettingTable.h"
#include "tables/OptionEntry.h"
#include "tables/SettingsSections.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <variant>

class Param;
class ParSet;
struct PageSources;

// One row of the pages as data: everything the page builder needs to create the row and
// everything a row walk needs to find and treat it again. The whole page tree is one ordered list
// of these (PageTable); the builder and every walk iterate that list, so no walk can get out of
// step with the build.
//
// Rows of a repeated group (ports, grid boxes, EON entries, accounts, viewers) are separate
// descriptors that carry their entry number; their keys, long names and display texts are already
// formatted with it.

enum class RowClass : std::uint8_t {
    SubLevel, // PSubLevel: a page; `level` is its nesting (0 to 4)
    Heading, // PHr: `level` is its columns (the heading's style)
    Break, // PBr: `newLine`, `columnBlock`, `level` columns
    Bool, // PBool: `level` is its style (0 check box, 1 switch, 2 status lamp)
    String, // PString: `capacity` characters
    DisplayText, // PDisplayText: `capacity` characters
    Int, // PInt of `kind`, `minimum` to `maximum`, normalisation `scale`
    Dec, // PDec: `minimum` to `maximum` (the class's own 0 to 99,999 narrowed where declared)
    Hex, // PHex: `level` hexadecimal digits
    ListManager, // PListManager: `listFixed` entries used at first, `listMaximum` entries
    Float, // PFloat of `kind`, `minimum`, `maximum`, `scale`, `decimals`, `curve`, `resolution`
    FloatDb, // PFloatDb: `decimals`
    Tilt, // PTilt
    Enum, // PEnum over `options` (or a run-time table), `optionCount` offered, `scale`
    Button, // PButton running `action`
    Wave, // PWave of `wave` history; `linkedTo` names its master
    Mpx, // PMpx of `wave` history
    Copy, // PCopy: stands for the row registered under its identifier
    ReceiverStatus, // PCrvlReceiver
    MessageList, // PZeltraKoekError
};

// The parameter kind the class constructs; the walks compare it with the row they meet.
ParamKind kindOf(RowClass cls, ParamKind declaredKind) noexcept;
const char* className(RowClass cls) noexcept;

// Run-time option tables held by the row set: the FM output's sound cards (no card plays the
// default output) and the monitor's (no card plays nothing) are both sound-card rows.
enum class OptionSource : std::uint8_t { Static, OutputDevices, MonitorDevices, Adapters, SerialDevices };

constexpr bool isSoundcardSource(OptionSource source) noexcept
{
    return source == OptionSource::OutputDevices || source == OptionSource::MonitorDevices;
}

// The list a list manager counts; selects its entry callbacks.
enum class ListKind : std::uint8_t { None, DecoderPorts, EonEntries, UserAccounts };

enum class ButtonAction : std::uint8_t {
    None,
    HashStreamPassword,
    ActivateStreamKey,
    ResetRdsGroupCounters,
    LogIn,
    LogOut,
    ApplyAccountChanges,
};

enum class WaveSource : std::uint8_t { None, Output, Second };

// A row's value in the form shared by all classes: switches as bool, whole numbers (PInt family,
// PEnum) as int64, fractional numbers as double, texts as string.
using RowValue = std::variant<std::monostate, bool, std::int64_t, double, std::string>;

// A row value read as the row's kind needs it; a number that is not finite reads as 0.
inline bool asBool(const RowValue& v)
{
    if (const auto* b = std::get_if<bool>(&v)) {
        return *b;
    }
    if (const auto* i = std::get_if<std::int64_t>(&v)) {
        return *i != 0;
    }
    if (const auto* d = std::get_if<double>(&v)) {
        return *d != 0.0;
    }
    if (const auto* s = std::get_if<std::string>(&v)) {
        return !s->empty();
    }
    return false;
}

inline std::int64_t asInt(const RowValue& v)
{
    if (const auto* i = std::get_if<std::int64_t>(&v)) {
        return *i;
    }
    if (const auto* b = std::get_if<bool>(&v)) {
        return *b ? 1 : 0;
    }
    if (const auto* d = std::get_if<double>(&v)) {
        return std::isfinite(*d) ? static_cast<std::int64_t>(std::llround(*d)) : 0;
    }
    return 0;
}

inline double asDouble(const RowValue& v)
{
    if (const auto* d = std::get_if<double>(&v)) {
        return *d;
    }
    return static_cast<double>(asInt(v));
}

inline std::string asText(const RowValue& v)
{
    if (const auto* s = std::get_if<std::string>(&v)) {
        return *s;
    }
    return {};
}

// What a row shows from elsewhere (a status text, the software version, what the encoder sends):
// read for the row's initial value and by the records-to-rows walk, never written back. Rows of a
// declared setting reach their record through `setting` instead, the only road from a row to a
// record.
struct Binding {
    RowValue (*get)(const PageSources&, int entry) = nullptr;
};

// The rights a viewer needs for a row: it is listed for a viewer whose view rights share a bit
// with `mask` and editable for one whose edit rights do. Bit 1 (2) every viewer has; the log-in
// grants bit 0 (1) with the administrator right and bit 2 (4) with the settings right. `level`
// is the view level the row needs to be shown at its level; the row set's level is -1, so no row
// ever is, and listing alone decides what a viewer sees.
struct Access {
    std::int16_t level = 0;
    std::int16_t mask = 4;
};

// Attribute adjustments applied right after the row is registered, in this order: mode,
// persistence, editability, skippability, layout sizes, activity, labels, text-field flags,
// viewer ownership, wave read offset. The row walks re-apply them (they are idempotent).
struct Adjustments {
    std::int8_t mode = -1; // -1: unchanged
    bool notPersistent = false;
    bool persistent = false; // setPersistent(true): a status lamp that is saved after all
    bool notEnabled = false;
    bool notSkippable = false;
    std::int16_t width = -1; // box width in percent; -1 unchanged
    std::int16_t height = -1;
    bool inactive = false; // setActive(false), at the build only
    bool active = false; // setActive(true), at the build and in every walk
    std::int16_t widthFromViewIndex4 = -1; // the width instead while the view index is 4 or more
    bool followEnabledActive = false; // the walks set the active flag to the usable state
    const char* lowLabel = nullptr; // PFloat low end value `lowValue` shown as this text
    float lowValue = 0.0F;
    const char* highLabel = nullptr;
    float highValue = 0.0F;
    float auxScale = 0.0F; // PFloat second display factor; 0 unchanged
    bool markedText = false; // the text field's warning mark, at the build only
    bool password = false; // a password field, hashed with the text of `saltSource`
    std::int32_t saltSource = -1; // identifier of the salt row; resolved to the last row so named
    std::int32_t ownerViewer = -1; // a viewer-only row of this viewer
    std::int32_t readOffset = -1; // PWave reader base
};

// How the row synchronisation decides whether a row can be used. "Row X is on" means: X is usable
// and its value is not zero (false while X is not usable).
enum class Condition : std::uint8_t {
    None,
    StreamHeading, // the stream switch's usable state as the previous pass left it
    BackupReady, // stream on, a backup file named and the backup player on
    GpsCustomDevice, // GPS on and the time source a custom device (-1)
    GpsSystemClock, // GPS on and the time source the system clock (-2)
    GpsNoLock, // GPS on and the lock lamp not on
    StreamKeyLoaded, // stream on and the running decoder holds a stream key
    StreamPasswordTyped, // a password to derive a key from is typed
    StreamKeyTyped, // a key to activate is typed
    OverrideLevel, // the override mode is usable and at least 4 (a level of its own)
    OverrideSettings, // the override mode is usable and at least 2 (RDS replaced)
    OverrideComposite, // the override mode is usable and 3 or 5 (composite-clipped input)
    RadioTextEnabled, // the encoder sends RadioText
    AfMethodA, // the encoder's AF method is 0
    AfMethodB, // the encoder's AF method is 1
    AfMultipleLists, // the encoder's AF method is 2
    EonStored, // the encoder sends EON
    LoginTyped, // the viewer's user name and password rows both hold text
    LoggedIn, // the viewer is logged in
    AccountEditsPending, // some pending protection or account value differs from its committed one
};

struct UsableRule {
    enum class Kind : std::uint8_t {
        Unset, // not declared: refused by the table's own check
        PassOver, // no usable state: the walks pass the row (pages, line breaks, copies)
        Always,
        Never,
        WhenOn, // row `first` is on
        WhenBothOn, // rows `first` and `second` are on
        Special, // `condition`
    };
    Kind kind = Kind::Unset;
    std::int32_t first = -1;
    std::int32_t second = -1;
    Condition condition = Condition::None;

    static constexpr UsableRule passOver() noexcept { return {Kind::PassOver}; }
    static constexpr UsableRule always() noexcept { return {Kind::Always}; }
    static constexpr UsableRule never() noexcept { return {Kind::Never}; }
    static constexpr UsableRule whenOn(std::int32_t id) noexcept { return {Kind::WhenOn, id}; }
    static constexpr UsableRule whenBothOn(std::int32_t a, std::int32_t b) noexcept { return {Kind::WhenBothOn, a, b}; }
    static constexpr UsableRule special(Condition c) noexcept { return {Kind::Special, -1, -1, c}; }
};

// What a row walk does for a row besides its usable state and the builder's adjustments.
enum class SyncExtra : std::uint8_t {
    None,
    AdapterAddress, // after a change of the adapter choice: its IPv4 text into the port's adapter address
    DropoutWindowScale, // display factor = the dropout window's current length
    DropoutOffClamp, // DropoutWindowScale; after an edit, never above the switch-on threshold
    MeasuredLoss, // DropoutWindowScale, then the measured loss as value
    GpsSourceVisibility, // shown and active by the GPS time source (as the builder decides)
    LowBandwidthActive, // active unless the web interface is in low-bandwidth mode
    CurrentRdsData, // value = what the encoder sends now, read within its bounds
    TaLamp, // shown and active while the encoder's TA count-down runs
    PtyOptions, // bound to the programme-type table again
    MethodAActivity, // active up to one past the last filled method-A entry
    EonEntryMark, // a change in the entry marks it used in the EON list
    GroupCount, // value = the count text of the row's group counter
    AccountMark, // a change of a pending account row marks the entry used and checks the account
    ProtectionMark, // a change of the pending protection switch checks every account
    AccountVisibility, // shown and active by protection and the viewer's log-in (account page)
    TypedCredentials, // typing clears the warning marks of the viewer's user name and password
    StatusText, // value = what its binding reads (a status text, the latest ancillary text)
    EffectiveTa, // the encoder's TA is the TA row and the TP row together
};

// A step of the builder that reads other rows (a build-time condition) after the row is added.
using AfterAdd = void (*)(ParSet&, Param&, const struct RowDecl&);

// The declared setting a row shows and edits: one slot of a declaration of the decoder's, the web
// interface's, the log-in's or the RDS encoder's record. The walks reach the record through the declaration, never
// through a binding of their own.
struct RowSetting {
    std::variant<std::monostate, DecoderSettingRef, SettingRef<WebSettings>, SettingRef<LoginState>,
        SettingRef<RdsSettings>>
        ref;

    explicit operator bool() const noexcept { return ref.index() != 0; }
    // The slot of a declaration of record R; null for a row of another record or of none.
    template <typename R> const SettingRef<R>* as() const noexcept { return std::get_if<SettingRef<R>>(&ref); }
};

struct RowDecl {
    RowClass cls = RowClass::Break;
    std::int32_t id = -1;
    std::int16_t entry = -1; // entry number within its group; -1 outside groups
    const SettingsSection* section = nullptr; // the section record current at this row
    std::string key; // short save key
    std::string longName; // settings-file key; empty for rows that are never saved
    ParamItemList items;

    int level = 0; // nesting, columns, style or digits (see RowClass)
    const char* title = nullptr; // SubLevel page title
    bool inMenu = true; // SubLevel: false for a page no menu lists (its rows are edited through copies)
    bool newLine = false; // Break
    bool columnBlock = false; // Break
    ParamKind kind = 0; // Int and Float families
    double minimum = 0.0;
    double maximum = 0.0;
    double scale = 0.0; // normalisation span or scale
    int decimals = 0;
    double curve = 1.0;
    double resolution = 1.0;
    int capacity = 0; // String, DisplayText
    OptionTable options{};
    std::int32_t optionCount = 0;
    bool acceptUnlisted = false;
    OptionSource optionSource = OptionSource::Static;
    ListKind list = ListKind::None;
    int listFixed = 0;
    int listMaximum = 0;
    ButtonAction action = ButtonAction::None;
    WaveSource wave = WaveSource::None;
    std::int32_t linkedTo = -1;

    RowValue initial{}; // the initial value of an unbound row
    Binding bind{};
    RowSetting setting{}; // the declared setting the row shows and edits
    Adjustments adjust{};
    AfterAdd afterAdd = nullptr;

    // The row walks' part.
    UsableRule usable{};
    SyncExtra extra = SyncExtra::None;
    Access access{};
};
