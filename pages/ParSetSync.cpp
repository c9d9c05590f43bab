// The row synchronisation: one walk over the rows in page order, run in one of five modes, each
// reading from every row's declaration the part it needs (what the row is bound to, when it is
// usable, which rights it needs, which extra step it takes). No walk has a row list of its own, so
// a row added to a page's declarations is walked by every mode, in its place.

#include "pages/AccountPageRows.h"
#include "pages/ParSet.h"
#include "pages/RowValues.h"
#include "pages/SettingRows.h"
#include "params/PEnum.h"
#include "params/PFloat.h"
#include "params/PListManager.h"
#include "settings/DecoderSettings.h"
#include "tables/OptionTables.h"
#include "tables/ParamIds.h"

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int methodAEntries = 25;

// The extra steps that look at a group of rows once all of them were passed.
bool isGroupStep(SyncExtra extra)
{
    switch (extra) {
    case SyncExtra::EonEntryMark:
    case SyncExtra::AccountMark: return true;
    default: return false;
    }
}

// Extra steps that give the row its value themselves.
bool setsValue(SyncExtra extra)
{
    switch (extra) {
    case SyncExtra::CurrentRdsData:
    case SyncExtra::StatusText:
    case SyncExtra::GroupCount:
    case SyncExtra::MeasuredLoss: return true;
    default: return false;
    }
}

template <std::size_t N> void copyBounded(std::array<char, N>& field, std::string_view text)
{
    field.fill('\0');
    text.substr(0, N - 1).copy(field.data(), N - 1);
}

} // namespace

// The rows of a group whose rule runs once all of them were passed (a programme code with its
// switch, an EON entry, an account), and whether any of them changed.
struct ParSet::WalkGroup {
    SyncExtra step = SyncExtra::None;
    int entry = -1;
    bool marked = false;
};

// What one walk keeps between rows.
struct ParSet::WalkState {
    WalkState(RequestContext& ctx, WalkMode walkMode)
        : mode(walkMode)
        , context(ctx)
    {
    }

    const WalkMode mode;
    RequestContext& context;
    int methodALimit = -1; // -1: not yet counted in this walk
    bool protectionEdited = false;
    WalkGroup group; // the group whose rows the walk is passing
    std::vector<WalkGroup> passed; // groups whose rows were all passed, in walk order
};

RequestContext ParSet::internalContext() const
{
    std::lock_guard lock(rowsMutex_);
    RequestContext context;
    context.viewIndex = viewIndex;
    context.rightsA = rightsA;
    context.rightsB = rightsB;
    return context;
}

bool ParSet::syncRowStates(RequestContext& context)
{
    return walk(context, WalkMode::States);
}

bool ParSet::refreshRowStatesAfterEdit(RequestContext& context)
{
    return walk(context, WalkMode::StatesAfterEdit);
}

bool ParSet::syncWithModel(RequestContext& context)
{
    return walk(context, WalkMode::ToModel);
}

bool ParSet::syncValuesFromModel(RequestContext& context)
{
    return walk(context, WalkMode::FromModel);
}

bool ParSet::syncAccess(RequestContext& context)
{
    return walk(context, WalkMode::Access);
}

bool ParSet::syncAsInternalUser()
{
    std::lock_guard lock(rowsMutex_);
    RequestContext context = internalContext();
    return syncRowStates(context);
}

bool ParSet::syncAccessAsInternalUser()
{
    std::lock_guard lock(rowsMutex_);
    RequestContext context = internalContext();
    return syncAccess(context);
}

bool ParSet::syncValuesAsInternalUser()
{
    std::lock_guard lock(rowsMutex_);
    RequestContext context = internalContext();
    return syncValuesFromModel(context);
}

bool ParSet::syncWithModel()
{
    std::lock_guard lock(rowsMutex_);
    RequestContext context = internalContext();
    return syncWithModel(context);
}

bool ParSet::refreshRowStatesAfterEdit()
{
    std::lock_guard lock(rowsMutex_);
    RequestContext context = internalContext();
    return refreshRowStatesAfterEdit(context);
}

bool ParSet::rowsMatchTable() const
{
    const auto& list = rows();
    const auto& decls = table_.rows();
    if (list.size() != builtRowCount_ || decls.size() != builtRowCount_) {
        reportWalkFault(list.size(), "row count");
        return false;
    }
    for (std::size_t i = 0; i < builtRowCount_; ++i) {
        if (!matches(decls[i], *list[i].param)) {
            reportWalkFault(i, "row");
            return false;
        }
    }
    return true;
}

