#include "rds/RdsSettings.h"

RdsSettings::RdsSettings() noexcept
{
    for (auto& c : afListA)
        c = -1;
}
