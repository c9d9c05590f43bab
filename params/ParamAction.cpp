/*
 * Runs a stored operation on a Model with one integer; subclasses override invoke to add
 * conditions and reach the operation through callMember.
 */
#include "params/ParamAction.h"

#include <utility>

ParamAction::ParamAction(Model* boundInstance, Action boundAction)
    : instance(boundInstance)
    , action(std::move(boundAction))
{
}

ParamAction::~ParamAction() = default;

void ParamAction::invoke(std::int32_t argument)
{
    callMember(argument);
}

void ParamAction::callMember(std::int32_t argument) const
{
    if (action && instance != nullptr) {
        action(*instance, argument);
    }
}
