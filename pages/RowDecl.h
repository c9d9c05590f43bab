#pragma once

#include "params/ParamItemList.h"
#include "params/ParamKind.h"
#include "settings/SettingDecl.h"
#include "tables/OptionEntry.h"
#include "tables/SettingsSections.h"

#include <cstdint>
#include <string>
#include <variant>

class Param;
class ParSet;
struct PageData;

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

// Run-time option tables held by the row set.
enum class OptionSource : std::uint8_t { Static, OutputDevices, Adapters };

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

// Where a row's value lives outside the row: read for the row's initial value, written back by the
// rows-to-model walk. `set` is null for rows that only show a value. Rows of a decoder setting
// reach it through `setting` instead.
struct Binding {
    RowValue (*get)(const PageData&, int entry) = nullptr;
    void (*set)(PageData&, int entry, const RowValue&) = nullptr;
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
    bool inactive = false; // setActive(false)
    bool followEnabledActive = false; // the walks set the active flag to the usable state
    const char* lowLabel = nullptr; // PFloat low end value `lowValue` shown as this text
    float lowValue = 0.0F;
    const char* highLabel = nullptr;
    float highValue = 0.0F;
    float auxScale = 0.0F; // PFloat second display factor; 0 unchanged
    bool markedText = false; // the text field's warning mark
    bool password = false; // a password field, hashed with the text of `saltSource`
    std::int32_t saltSource = -1; // identifier of the salt row; resolved to the last row so named
    std::int32_t ownerViewer = -1; // a viewer-only row of this viewer
    std::int32_t readOffset = -1; // PWave reader base
};

// A step of the builder that reads other rows (a build-time condition) after the row is added.
using AfterAdd = void (*)(ParSet&, Param&, const struct RowDecl&);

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
    SettingRef setting{}; // the decoder setting the row shows and edits
    Adjustments adjust{};
    AfterAdd afterAdd = nullptr;

    // Saved to the settings file: has a key name and is not made non-persistent (the class may
    // still refuse, e.g. a status lamp).
    bool declaredPersistent() const noexcept;
};
