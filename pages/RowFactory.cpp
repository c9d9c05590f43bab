/*
 * Turns a row declaration and an initial value into a newly allocated row object of the declared
 * class. make() first builds the key and names that many classes share, then switches on the class
 * and casts the declaration's general fields to what that constructor takes. Option tables come
 * from the run-time options or the declaration, list callbacks from the list object, and display
 * histories from the row set's sources. The constructor decides once whether a substitute timing
 * history is needed, and make() relies on that for receiver rows.
 */
#include "pages/RowFactory.h"

#include "foundation/InstanceConfig.h"
#include "foundation/PacketTimingHistory.h"
#include "pages/ListCallbacks.h"
#include "pages/PSoundcardChoice.h"
#include "pages/PageActions.h"
#include "pages/PageRows.h"
#include "pages/PageSources.h"
#include "pages/RunTimeOptions.h"
#include "params/Model.h"
#include "params/PBool.h"
#include "params/PBr.h"
#include "params/PButton.h"
#include "params/PCopy.h"
#include "params/PCrvlReceiver.h"
#include "params/PDec.h"
#include "params/PDisplayText.h"
#include "params/PEnum.h"
#include "params/PFloat.h"
#include "params/PFloatDb.h"
#include "params/PHex.h"
#include "params/PHr.h"
#include "params/PInt.h"
#include "params/PListManager.h"
#include "params/PMpx.h"
#include "params/PString.h"
#include "params/PSubLevel.h"
#include "params/PTilt.h"
#include "params/PWave.h"
#include "params/PZeltraKoekError.h"

#include <stdexcept>

namespace {

// The packet timing history of a row set without an instance: one second of 192 kHz in packets of
// 2,040 samples, enough for the receiver display to draw nothing.
constexpr std::int32_t fallbackHistoryWindow = 192000;
constexpr std::int32_t fallbackHistoryWidth = 2040;

// A null section gives the empty name. The second part is passed on only when the count is exactly
// 2; with any other count it goes in as null, whatever the section holds there.
ParamName nameOf(const SettingsSection* section)
{
    if (section == nullptr) {
        return ParamName();
    }
    return ParamName(section->first, section->count == 2 ? section->second : nullptr);
}

} // namespace

RowFactory::RowFactory(PageRows& rows, const RunTimeOptions& options, ListCallbacks& lists)
    : rows_(rows)
    , options_(options)
    , lists_(lists)
{
    // When the instance is null here, the substitute must exist before the first receiver row,
    // because make() dereferences it without a check. An instance present now must therefore not
    // become null later.
    if (rows_.sources().instance == nullptr) {
        ownTimingHistory_ = std::make_unique<PacketTimingHistory>(fallbackHistoryWindow, fallbackHistoryWidth);
    }
}

// Defined here because destroying the unique_ptr needs the complete PacketTimingHistory, which the
// header only forward-declares.
RowFactory::~RowFactory() = default;

