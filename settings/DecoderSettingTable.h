#pragma once

#include "settings/DecoderSettings.h"
#include "tables/SettingDecl.h"

#include <cstdint>
#include <span>
#include <string_view>

// The declarations of every decoder setting, one per DecoderSettings member, in the order in which
// the pages show them. This is the only place where a decoder setting's identifier, keys, range,
// default and unit are written down.
//
// Lookups return an empty DecoderSettingRef when nothing matches. All are pure and lock-free.
using DecoderSettingDecl = SettingDecl<DecoderSettings>;
using DecoderSettingRef = SettingRef<DecoderSettings>;

namespace DecoderSettingTable {

// Every declaration, in page order.
std::span<const DecoderSettingDecl> all() noexcept;

// The declaration and slot of a parameter identifier (slot n of a multi-slot setting has its own).
DecoderSettingRef byId(std::int32_t id) noexcept;
// By settings-file section and long name (the file's key), both compared whole.
DecoderSettingRef byKey(std::string_view section, std::string_view longName);
// By short save key ("CRVLPo03").
DecoderSettingRef byShortKey(std::string_view shortKey);

} // namespace DecoderSettingTable