bool ParSet::walk(RequestContext& context, WalkMode mode)
{
    std::lock_guard lock(rowsMutex_);
    // All or nothing: a walk over rows that are not their declarations would write every value
    // into the wrong record.
    if (!rowsMatchTable()) {
        return false;
    }
    context.rowCount = 0;
    context.cursor = 0;
    context.viewIndex = viewIndex;
    WalkState state(context, mode);
    const auto& list = rows();
    const auto& decls = table_.rows();
    for (; context.cursor < builtRowCount_; ++context.cursor, ++context.rowCount) {
        const RowDecl& decl = decls[context.cursor];
        if (decl.section != nullptr) {
            context.section = decl.section;
        }
        syncRow(state, decl, *list[context.cursor].param);
    }
    // The groups' rules run once every row was passed: marking an entry of a list in use shows
    // and hides the list's entries, which clears their change marks, so no entry may be marked
    // before every entry's marks were taken.
    state.passed.push_back(state.group);
    for (const WalkGroup& group : state.passed) {
        flushGroup(state, group);
    }
    return true;
}

void ParSet::syncRow(WalkState& state, const RowDecl& decl, Param& row)
{
    // A group ends where a row of another group comes.
    if (isGroupStep(decl.extra) && (decl.extra != state.group.step || decl.entry != state.group.entry)) {
        if (state.group.step != SyncExtra::None) {
            state.passed.push_back(state.group);
        }
        state.group = {decl.extra, decl.entry, false};
    }
    switch (state.mode) {
    case WalkMode::Access:
        row.applyAccessLevels(decl.access.level, state.context.viewIndex, decl.access.mask,
            Param::Rights(state.context.rightsA), Param::Rights(state.context.rightsB));
        break;
    case WalkMode::States:
    case WalkMode::StatesAfterEdit: applyUsable(state, decl, row); break;
    case WalkMode::ToModel: rowToModel(decl, row); break;
    case WalkMode::FromModel: rowFromModel(state, decl, row); break;
    }
    adjust(row, decl, false, state.context.viewIndex);
    extraStep(state, decl, row);
}

bool ParSet::isOn(std::int32_t id) const
{
    const Param* row = paramById(id);
    return row != nullptr && row->operable.load(std::memory_order_relaxed) && RowValues::valueOf(row);
}

void ParSet::applyUsable(WalkState& state, const RowDecl& decl, Param& row)
{
    const UsableRule& rule = decl.usable;
    bool usable = true;
    switch (rule.kind) {
    case UsableRule::Kind::Unset:
    case UsableRule::Kind::PassOver: return;
    case UsableRule::Kind::Always: usable = true; break;
    case UsableRule::Kind::Never: usable = false; break;
    case UsableRule::Kind::WhenOn: usable = isOn(rule.first); break;
    case UsableRule::Kind::WhenBothOn: usable = isOn(rule.first) && isOn(rule.second); break;
    case UsableRule::Kind::Special: usable = condition(state, decl); break;
    }
    const bool before = row.operable.load(std::memory_order_relaxed);
    row.setUsable(usable);
    if (before != usable && decl.adjust.followEnabledActive) {
        row.setActive(usable);
    }
}

