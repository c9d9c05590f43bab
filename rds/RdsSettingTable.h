#pragma once

#include "rds/RdsSettings.h"
#include "tables/SettingDecl.h"

#include <cstdint>
#include <span>

// The declarations of the RDS encoder's settings, by RdsSettings member, in page order: the only
// place where their identifiers, keys and ranges are written down. A repeated group is one
// slotted declaration: the AF method-A list, each AF method-B grid (slot k the box of
// 87.5 MHz + k x 0.1 MHz), the method-B retransmission lists and each setting of the EON entries
// (slot n entry n).
//
// Declared: the basic visible data, traffic, the metadata flags, the programme codes (ECC,
// language, EWS, PIN), the group sequence, the alternative frequencies (method, method-A list,
// method-B tuning frequency, grids and retransmission lists) and the enhanced other networks.
namespace RdsSettingTable {

constexpr int gridBoxes = 205; // 87.5 to 107.9 MHz
constexpr int eonEntries = 9; // the EON entries the pages offer, of the record's ten

std::span<const SettingDecl<RdsSettings>> all() noexcept;
// The declaration and slot of a parameter identifier; empty when none matches.
SettingRef<RdsSettings> byId(std::int32_t id) noexcept;

} // namespace RdsSettingTable
