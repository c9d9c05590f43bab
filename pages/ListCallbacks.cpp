// The list rows' entry callbacks (ListCallbacks.h): which rows make up an entry, and what an
// entry's record holds when it is cleared or copied.

#include "pages/ListCallbacks.h"
#include "pages/CommonBase.h"
#include "pages/PageRows.h"
#include "pages/PageSources.h"
#include "pages/RowValues.h"
#include "params/PBool.h"
#include "params/PEnum.h"
#include "params/PInt.h"
#include "params/PListManager.h"
#include "params/PString.h"
#include "settings/DecoderSettingTable.h"
#include "tables/ParamIds.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <span>
#include <utility>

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

// Whether a UDP port can be bound on every address now: a port another program holds is not
// offered to a new entry.
bool udpPortBindable(std::int64_t port)
{
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return true; // nothing to ask: the entry's own open will say what is wrong
    }
    const int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    address.sin6_addr = in6addr_any;
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// Row `base + n` of entry n of a list whose entries count from one base.
Param* entryRow(const PageRows& rows, std::int32_t base, std::int64_t n) noexcept
{
    return rows.rowById(base + static_cast<std::int32_t>(n));
}

} // namespace

ListCallbacks::Callbacks ListCallbacks::forList(ListKind kind)
{
    switch (kind) {
    case ListKind::DecoderPorts:
        return {[this](std::int64_t e) { clearDecoderPort(e); },
            [this](std::int64_t s, std::int64_t t) { copyDecoderPort(s, t); },
            [this](std::int64_t e, bool on) { enableDecoderPort(e, on); }};
    case ListKind::EonEntries:
        return {[this](std::int64_t e) { clearEonEntry(e); },
            [this](std::int64_t s, std::int64_t t) { copyEonEntry(s, t); },
            [this](std::int64_t e, bool on) { enableEonEntry(e, on); }};
    case ListKind::UserAccounts:
        return {[this](std::int64_t e) { clearUserAccount(e); },
            [this](std::int64_t s, std::int64_t t) { copyUserAccount(s, t); },
            [this](std::int64_t e, bool on) { enableUserAccount(e, on); }};
    case ListKind::None: break;
    }
    return {[](std::int64_t) {}, [](std::int64_t, std::int64_t) {}, [](std::int64_t, bool) {}};
}

void ListCallbacks::clearDecoderPort(std::int64_t n)
{
    if (n < 0 || n >= PageRows::portEntries) {
        return;
    }
    std::lock_guard lock(rows_.rowsMutex());
    const PortIds ids = portIds(n);
    portCleared_[static_cast<std::size_t>(n)] = true;
    if (auto* port = rows_.rowAs<PInt>(ids.port)) {
        port->setValue(DecoderSettingTable::byId(PARAM_CRVL_Decoder_Port).decl->defaultValue);
    }
    if (auto* priority = rows_.rowAs<PBool>(ids.priority)) {
        priority->setValue(false);
    }
    if (auto* address = rows_.rowAs<PString>(ids.address)) {
        address->setValue("");
    }
    // "Automatic", as the settings record gets it: an unlisted value would keep showing the name
    // of the adapter that was chosen before.
    if (auto* adapter = rows_.rowAs<PEnum>(ids.adapter)) {
        adapter->setValue(0);
    }
}

void ListCallbacks::copyDecoderPort(std::int64_t from, std::int64_t to)
{
    if (from < 0 || from >= PageRows::portEntries || to < 0 || to >= PageRows::portEntries || from == to) {
        return;
    }
    std::lock_guard lock(rows_.rowsMutex());
    const PortIds source = portIds(from);
    const PortIds target = portIds(to);
    portCleared_[static_cast<std::size_t>(to)] = false; // it holds the moved entry now
    RowValues::copy(rows_.rowById(source.port), rows_.rowById(target.port));
    RowValues::copy(rows_.rowById(source.priority), rows_.rowById(target.priority));
    RowValues::copy(rows_.rowById(source.address), rows_.rowById(target.address));
    RowValues::copy(rows_.rowById(source.adapter), rows_.rowById(target.adapter));
}

