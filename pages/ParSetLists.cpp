// The entry callbacks of the three lists whose length a list row sets: the stream ports, the EON
// entries and the user accounts. The list row calls them while its own value changes (enabling
// the entries below its count, clearing and disabling those above; copying entries one place up
// or down when one is inserted or removed). They keep the rows and the records behind them in
// step; the receiver's destinations follow the port entries through the settings transfer.

#include "pages/CommonBase.h"
#include "pages/ParSet.h"
#include "pages/RowValues.h"
#include "params/PBool.h"
#include "params/PEnum.h"
#include "params/PInt.h"
#include "params/PString.h"
#include "rds/RdsEncoder.h"
#include "settings/DecoderSettingTable.h"
#include "settings/DecoderSettings.h"
#include "tables/ParamIds.h"

#include <array>

namespace {

// The four rows of port entry n: entry 0 has identifiers of its own, the others count from the
// list row's identifier; the priority counts from its own base for every entry.
struct PortIds {
    std::int32_t port;
    std::int32_t address;
    std::int32_t adapter;
    std::int32_t priority;
};

PortIds portIds(std::int64_t n)
{
    const auto k = static_cast<std::int32_t>(n);
    if (k == 0) {
        return {PARAM_CRVL_Decoder_Port, PARAM_CRVL_Decoder_SubscribeMulticastIP,
            PARAM_CRVL_Decoder_SubscribeMulticastNIC, PARAM_CRVL_Decoder_Port_Priority_0};
    }
    return {PARAM_CRVL_Decoder_PORTCOUNT + k, PARAM_CRVL_Decoder_PORTCOUNT + 7 + k,
        PARAM_CRVL_Decoder_PORTCOUNT + 14 + k, PARAM_CRVL_Decoder_Port_Priority_0 + k};
}

// The thirteen rows of an EON entry, in their order on the page.
constexpr std::array<std::int32_t, 13> eonBases{
    PARAM_UECP_EonOn_S000,
    PARAM_UECP_EonPsnSelection_S000,
    PARAM_UECP_EonPsnPi_S000,
    PARAM_UECP_EonPsnPs_S000,
    PARAM_UECP_EonPsnPty_S000,
    PARAM_PSN_SendPIN_S000,
    PARAM_UECP_EonPsnPin_S000,
    PARAM_UECP_EonPsnTp_S000,
    PARAM_UECP_EonPsnTa_S000,
    PARAM_PSN_SendLinkage_S000,
    PARAM_UECP_EonPsnLink_S000,
    PARAM_UECP_EonPsnAf_S000,
    PARAM_PSN_SendBurst14B_S000,
};

// The six pending rows of an account.
constexpr std::array<std::int32_t, 6> pendingAccountBases{
    NOSAVEPARAM_PASSWORD_PROTECTIONON_0,
    NOSAVEPARAM_PASSWORD_USERNAME_0,
    NOSAVEPARAM_PASSWORD_STRING_0,
    NOSAVEPARAM_PASSWORD2_STRING_0,
    NOSAVEPARAM_PASSWORD_PROTECTION_MASK_ADMIN_0,
    NOSAVEPARAM_PASSWORD_PROTECTION_MASK_QUICK_0,
};

// Activates or deactivates a row without telling the walks that its value changed.
void setEntryActive(Param* row, bool on)
{
    if (row != nullptr) {
        row->setActive(on);
        row->valueChangedFor.set(RowValues::walkMark, false);
    }
}

// Every slot-n setting of the port entries back to its declared default.
void resetPortSettings(DecoderSettings& settings, int n)
{
    for (const DecoderSettingDecl& decl : DecoderSettingTable::all()) {
        if (decl.slots != DecoderSettings::portSlots) {
            continue;
        }
        if (decl.type == SettingType::Text) {
            Settings::setText(decl, settings, n, decl.defaultText);
        } else {
            Settings::setNumber(decl, settings, n, decl.defaultValue);
        }
    }
}

} // namespace

Param* ParSet::entryRow(std::int32_t baseId, std::int32_t firstId, std::int64_t entry) const noexcept
{
    return paramById(entry == 0 ? firstId : baseId + static_cast<std::int32_t>(entry));
}

void ParSet::clearDecoderPort(std::int64_t n)
{
    if (n < 0 || n >= portEntries) {
        return;
    }
    std::lock_guard lock(rowsMutex_);
    const PortIds ids = portIds(n);
    if (auto* port = paramAs<PInt>(ids.port)) {
        port->setValue(DecoderSettingTable::byId(PARAM_CRVL_Decoder_Port).decl->defaultValue);
    }
    if (auto* priority = paramAs<PBool>(ids.priority)) {
        priority->setValue(false);
    }
    if (auto* address = paramAs<PString>(ids.address)) {
        address->setValue("");
    }
    // "Automatic", as the settings record gets it: an unlisted value would keep showing the name
    // of the adapter that was chosen before.
    if (auto* adapter = paramAs<PEnum>(ids.adapter)) {
        adapter->setValue(0);
    }
    resetPortSettings(*sources_.decoder, static_cast<int>(n));
}