Param* RowFactory::make(const RowDecl& d, const RowValue& initial)
{
    const PageSources& sources = rows_.sources();
    Model* model = sources.model;
    const ParamKey key(d.key.c_str());
    const ParamName section = nameOf(d.section);
    // An empty long name becomes the default ParamName, as a missing section does, and not a name
    // built from an empty text.
    const ParamName longName = d.longName.empty() ? ParamName() : ParamName(d.longName.c_str());
    // Only the Enum case calls this, so the option source has no effect on other classes. Static
    // leaves the switch and takes the declaration's own table.
    auto options = [&]() -> OptionTable {
        switch (d.optionSource) {
        case OptionSource::OutputDevices: return options_.outputDeviceOptions();
        case OptionSource::MonitorDevices: return options_.monitorDeviceOptions();
        case OptionSource::Adapters: return options_.adapterOptions();
        case OptionSource::SerialDevices: return options_.serialDeviceOptions();
        case OptionSource::Static: break;
        }
        return offeredOptions(d.options, d.optionCount);
    };
    auto history
        = [&]() -> OldSamples* { return d.wave == WaveSource::Second ? sources.secondHistory : sources.outputHistory; };

    switch (d.cls) {
    case RowClass::SubLevel: return new PSubLevel(model, d.id, d.level, d.title, section, d.items);
    case RowClass::Heading: return new PHr(model, d.id, d.items.item[0].c_str(), d.level);
    case RowClass::Break: return new PBr(model, d.newLine, d.columnBlock, d.level);
    case RowClass::Bool: return new PBool(model, d.id, asBool(initial), d.level, key, section, longName, d.items);
    case RowClass::String:
        return new PString(model, d.id, d.capacity, asText(initial), key, section, longName, d.items);
    case RowClass::DisplayText: return new PDisplayText(model, d.id, d.capacity, asText(initial), d.items);
    case RowClass::Int: {
        auto* row
            = new PInt(model, d.id, d.kind, static_cast<std::int64_t>(d.minimum), static_cast<std::int64_t>(d.maximum),
                static_cast<std::uint64_t>(d.scale), asInt(initial), key, section, longName, d.items);
        // A state shown in words: its values' names.
        row->valueNames = d.options;
        return row;
    }
    case RowClass::Dec: {
        auto* row = new PDec(model, d.id, static_cast<std::int32_t>(asInt(initial)), key, section, longName, d.items);
        // The range is applied only when it is a real one. With minimum 0 and maximum 0 the test 0
        // > 0 fails, and the row keeps the limits its constructor gave it.
        if (d.maximum > d.minimum) {
            row->minimum = static_cast<std::int64_t>(d.minimum);
            row->maximum = static_cast<std::int64_t>(d.maximum);
        }
        return row;
    }
    case RowClass::Hex: return new PHex(model, d.id, d.level, asInt(initial), key, section, longName, d.items);
    case RowClass::ListManager: {
        ListCallbacks::Callbacks entries = lists_.forList(d.list);
        return new PListManager(model, d.id, d.listFixed, d.listMaximum, static_cast<std::int32_t>(d.scale),
            static_cast<std::int32_t>(asInt(initial)), key, section, longName, d.items.item[0].c_str(),
            std::move(entries.clear), std::move(entries.copy), std::move(entries.enable));
    }
    case RowClass::Float:
        // The initial value is narrowed to float, as RowValues does on a later set. A declared 0.1
        // reads back as about 0.1000000015 in double, yet RowValues::holds still matches it
        // because it narrows both sides.
        return new PFloat(model, d.id, d.kind, static_cast<float>(d.minimum), static_cast<float>(d.maximum),
            static_cast<float>(d.scale), static_cast<float>(asDouble(initial)), d.decimals, static_cast<float>(d.curve),
            key, section, longName, d.items, static_cast<float>(d.resolution));
    case RowClass::FloatDb:
        return new PFloatDb(
            model, d.id, static_cast<float>(asDouble(initial)), d.decimals, key, section, longName, d.items);
    case RowClass::Tilt:
        return new PTilt(model, d.id, static_cast<float>(asDouble(initial)), key, section, longName, d.items);
    case RowClass::Enum:
        // Both branches pass the same arguments, so a change to one call usually belongs in the
        // other.
        if (isSoundcardSource(d.optionSource)) {
            return new PSoundcardChoice(model, d.id, options(), d.acceptUnlisted, static_cast<std::int32_t>(d.scale),
                static_cast<std::int32_t>(asInt(initial)), key, section, longName, d.items);
        }
        return new PEnum(model, d.id, options(), d.acceptUnlisted, static_cast<std::int32_t>(d.scale),
            static_cast<std::int32_t>(asInt(initial)), key, section, longName, d.items);
    case RowClass::Button:
        // The callback copies the action and refers to the row set directly, so a press needs
        // neither the declaration nor this factory, but the row set must still exist.
        return new PButton(
            model, d.id,
            [&rows = rows_, action = d.action](Model&, std::int32_t viewer) { runButtonAction(rows, action, viewer); },
            d.items);
    case RowClass::Wave:
    case RowClass::Mpx: {
        // Only a plain wave looks up its linked row, so that row must have been made already. It
        // gets an empty key and long name even if the declaration has them.
        PWave* display = d.cls == RowClass::Mpx
            ? new PMpx(model, d.id, history(), static_cast<float>(asDouble(initial)))
            : new PWave(model, d.id, ParamKinds::wave, history(), rows_.rowAs<PWave>(d.linkedTo),
                static_cast<float>(asDouble(initial)), ParamKey(), section, ParamName());
        // A display's label says what it shows; one declared without keeps the empty one.
        if (d.items.count > 0) {
            display->items = d.items;
        }
        return display;
    }
    case RowClass::Copy: return new PCopy(model, d.id);
    case RowClass::ReceiverStatus:
        return new PCrvlReceiver(
            model, sources.instance != nullptr ? sources.instance->timingHistory : *ownTimingHistory_);
    case RowClass::MessageList: return new PZeltraKoekError(model);
    }
    // Reached only for a class value with no case above, since each case returns. Leaving out a
    // default label lets compilers warn when a new class is not handled.
    throw std::logic_error("RowFactory: a row of no known class");
}
