#include "rds/RdsSettingTable.h"

#include "tables/ParamIds.h"

#include <array>
#include <string>

namespace {

using R = RdsSettings;
constexpr int boxes = RdsSettingTable::gridBoxes;

// A grid box's frequency in tenths of a megahertz.
int tenthsOf(int box)
{
    return 875 + box;
}

std::string megahertz(int box)
{
    const int tenths = tenthsOf(box);
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

// Kind 0: the same-programme grid ("AFBS875", "AF same 87.5"); kind 1 the regional one.
template <int Kind> std::string gridName(int box, bool longName)
{
    if (longName) {
        return (Kind == 0 ? "AF same " : "AF local ") + megahertz(box);
    }
    return (Kind == 0 ? "AFBS" : "AFBL") + std::to_string(tenthsOf(box));
}

template <int Kind> SettingField<R> gridFlag()
{
    return {.boolean = [](R& r, int box) { return &r.afBFlags[Kind][box]; }};
}

const std::array<SettingDecl<R>, 2>& table()
{
    static const std::array<SettingDecl<R>, 2> decls{{
        // AF method B, list 0: which frequencies carry the same programme, which a regional variant.
        {.id = PARAM_RDS_AFB_SAME_875,
            .nextId = PARAM_RDS_AFB_SAME_875,
            .slots = boxes,
            .section = &sectionRdsOverride,
            .shortKey = "AFBS%d",
            .slotName = gridName<0>,
            .type = SettingType::Bool,
            .defaultValue = 0,
            .field = gridFlag<0>()},
        {.id = PARAM_RDS_AFB_LOCAL_875,
            .nextId = PARAM_RDS_AFB_LOCAL_875,
            .slots = boxes,
            .section = &sectionRdsOverride,
            .shortKey = "AFBL%d",
            .slotName = gridName<1>,
            .type = SettingType::Bool,
            .defaultValue = 0,
            .field = gridFlag<1>()},
    }};
    return decls;
}

} // namespace

namespace RdsSettingTable {

std::span<const SettingDecl<RdsSettings>> all() noexcept
{
    return table();
}

SettingRef<RdsSettings> byId(std::int32_t id) noexcept
{
    return Settings::findById(all(), id);
}

} // namespace RdsSettingTable