bool ParSet::condition(WalkState& state, const RowDecl& decl) const
{
    const DecoderSettings& decoder = *sources_.decoder;
    auto gpsSource = [this] { return RowValues::numberOf(paramById(PARAM_CRVL_GpsNmeaDeviceSelection)); };
    auto overrideMode = [this]() -> std::int64_t {
        const Param* mode = paramById(PARAM_FM_RdsOverride);
        // A mode counts only while its row can be used.
        return mode != nullptr && mode->operable.load(std::memory_order_relaxed) ? RowValues::numberOf(mode) : -1;
    };
    const auto viewer = static_cast<std::size_t>(std::clamp<int>(decl.entry, 0, viewerCount - 1));
    switch (decl.usable.condition) {
    case Condition::None: return true;
    case Condition::StreamHeading: {
        // As the previous pass left the stream switch: the heading comes before it.
        const Param* stream = paramById(PARAM_CRVL_Decoder_Enabled);
        return stream != nullptr && stream->operable.load(std::memory_order_relaxed);
    }
    case Condition::BackupReady:
        return isOn(PARAM_CRVL_Decoder_Enabled) && !RowValues::textOf(paramById(PARAM_CRVL_Decoder_BackupFile)).empty()
            && isOn(PARAM_CRVL_Decoder_BackupPlayerOn);
    case Condition::GpsCustomDevice: return isOn(PARAM_CRVL_gps_stamping_enabled) && gpsSource() == -1;
    case Condition::GpsSystemClock: return isOn(PARAM_CRVL_gps_stamping_enabled) && gpsSource() == -2;
    case Condition::GpsNoLock: return isOn(PARAM_CRVL_gps_stamping_enabled) && !isOn(NOSAVEPARAM_has_gps_lock);
    case Condition::StreamKeyLoaded: return isOn(PARAM_CRVL_Decoder_Enabled) && decoder.keyAvailable;
    case Condition::StreamPasswordTyped: return decoder.newPassword[0] != '\0';
    case Condition::StreamKeyTyped: return decoder.newKey[0] != '\0';
    case Condition::OverrideLevel: return overrideMode() >= 4;
    case Condition::OverrideSettings: return overrideMode() >= 2;
    case Condition::OverrideComposite: {
        const std::int64_t mode = overrideMode();
        return mode == 3 || mode == 5;
    }
    case Condition::RadioTextEnabled: return sources_.rdsSettings->radioTextOn;
    case Condition::AfMethodA: return sources_.rdsSettings->afMethod == 0;
    case Condition::AfMethodB: return sources_.rdsSettings->afMethod == 1;
    case Condition::AfMultipleLists: return sources_.rdsSettings->afMethod == 2;
    case Condition::EonStored: return sources_.rdsSettings->eonOn;
    case Condition::LoginTyped:
        return !RowValues::textOf(paramById(NOSAVEPARAM_USERNAME2_0 + static_cast<std::int32_t>(viewer))).empty()
            && !RowValues::textOf(paramById(NOSAVEPARAM_PASSWORD2_0 + static_cast<std::int32_t>(viewer))).empty();
    case Condition::LoggedIn: return loggedIn[viewer];
    case Condition::AccountEditsPending: return accounts_->editsPending();
    }
    return true;
}

void ParSet::rowToModel(const RowDecl& decl, Param& row)
{
    // These rows' values go on by their own rule.
    if (decl.extra == SyncExtra::EffectiveTa) {
        return;
    }
    const RowValue value = RowValues::of(row);
    const bool text = std::holds_alternative<std::string>(value);
    if (decl.setting) {
        if (SettingRows::shownOnly(decl.setting)) {
            RowValues::takeEdited(row);
        } else if (text) {
            if (RowValues::takeEdited(row)) {
                SettingRows::storeText(decl.setting, sources_, asText(value));
            }
        } else if (!std::holds_alternative<std::monostate>(value)) {
            SettingRows::storeNumber(decl.setting, sources_, asDouble(value));
        }
        return;
    }
    // Rows that only show something: a text typed into one is dropped, and a fixed text is shown
    // again.
    RowValues::takeEdited(row);
    if (decl.cls == RowClass::DisplayText && decl.bind.get == nullptr && !setsValue(decl.extra)
        && std::holds_alternative<std::string>(decl.initial)) {
        RowValues::set(row, decl.initial);
    }
}

void ParSet::rowFromModel(WalkState& state, const RowDecl& decl, Param& row)
{
    if (setsValue(decl.extra)) {
        return;
    }
    RowValue value;
    if (decl.setting) {
        value = SettingRows::value(decl.setting, sources_);
    } else if (decl.bind.get != nullptr) {
        value = decl.bind.get(sources_, decl.entry);
    } else if (decl.cls == RowClass::DisplayText && std::holds_alternative<std::string>(decl.initial)) {
        value = decl.initial;
    } else {
        return;
    }
    // A list row re-shows its entries on every value it is given: only a new count goes to it.
    if (decl.cls == RowClass::ListManager && RowValues::holds(RowValues::of(row), value)) {
        return;
    }
    RowValues::set(row, value);
}

