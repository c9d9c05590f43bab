#pragma once

#include "tables/SettingsSections.h"

#include <array>
#include <cstddef>
#include <cstdint>

// The walking state that every row walk takes: where the walk stands in the row list, the section
// record the page declarations assign at that point, the view index and copies of the row set's
// two per-viewer access-code tables. It carries no user name: a walk does the same whoever asks,
// and what a viewer may see or change lies in the rows' per-viewer flags, which the access pass
// sets from these tables.
//
// Callers start from ParSet::internalContext(): row count 0, cursor at the first row, the
// placeholder section "ZPWW EGKTB" (the first row's section replaces it), the row set's view
// index (-1) and the tables as they stand then. A walk leaves the cursor after the last row and
// the row count equal to the number of rows.
struct RequestContext {
    static constexpr int viewerCount = 31;
    static const SettingsSection placeholderSection;

    int rowCount = 0;
    std::size_t cursor = 0;
    const SettingsSection* section = &placeholderSection;
    int viewIndex = -1;
    std::array<std::int32_t, viewerCount> rightsA{}; // per viewer: what it may see (-1 everything)
    std::array<std::int32_t, viewerCount> rightsB{}; // per viewer: what it may change
};
