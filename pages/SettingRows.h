#pragma once

#include "pages/PageSources.h"
#include "pages/RowDecl.h"

#include <string_view>

// The rows of declared settings and their records: the walks read and write a row's value through
// the row's declaration, in the record the declaration belongs to (the decoder's settings, the
// common record's web settings and log-in state, the RDS settings the transfer copies into the
// encoder).
namespace SettingRows {

// The setting's value in the form the rows take; empty for a row of no declared setting.
RowValue value(const RowSetting& setting, const PageSources& sources);
// Whether the row only shows the record's value and never writes it back.
bool shownOnly(const RowSetting& setting) noexcept;
// A row's number or text into the record, clamped or cut at the declaration's edge.
void storeNumber(const RowSetting& setting, const PageSources& sources, double number);
void storeText(const RowSetting& setting, const PageSources& sources, std::string_view text);

} // namespace SettingRows
