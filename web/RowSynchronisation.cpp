#include "web/RowSynchronisation.h"

#include "pages/ParSet.h"

// Every walk brings the status rows up to date from the row set's status record, so the refresh
// before a viewer's request and the plain refresh are the same state walk.
void ParSetRowSynchronisation::syncAsInternalUserWithStatus()
{
    rows_.syncAsInternalUser();
}

void ParSetRowSynchronisation::syncAsInternalUser()
{
    rows_.syncAsInternalUser();
}

void ParSetRowSynchronisation::syncRowStates()
{
    RequestContext context = rows_.internalContext();
    rows_.syncRowStates(context);
}
