#pragma once

#include "rds/RdsSettings.h"
#include "tables/SettingDecl.h"

#include <cstdint>
#include <span>

// The declarations of the RDS encoder's settings, by RdsSettings member, in page order: the only
// place where their identifiers, keys and ranges are written down. The AF method-B grids are one
// slotted declaration each, slot k the box of 87.5 MHz + k x 0.1 MHz.
//
// Declared so far: the basic visible data, traffic, the basic metadata flags, the group sequence
// and the alternative frequencies (method, method-A list, method-B tuning frequency, grids and
// retransmission lists). The programme codes and EON are still declared by their page rows
// (pages/RdsPages.cpp).
namespace RdsSettingTable {

constexpr int gridBoxes = 205; // 87.5 to 107.9 MHz

std::span<const SettingDecl<RdsSettings>> all() noexcept;
// The declaration and slot of a parameter identifier; empty when none matches.
SettingRef<RdsSettings> byId(std::int32_t id) noexcept;

} // namespace RdsSettingTable