void ParSet::copyDecoderPort(std::int64_t from, std::int64_t to)
{
    if (from < 0 || from >= portEntries || to < 0 || to >= portEntries || from == to) {
        return;
    }
    std::lock_guard lock(rowsMutex_);
    const PortIds source = portIds(from);
    const PortIds target = portIds(to);
    RowValues::copy(paramById(source.port), paramById(target.port));
    RowValues::copy(paramById(source.priority), paramById(target.priority));
    RowValues::copy(paramById(source.address), paramById(target.address));
    RowValues::copy(paramById(source.adapter), paramById(target.adapter));
}

void ParSet::enableDecoderPort(std::int64_t n, bool on)
{
    if (n < 0 || n >= portEntries) {
        return;
    }
    std::lock_guard lock(rowsMutex_);
    const PortIds ids = portIds(n);
    for (const std::int32_t id : {ids.port, ids.priority, ids.address, ids.adapter}) {
        setEntryActive(paramById(id), on);
    }
}

void ParSet::clearEonEntry(std::int64_t n)
{
    if (n < 0 || n >= eonEntries) {
        return;
    }
    std::lock_guard lock(rowsMutex_);
    for (const std::int32_t base : eonBases) {
        // Back to the value the row was built with, without telling the Model of an edit.
        if (Param* row = entryRow(base, base, n)) {
            row->setFromUser(0, false);
        }
    }
}

void ParSet::copyEonEntry(std::int64_t from, std::int64_t to)
{
    if (from < 0 || from >= eonEntries || to < 0 || to >= eonEntries || from == to) {
        return;
    }
    std::lock_guard lock(rowsMutex_);
    for (const std::int32_t base : eonBases) {
        RowValues::copy(entryRow(base, base, from), entryRow(base, base, to));
    }
}

void ParSet::enableEonEntry(std::int64_t n, bool on)
{
    if (n < 0 || n >= eonEntries) {
        return;
    }
    std::lock_guard lock(rowsMutex_);
    bool& shown = eonShown_[static_cast<std::size_t>(n)];
    auto* enabled = paramAs<PBool>(PARAM_UECP_EonOn_S000 + static_cast<std::int32_t>(n));
    if (enabled != nullptr && shown != on) {
        enabled->setValue(on);
    }
    shown = on;
    for (const std::int32_t base : eonBases) {
        setEntryActive(entryRow(base, base, n), on);
    }
}

void ParSet::clearUserAccount(std::int64_t n)
{
    if (n < 0 || n >= accountEntries) {
        return;
    }
    std::lock_guard lock(rowsMutex_);
    for (const std::int32_t base : pendingAccountBases) {
        if (Param* row = entryRow(base, base, n)) {
            row->setFromUser(0, false);
        }
    }
    sources_.common->resetAccount(static_cast<int>(n));
}

void ParSet::copyUserAccount(std::int64_t from, std::int64_t to)
{
    if (from < 0 || from >= accountEntries || to < 0 || to >= accountEntries || from == to) {
        return;
    }
    std::lock_guard lock(rowsMutex_);
    for (const std::int32_t base : pendingAccountBases) {
        RowValues::copy(entryRow(base, base, from), entryRow(base, base, to));
    }
    auto& accounts = sources_.common->login.accounts;
    accounts[static_cast<std::size_t>(to)] = accounts[static_cast<std::size_t>(from)];
}

void ParSet::enableUserAccount(std::int64_t n, bool on)
{
    if (n < 0 || n >= accountEntries) {
        return;
    }
    std::lock_guard lock(rowsMutex_);
    const auto k = static_cast<std::int32_t>(n);
    bool& shown = accountShown_[static_cast<std::size_t>(n)];
    auto* enabled = paramAs<PBool>(NOSAVEPARAM_PASSWORD_PROTECTIONON_0 + k);
    if (enabled != nullptr && shown != on) {
        enabled->setValue(on);
    }
    shown = on;
    for (const std::int32_t id : {NOSAVEPARAM_PASSWORD_PROTECTIONON_0 + k, NOSAVEPARAM_PASSWORD_STRING_0 + k,
             NOSAVEPARAM_PASSWORD2_STRING_0 + k, PARAM_PASSWORD_PROTECTIONON_0 + k, NOSAVEPARAM_PASSWORD_USERNAME_0 + k,
             NOSAVEPARAM_PASSWORD_PROTECTION_MASK_ADMIN_0 + k, NOSAVEPARAM_PASSWORD_PROTECTION_MASK_QUICK_0 + k}) {
        setEntryActive(paramById(id), on);
    }
}

int ParSet::parseAfList(int entry)
{
    if (entry < 0 || entry >= eonEntries) {
        return 0;
    }
    std::lock_guard lock(rowsMutex_);
    const auto* text = paramAs<PString>(PARAM_UECP_EonPsnAf_S000 + entry);
    return sources_.rds->setEonAfText(entry, text != nullptr ? text->value(kindLive).c_str() : "");
}
