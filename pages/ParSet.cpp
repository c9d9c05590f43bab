#include "pages/ParSet.h"
#include "pages/SettingRows.h"

#include "foundation/InstanceConfig.h"
#include "foundation/Logger.h"
#include "foundation/PacketTimingHistory.h"
#include "pages/PageActions.h"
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
#include "params/SettingsFileCheck.h"
#include "rds/RdsEncoder.h"
#include "settings/DecoderSettings.h"
#include "tables/ParamIds.h"

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace {

// The packet timing history of a row set without an instance: one second of 192 kHz in packets of
// 2,040 samples, enough for the receiver display to draw nothing.
constexpr std::int32_t fallbackHistoryWindow = 192000;
constexpr std::int32_t fallbackHistoryWidth = 2040;

ParamName nameOf(const SettingsSection* section)
{
    if (section == nullptr) {
        return ParamName();
    }
    return ParamName(section->first, section->count == 2 ? section->second : nullptr);
}

} // namespace

ParSet::ParSet(PageSources sources)
    : ParSet(std::move(sources), pageTable())
{
}

ParSet::ParSet(PageSources sources, const PageTable& table)
    : sources_(std::move(sources))
    , table_(table)
{
    if (sources_.model == nullptr || sources_.decoder == nullptr || sources_.common == nullptr
        || sources_.rds == nullptr || sources_.rdsSettings == nullptr) {
        throw std::invalid_argument("ParSet: the model, the decoder settings, the parameter root, the RDS "
                                    "encoder and its settings are required");
    }
    rightsA.fill(-1);
    rightsB.fill(-1);
    loggedIn.fill(false);
    pageDirty.setAll(true);
    redraw.store(true, std::memory_order_relaxed);
    if (sources_.instance == nullptr) {
        ownTimingHistory_ = std::make_unique<PacketTimingHistory>(fallbackHistoryWindow, fallbackHistoryWidth);
    }
    build();
    // Every row gets the viewers' rights (all of them, until a log-in says otherwise).
    syncAccessAsInternalUser();
}

ParSet::~ParSet()
{
    std::lock_guard lock(rowsMutex_);
    // Row order, one by one: never through the registry, which does not hold every row.
    for (auto& row : owned_) {
        row.reset();
    }
    owned_.clear();
}

void ParSet::build()
{
    std::lock_guard lock(rowsMutex_);
    // The encoder's settings as they stand now: every RDS row starts from them.
    const auto rds = std::make_unique<RdsSettings>(sources_.rds->settings());
    PageData data{sources_, *this, *rds};
    owned_.reserve(table_.size());
    for (const RowDecl& decl : table_.rows()) {
        owned_.emplace_back(makeRow(decl, data));
        Param& row = *owned_.back();
        row.widgetHook();
        addRow(&row, static_cast<int>(owned_.size() - 1));
        adjust(row, decl, true, viewIndex);
        if (decl.afterAdd != nullptr) {
            decl.afterAdd(*this, row, decl);
        }
    }
    builtRowCount_ = owned_.size();
    lists_.showFirstEntries();
}

