/*
 * Gives a fresh settings record the defaults held in its declarations.
 */
#include "rds/RdsSettings.h"

#include "rds/RdsSettingTable.h"

RdsSettings::RdsSettings() noexcept
{
    Settings::setDefaults(RdsSettingTable::all(), *this);
}