void ListCallbacks::enableDecoderPort(std::int64_t n, bool on)
{
    if (n < 0 || n >= PageRows::portEntries) {
        return;
    }
    std::lock_guard lock(rows_.rowsMutex());
    const PortIds ids = portIds(n);
    for (const std::int32_t id : {ids.port, ids.priority, ids.address, ids.adapter}) {
        setEntryActive(rows_.rowById(id), on);
    }
    bool& cleared = portCleared_[static_cast<std::size_t>(n)];
    if (on && cleared) {
        numberNewPort(n);
    }
    cleared = false;
}

void ListCallbacks::numberNewPort(std::int64_t n)
{
    auto* port = rows_.rowAs<PInt>(portIds(n).port);
    if (port == nullptr) {
        return;
    }
    // The ports the other shown entries listen on; the new one takes the next free number above
    // the highest of them, so that it never opens a port the program already listens on.
    std::array<std::int64_t, PageRows::portEntries> taken{};
    std::size_t takenCount = 0;
    std::int64_t highest = 0;
    for (std::int64_t k = 0; k < PageRows::portEntries; ++k) {
        const auto* other = rows_.rowAs<PInt>(portIds(k).port);
        if (k != n && other != nullptr && other->active) {
            taken[takenCount++] = other->current();
            highest = std::max(highest, other->current());
        }
    }
    if (takenCount == 0) {
        return;
    }
    const std::int64_t low = std::max<std::int64_t>(port->minimum, 1024);
    const std::int64_t high = port->maximum;
    const auto isTaken = [&](std::int64_t candidate) {
        return std::find(taken.begin(), taken.begin() + static_cast<std::ptrdiff_t>(takenCount), candidate)
            != taken.begin() + static_cast<std::ptrdiff_t>(takenCount);
    };
    // At most this many free numbers are tried against the system; past them the first number
    // no entry uses is taken, and the entry's own open reports a port that is busy.
    constexpr int probes = 64;
    std::int64_t firstUnlisted = -1;
    std::int64_t chosen = -1;
    std::int64_t candidate = highest;
    int probed = 0;
    for (std::int64_t tried = 0; tried <= high - low; ++tried) {
        candidate = candidate >= high || candidate < low ? low : candidate + 1;
        if (isTaken(candidate)) {
            continue;
        }
        if (firstUnlisted < 0) {
            firstUnlisted = candidate;
        }
        if (probed++ >= probes) {
            break;
        }
        if (udpPortBindable(candidate)) {
            chosen = candidate;
            break;
        }
    }
    if (chosen < 0) {
        chosen = firstUnlisted;
    }
    if (chosen >= 0) {
        port->setValue(chosen);
    }
}

void ListCallbacks::clearEonEntry(std::int64_t n)
{
    if (n < 0 || n >= PageRows::eonEntries) {
        return;
    }
    std::lock_guard lock(rows_.rowsMutex());
    for (const std::int32_t base : eonBases) {
        // Back to the value the row was built with, without telling the Model of an edit.
        if (Param* row = entryRow(rows_, base, n)) {
            row->setFromUser(0, false);
        }
    }
    eonShown_[static_cast<std::size_t>(n)] = false;
}

void ListCallbacks::copyEonEntry(std::int64_t from, std::int64_t to)
{
    if (from < 0 || from >= PageRows::eonEntries || to < 0 || to >= PageRows::eonEntries || from == to) {
        return;
    }
    std::lock_guard lock(rows_.rowsMutex());
    for (const std::int32_t base : eonBases) {
        RowValues::copy(entryRow(rows_, base, from), entryRow(rows_, base, to));
    }
}

