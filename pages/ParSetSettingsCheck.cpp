// The row set's side of the settings file: its check before a load and what the store is told of
// the rows.

#include "pages/ParSet.h"
#include "params/SettingsStore.h"

std::vector<SettingsProblem> ParSet::checkSettingsFile(IniMap& map) const
{
    std::lock_guard lock(rowsMutex_);
    return ::checkSettingsFile(*this, builtRowCount_, map, sources_.logger);
}

void ParSet::connect(SettingsStore& store)
{
    store.rowCount = builtRowCount_;
    store.rowsMutex = &rowsMutex_;
    store.maxFileBytes = maxSettingsFileBytes;
}
