/*
 * Fills a table that maps parameter identifiers to help texts and publish flags, and answers
 * range-checked lookups in it. The entries come from included data files, and compile-time checks
 * on them let the filling code index without a test of its own.
 */
#include "tables/HelpTexts.h"

#include <algorithm>
#include <functional>
#include <iterator>

namespace {

constexpr char kHelpEmpty[] = "";

// NOLINTNEXTLINE(bugprone-macro-parentheses): a declared name cannot stand in parentheses
#define ZOZ_HELP_TEXT(name, text) constexpr char name[] = text;
#include "tables/data/HelpTexts.inc"
#undef ZOZ_HELP_TEXT

struct HelpEntry {
    std::int32_t id;
    std::uint8_t webFlag;
    const char* text;
};

constexpr HelpEntry kEntries[] = {
#define ZOZ_HELP_ENTRY(id, webFlag, text) {id, webFlag, text},
#include "tables/data/HelpTextEntries.inc"
#undef ZOZ_HELP_ENTRY
};

// Each identifier has at most one entry, so the order of applying them cannot matter.
static_assert(std::adjacent_find(std::begin(kEntries), std::end(kEntries), [](const HelpEntry& a, const HelpEntry& b) {
    // Greater or equal catches a duplicate as well as a wrong order.
    return a.id >= b.id;
}) == std::end(kEntries));
// With the ascending order proved above, checking the first and last identifier bounds all those
// between.
static_assert(kEntries[0].id >= 0 && std::end(kEntries)[-1].id < ID_IDCOUNT);

} // namespace

void initHelpTexts(HelpTextTable& table) noexcept
{
    std::fill(std::begin(table.texts), std::end(table.texts), kHelpEmpty);
    std::fill(std::begin(table.webFlags), std::end(table.webFlags), std::uint8_t{0});
    // Must follow the two fills, which would otherwise wipe the entries.
    for (const HelpEntry& entry : kEntries) {
        table.texts[entry.id] = entry.text;
        table.webFlags[entry.id] = entry.webFlag;
    }
}

const char* HelpTextTable::text(std::int32_t id) const noexcept
{
    return isParamIdInRange(id) ? texts[id] : kHelpEmpty;
}

bool HelpTextTable::webFlag(std::int32_t id) const noexcept
{
    return isParamIdInRange(id) && webFlags[id] != 0;
}

bool HelpTextTable::published(std::int32_t id) const noexcept
{
    return webFlag(id) && text(id)[0] != '\0';
}