void ListCallbacks::enableEonEntry(std::int64_t n, bool on)
{
    if (n < 0 || n >= PageRows::eonEntries) {
        return;
    }
    std::lock_guard lock(rows_.rowsMutex());
    bool& shown = eonShown_[static_cast<std::size_t>(n)];
    auto* enabled = rows_.rowAs<PBool>(PARAM_UECP_EonOn_S000 + static_cast<std::int32_t>(n));
    if (enabled != nullptr && shown != on) {
        enabled->setValue(on);
    }
    shown = on;
    for (const std::int32_t base : eonBases) {
        setEntryActive(entryRow(rows_, base, n), on);
    }
}

void ListCallbacks::clearUserAccount(std::int64_t n)
{
    if (n < 0 || n >= PageRows::accountEntries) {
        return;
    }
    std::lock_guard lock(rows_.rowsMutex());
    for (const std::int32_t base : pendingAccountBases) {
        if (Param* row = entryRow(rows_, base, n)) {
            row->setFromUser(0, false);
        }
    }
    // Cleared, the entry is switched off: shown again (the entry an Add makes), it comes on.
    accountShown_[static_cast<std::size_t>(n)] = false;
    rows_.sources().common->resetAccount(static_cast<int>(n));
}

void ListCallbacks::copyUserAccount(std::int64_t from, std::int64_t to)
{
    if (from < 0 || from >= PageRows::accountEntries || to < 0 || to >= PageRows::accountEntries || from == to) {
        return;
    }
    std::lock_guard lock(rows_.rowsMutex());
    for (const std::int32_t base : pendingAccountBases) {
        RowValues::copy(entryRow(rows_, base, from), entryRow(rows_, base, to));
    }
    auto& accounts = rows_.sources().common->login.accounts;
    accounts[static_cast<std::size_t>(to)] = accounts[static_cast<std::size_t>(from)];
}

void ListCallbacks::enableUserAccount(std::int64_t n, bool on)
{
    if (n < 0 || n >= PageRows::accountEntries) {
        return;
    }
    std::lock_guard lock(rows_.rowsMutex());
    const auto k = static_cast<std::int32_t>(n);
    bool& shown = accountShown_[static_cast<std::size_t>(n)];
    auto* enabled = rows_.rowAs<PBool>(NOSAVEPARAM_PASSWORD_PROTECTIONON_0 + k);
    if (enabled != nullptr && shown != on) {
        enabled->setValue(on);
    }
    shown = on;
    for (const std::int32_t id : {NOSAVEPARAM_PASSWORD_PROTECTIONON_0 + k, NOSAVEPARAM_PASSWORD_STRING_0 + k,
             NOSAVEPARAM_PASSWORD2_STRING_0 + k, PARAM_PASSWORD_PROTECTIONON_0 + k, NOSAVEPARAM_PASSWORD_USERNAME_0 + k,
             NOSAVEPARAM_PASSWORD_PROTECTION_MASK_ADMIN_0 + k, NOSAVEPARAM_PASSWORD_PROTECTION_MASK_QUICK_0 + k}) {
        setEntryActive(rows_.rowById(id), on);
    }
}

void ListCallbacks::showFirstEntries()
{
    for (auto [listId, shown] : {std::pair{PARAM_LISTMANAGER_Login, std::span<bool>(accountShown_)},
             std::pair{PARAM_LISTMANAGER_EON, std::span<bool>(eonShown_)}}) {
        const auto* list = rows_.rowAs<PListManager>(listId);
        for (std::size_t i = 0; i < shown.size(); ++i) {
            shown[i] = list != nullptr && static_cast<std::int64_t>(i) < list->current();
        }
    }
    // Every list shows as many entries as it counts, also one that was never edited.
    for (const std::int32_t listId : {PARAM_CRVL_Decoder_PORTCOUNT, PARAM_LISTMANAGER_Login, PARAM_LISTMANAGER_EON}) {
        if (auto* list = rows_.rowAs<PListManager>(listId)) {
            list->showEntries();
        }
    }
}
