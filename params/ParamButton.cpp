/*
 * Checks the row before callMember; a row whose class keeps the base isEnabledAtLevel, which
 * returns false, never runs its operation.
 */
#include "params/ParamButton.h"

#include "params/Param.h"

#include <utility>

ParamButton::ParamButton(Param& owningRow, Model* boundInstance, Action boundAction)
    : ParamAction(boundInstance, std::move(boundAction))
    , row(owningRow)
{
}

void ParamButton::invoke(std::int32_t viewer)
{
    if (row.operable.load(std::memory_order_relaxed) && row.isEnabledAtLevel(viewer)) {
        callMember(viewer);
    }
}
