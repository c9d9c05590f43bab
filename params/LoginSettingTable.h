#pragma once

#include "params/LoginState.h"
#include "tables/SettingDecl.h"

#include <cstdint>
#include <span>

// The declarations of the password protection, the ten accounts and each viewer's log-in entries,
// one per LoginState member half: the committed halves that are saved, the pending halves that the
// account page edits, and the viewers' typed names and passwords. The only place where their
// identifiers, keys and ranges are written down. Account settings have a slot per account (slot n
// is account n), log-in entries one per viewer.
//
// The defaults are those of accounts 1 to 9; account 0 is the administrator account that the
// LoginState constructor proposes.
namespace LoginSettingTable {

std::span<const SettingDecl<LoginState>> all() noexcept;
// The declaration and slot of a parameter identifier; empty when none matches.
SettingRef<LoginState> byId(std::int32_t id) noexcept;

} // namespace LoginSettingTable