void ParSet::extraStep(WalkState& state, const RowDecl& decl, Param& row)
{
    const WalkMode mode = state.mode;
    switch (decl.extra) {
    case SyncExtra::None: break;
    case SyncExtra::AdapterAddress:
        // The adapter a port's row chooses, as the address its multicast membership names.
        if (RowValues::takeMark(row) && decl.entry >= 0 && decl.entry < portEntries) {
            const auto* choice = ::rowAs<PEnum>(&row);
            copyBounded(sources_.decoder->multicastInterface[static_cast<std::size_t>(decl.entry)],
                choice != nullptr ? options_.adapterAddress(choice->value(kindLive), choice->choiceName()) : "");
        }
        break;
    case SyncExtra::DropoutWindowScale:
    case SyncExtra::MeasuredLoss:
    case SyncExtra::GpsSourceVisibility:
    case SyncExtra::LowBandwidthActive:
    case SyncExtra::TaLamp:
    case SyncExtra::AccountVisibility:
        // The builder's step that reads other rows, taken again with what they hold now.
        if (decl.afterAdd != nullptr) {
            decl.afterAdd(*this, row, decl);
        }
        break;
    case SyncExtra::DropoutOffClamp:
        if (decl.afterAdd != nullptr) {
            decl.afterAdd(*this, row, decl);
        }
        if (mode == WalkMode::StatesAfterEdit && RowValues::takeMark(row)) {
            auto* off = ::rowAs<PFloat>(&row);
            const PFloat* on = paramAs<PFloat>(PARAM_CRVL_Decoder_BackupPlayerSilenceOnAbove);
            if (off != nullptr && on != nullptr && off->current() > on->current()) {
                off->setValue(on->current());
            }
            row.valueChangedFor.set(RowValues::walkMark, false);
        }
        break;
    case SyncExtra::CurrentRdsData: RowValues::takeEdited(row); [[fallthrough]];
    case SyncExtra::StatusText:
    case SyncExtra::GroupCount:
        if (decl.bind.get != nullptr) {
            RowValues::set(row, decl.bind.get(sources_, decl.entry));
        }
        break;
    case SyncExtra::PtyOptions:
        if (auto* pty = ::rowAs<PEnum>(&row); pty != nullptr && pty->options().data() != rdsPtyOptions.data()) {
            pty->setOptions(rdsPtyOptions);
        }
        break;
    case SyncExtra::MethodAActivity: {
        if (state.methodALimit < 0) {
            // One past the last entry in use: the filled entries and one free one are open.
            int last = -1;
            for (int j = 0; j < methodAEntries; ++j) {
                if (RowValues::numberOf(paramById(PARAM_FM_RDS_AltFreq1 + j)) >= 0) {
                    last = j;
                }
            }
            state.methodALimit = last + 1;
        }
        row.setActive(sources_.rdsSettings->afMethod == 0 && decl.entry <= state.methodALimit);
        if (auto* entry = ::rowAs<PEnum>(&row);
            entry != nullptr && entry->options().data() != fmFrequencyOptions.data()) {
            entry->setOptions(fmFrequencyOptions);
        }
        break;
    }
    case SyncExtra::EonEntryMark:
    case SyncExtra::AccountMark:
        if (RowValues::takeMark(row)) {
            state.group.marked = true;
        }
        break;
    case SyncExtra::ProtectionMark:
        if (RowValues::takeMark(row)) {
            state.protectionEdited = true;
        }
        break;
    case SyncExtra::TypedCredentials: {
        // Typing into a viewer's entries clears the marks of a failed log-in: the user name both,
        // the password its own.
        const bool password = decl.adjust.password;
        if (RowValues::takeMark(row)) {
            RowValues::setWarning(&row, false);
            if (!password) {
                RowValues::setWarning(paramById(NOSAVEPARAM_PASSWORD2_0 + decl.entry), false);
            }
        }
        break;
    }
    case SyncExtra::EffectiveTa:
        if (mode == WalkMode::ToModel) {
            // TA is sent only with TP: switching TP off ends a running announcement. The record
            // RowValues::holds the TA in force; the settings transfer hands a change to the encoder.
            sources_.rdsSettings->ta = RowValues::valueOf(&row) && RowValues::valueOf(paramById(PARAM_FM_RDS_TP));
        }
        break;
    }
}

void ParSet::flushGroup(const WalkState& state, const WalkGroup& group)
{
    switch (group.step) {
    case SyncExtra::EonEntryMark:
        if (group.marked) {
            if (auto* list = paramAs<PListManager>(PARAM_LISTMANAGER_EON)) {
                list->markUsedAndAdvance(group.entry);
            }
        }
        break;
    case SyncExtra::AccountMark:
        if (group.marked) {
            if (auto* list = paramAs<PListManager>(PARAM_LISTMANAGER_Login)) {
                list->markUsedAndAdvance(group.entry);
            }
        }
        if (group.marked || state.protectionEdited) {
            accounts_->checkEdit(group.entry);
        }
        break;
    default: break;
    }
}

void ParSet::publishRights(int viewer, std::int32_t viewRights, std::int32_t editRights, bool isLoggedIn)
{
    if (viewer < 0 || viewer >= viewerCount) {
        return;
    }
    std::lock_guard lock(rowsMutex_);
    const auto g = static_cast<std::size_t>(viewer);
    rightsA[g] = viewRights;
    rightsB[g] = editRights;
    loggedIn[g] = isLoggedIn;
    syncAccessAsInternalUser();
    syncAsInternalUser();
}
