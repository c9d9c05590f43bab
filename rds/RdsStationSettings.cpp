/*
 * Starts the array fields at "nothing set": -1 for AF codes and tuning, where 0 is itself a code,
 * and 0 for flags and slow labels.
 */
#include "rds/RdsStationSettings.h"

RdsStationSettings::RdsStationSettings() noexcept
{
    for (auto& c : afCodes)
        c.store(-1, std::memory_order_relaxed);
    for (auto& t : afTuning)
        t.store(-1, std::memory_order_relaxed);
    for (int l = 0; l < afListCount; ++l) {
        for (int c = 0; c < afFlagCount; ++c) {
            afSame[l][c].store(0, std::memory_order_relaxed);
            afRegional[l][c].store(0, std::memory_order_relaxed);
        }
    }
    for (auto& v : slowLabels)
        v.store(0, std::memory_order_relaxed);
}
