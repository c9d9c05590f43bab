#pragma once

#include "settings/WebSettings.h"
#include "tables/SettingDecl.h"

#include <cstdint>
#include <span>

// The declarations of the web interface's settings, one per WebSettings member, in page order:
// the only place where their identifiers, keys, ranges and defaults are written down.
namespace WebSettingTable {

std::span<const SettingDecl<WebSettings>> all() noexcept;
// The declaration of a parameter identifier; empty when none matches.
SettingRef<WebSettings> byId(std::int32_t id) noexcept;

} // namespace WebSettingTable