Param* ParSet::makeRow(const RowDecl& d, const PageData& data)
{
    Model* model = sources_.model;
    RowValue initial = d.initial;
    if (d.setting) {
        initial = SettingRows::value(d.setting, sources_);
    } else if (d.bind.get != nullptr) {
        initial = d.bind.get(data, d.entry);
    }
    const ParamKey key(d.key.c_str());
    const ParamName section = nameOf(d.section);
    const ParamName longName = d.longName.empty() ? ParamName() : ParamName(d.longName.c_str());
    auto options = [&]() -> OptionTable {
        switch (d.optionSource) {
        case OptionSource::OutputDevices: return options_.outputDeviceOptions();
        case OptionSource::Adapters: return options_.adapterOptions();
        case OptionSource::Static: break;
        }
        return offeredOptions(d.options, d.optionCount);
    };
    auto history = [&]() -> OldSamples* {
        return d.wave == WaveSource::Second ? sources_.secondHistory : sources_.outputHistory;
    };

    switch (d.cls) {
    case RowClass::SubLevel: return new PSubLevel(model, d.id, d.level, d.title, section, d.items);
    case RowClass::Heading: return new PHr(model, d.id, d.items.item[0].c_str(), d.level);
    case RowClass::Break: return new PBr(model, d.newLine, d.columnBlock, d.level);
    case RowClass::Bool: return new PBool(model, d.id, asBool(initial), d.level, key, section, longName, d.items);
    case RowClass::String:
        return new PString(model, d.id, d.capacity, asText(initial), key, section, longName, d.items);
    case RowClass::DisplayText: return new PDisplayText(model, d.id, d.capacity, asText(initial), d.items);
    case RowClass::Int:
        return new PInt(model, d.id, d.kind, static_cast<std::int64_t>(d.minimum), static_cast<std::int64_t>(d.maximum),
            static_cast<std::uint64_t>(d.scale), asInt(initial), key, section, longName, d.items);
    case RowClass::Dec: {
        auto* row = new PDec(model, d.id, static_cast<std::int32_t>(asInt(initial)), key, section, longName, d.items);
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
        return new PFloat(model, d.id, d.kind, static_cast<float>(d.minimum), static_cast<float>(d.maximum),
            static_cast<float>(d.scale), static_cast<float>(asDouble(initial)), d.decimals, static_cast<float>(d.curve),
            key, section, longName, d.items, static_cast<float>(d.resolution));
    case RowClass::FloatDb:
        return new PFloatDb(
            model, d.id, static_cast<float>(asDouble(initial)), d.decimals, key, section, longName, d.items);
    case RowClass::Tilt:
        return new PTilt(model, d.id, static_cast<float>(asDouble(initial)), key, section, longName, d.items);
    case RowClass::Enum:
        return new PEnum(model, d.id, options(), d.acceptUnlisted, static_cast<std::int32_t>(d.scale),
            static_cast<std::int32_t>(asInt(initial)), key, section, longName, d.items);
    case RowClass::Button:
        return new PButton(
            model, d.id,
            [this, action = d.action](Model&, std::int32_t viewer) { runButtonAction(*this, action, viewer); },
            d.items);
    case RowClass::Wave:
        return new PWave(model, d.id, ParamKinds::wave, history(), paramAs<PWave>(d.linkedTo),
            static_cast<float>(asDouble(initial)), ParamKey(), section, ParamName());
    case RowClass::Mpx: return new PMpx(model, d.id, history(), static_cast<float>(asDouble(initial)));
    case RowClass::Copy: return new PCopy(model, d.id);
    case RowClass::ReceiverStatus:
        return new PCrvlReceiver(
            model, sources_.instance != nullptr ? sources_.instance->timingHistory : *ownTimingHistory_);
    case RowClass::MessageList: return new PZeltraKoekError(model);
    }
    throw std::logic_error("ParSet: a row of no known class");
}

void ParSet::adjust(Param& row, const RowDecl& d, bool atBuild, int level)
{
    const Adjustments& a = d.adjust;
    if (a.mode >= 0) {
        row.setMode(a.mode);
    }
    if (a.notPersistent) {
        row.setPersistent(false);
    }
    if (a.persistent) {
        row.setPersistent(true);
    }
    if (a.notEnabled) {
        row.setEnabled(false);
    }
    if (a.notSkippable) {
        row.setSkippable(false);
    }
    if (a.width >= 0) {
        row.boxWidth = a.widthFromViewIndex4 >= 0 && level >= 4 ? a.widthFromViewIndex4 : a.width;
    }
    if (a.height >= 0) {
        row.boxHeight = a.height;
    }
    if (a.inactive && atBuild) {
        row.setActive(false);
    }
    if (a.active) {
        row.setActive(true);
    }
    if (auto* number = dynamic_cast<PFloat*>(&row)) {
        // The end labels announce themselves to every viewer: given once.
        if (a.lowLabel != nullptr && atBuild) {
            number->setLowEnd(a.lowValue, a.lowLabel);
        }
        if (a.highLabel != nullptr && atBuild) {
            number->setHighEnd(a.highValue, a.highLabel);
        }
        if (a.auxScale != 0.0F) {
            number->setAuxValue(a.auxScale);
        }
    }
    if (a.markedText && atBuild) {
        if (auto* field = dynamic_cast<ParamTextfield*>(&row)) {
            field->warning.store(true, std::memory_order_relaxed);
        }
    }
    if (a.password) {
        if (auto* text = dynamic_cast<PString*>(&row)) {
            text->passwordFlag.store(true, std::memory_order_relaxed);
            text->setSaltSource(paramAs<PString>(a.saltSource));
        }
    }
    if (a.ownerViewer >= 0) {
        row.onlyForViewer = true;
        row.onlyViewer = a.ownerViewer;
    }
    if (a.readOffset >= 0) {
        if (auto* wave = dynamic_cast<PWave*>(&row)) {
            wave->readerBase = a.readOffset;
        }
    }
}

bool ParSet::matches(const RowDecl& decl, const Param& row) noexcept
{
    return row.id == decl.id && row.kind == kindOf(decl.cls, decl.kind);
}

void ParSet::reportWalkFault(std::size_t position, const char* what) const
{
    if (sources_.logger != nullptr) {
        sources_.logger->log(ZozuzoriLogger::LOG_ERROR,
            "Pages: the rows are out of step with their declarations ({} at {}); the walk stopped", what, position);
    } else {
        std::fprintf(stderr, "Pages: the rows are out of step with their declarations (%s at %zu)\n", what, position);
    }
}

std::vector<SettingsProblem> ParSet::checkSettingsFile(IniMap& map) const
{
    std::lock_guard lock(rowsMutex_);
    return ::checkSettingsFile(*this, builtRowCount_, map, sources_.logger);
}

void ParSet::connect(SettingsStore& store)
{
    store.rowCount = builtRowCount_;
    store.rowsMutex = &rowsMutex_;
    store.maxFileBytes = maxSettingsFileBytes;
}
