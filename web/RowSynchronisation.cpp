#include "web/RowSynchronisation.h"

#include "pages/ParSet.h"

void ParSetRowSynchronisation::syncAsInternalUserWithStatus()
{
    rows_.refreshAsInternalUser();
}

void ParSetRowSynchronisation::syncAsInternalUser()
{
    rows_.refreshAsInternalUser();
}

void ParSetRowSynchronisation::syncRowStates()
{
    rows_.refreshAsInternalUser();
}
